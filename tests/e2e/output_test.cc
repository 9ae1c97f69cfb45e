// What the built binary writes: text from a server never drives the terminal, and a reader that stops reading
// ends the output quietly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::FakeForge;

// A screen clear, a window title (OSC ended by BEL), a bell, a carriage return, DEL and C1's CSI, as a hostile
// server would put them in a name or a body, and how each is shown.
const std::string kEvil = "\x1b[2J\x1b]0;owned\x07!\r\x7f\xc2\x9b" "6n";
const std::string kShown = "\\x1b[2J\\x1b]0;owned\\x07!\\r\\x7f\\u009b6n";
const std::string kInJSON = "\\u001b[2J\\u001b]0;owned\\u0007!\\r\\u007f\\u009b6n";

// Whether `text` holds any byte a terminal would obey besides tab and newline.
bool holdsControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

class OutputTest : public ::testing::Test {
 protected:
  void serve(const json& seed) {
    fake.Seed(seed);
    testing::WriteFile(home / ".ostrel.yaml",
                       "git_accounts:\n    ops:\n        type: gitea\n        url: " + fake.URL() + "\n");
    env = testing::BaseEnv(home.path());
    env["OSTREL_GIT_OPS_TOKEN"] = "t-ops";
  }
  testing::RunResult ostrel(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv = {OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, options);
  }

  FakeForge fake;
  testing::TempDir home;
  std::map<std::string, std::string> env;
};

TEST_F(OutputTest, ServerTextIsShownEscapedInTablesWarningsAndErrors) {
  // (The fake routes no carriage return inside a path, so the name does without one.)
  const std::string name = "evil\x1b[2J\x1b]0;owned\x07\x7f\xc2\x9b" "6n";
  const std::string name_shown = "evil\\x1b[2J\\x1b]0;owned\\x07\\x7f\\u009b6n";
  const std::string name_json = "evil\\u001b[2J\\u001b]0;owned\\u0007\\u007f\\u009b6n";
  serve(testing::GitSeed(
      "gitea", {{"ops", "t-ops", {}}},
      {testing::GitRepo("ops", name, {"https://hooks.example/" + kEvil}, {{"default_branch", "main" + kEvil}})}));

  auto table = ostrel({"git", "list", "repos"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("ops/" + name_shown + "   "));
  EXPECT_THAT(table.out, HasSubstr("main" + kShown + "   "));
  EXPECT_THAT(table.out, HasSubstr("https://hooks.example/" + kShown + " (active)"));
  EXPECT_FALSE(holdsControls(table.out)) << ::testing::PrintToString(table.out);
  // Escaped before the columns were measured: the header's columns line up with the row's.
  std::string header = table.out.substr(0, table.out.find('\n'));
  std::string row = table.out.substr(table.out.rfind('\n', table.out.size() - 2) + 1);
  EXPECT_EQ(row.find_first_not_of(' ', row.find(' ')), header.find("STATUS")) << table.out;

  auto js = ostrel({"git", "list", "repos", "-o", "json"});
  EXPECT_EQ(js.exit_code, 0) << js.err;
  EXPECT_THAT(js.out, HasSubstr("\"repository\": \"ops/" + name_json + "\""));
  EXPECT_THAT(js.out, HasSubstr("\"default_branch\": \"main" + kInJSON + "\""));
  EXPECT_FALSE(holdsControls(js.out));
  EXPECT_EQ(json::parse(js.out)[0]["repository"], "ops/" + name);

  // A body of an error answer: in a listing's warning, and in a command's error line.
  json fault = {{"status", 502}, {"body", "<html>" + kEvil + "</html>"}, {"content_type", "text/html"}};
  json seed = testing::GitSeed(
      "gitea", {{"ops", "t-ops", {}}}, {testing::GitRepo("ops", "site", {"https://h"})},
      {{"faults", {testing::GitFault("GET repos", "", fault), testing::GitFault("GET hooks", "", fault)}}});
  serve(seed);
  auto warned = ostrel({"git", "list", "repos"});
  EXPECT_THAT(warned.err, HasSubstr("⚠️  Warning retrieving account 'ops': "));
  EXPECT_THAT(warned.err, HasSubstr("(status 502 Bad Gateway): the server answered with an HTML page (text/html): "
                                    "<html>" + kShown + "</html>\n"));
  EXPECT_FALSE(holdsControls(warned.err)) << ::testing::PrintToString(warned.err);

  auto failed = ostrel({"git", "webhook", "list", "ops/site"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Error: failed to retrieve webhooks for ops/site (ops): webhook api error (status 502 Bad "
                        "Gateway): the server answered with an HTML page (text/html): <html>" + kShown + "</html>\n");

  // A body that is no JSON is quoted in the decoder's message.
  seed["gitea"]["faults"] = {testing::GitFault("GET hooks", "", {{"body", "{\"" + kEvil + "\":"}})};
  serve(seed);
  auto undecodable = ostrel({"git", "webhook", "list", "ops/site"});
  EXPECT_EQ(undecodable.exit_code, 1);
  EXPECT_THAT(undecodable.err, HasSubstr("failed to parse webhook json response"));
  EXPECT_FALSE(holdsControls(undecodable.err)) << ::testing::PrintToString(undecodable.err);
}

// What a run left when its standard output was a pipe that the reader closed.
struct Stopped {
  int exit_code = -1;
  std::string first_line;
  std::string err;
};

// Runs ostrel with standard output a pipe; reads one line and closes the pipe (`| head -1`), or closes it at once
// without reading (`| true`).
Stopped readerStops(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& err_file, bool read_a_line) {
  Stopped s;
  int fds[2];
  if (!testing::ClosedOnExecPipe(fds)) return s;
  std::vector<std::string> argv = {OSTREL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::CStrings cargs(argv);
  testing::CStrings envp = testing::CStrings::Environment(env);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (err < 0 || in < 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        dup2(in, STDIN_FILENO) < 0) {
      _exit(126);
    }
    execve(argv[0].c_str(), cargs.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (read_a_line) {
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      s.first_line += c;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
  s.err = testing::ReadFile(err_file).value_or("");
  return s;
}

TEST_F(OutputTest, AReaderThatStopsEarlyEndsTheRunQuietlyWithStatusZero) {
  // Far more than a pipe holds, so the writer is still writing when the reader goes.
  std::vector<json> repos;
  for (int i = 0; i < 1000; ++i) {
    repos.push_back(testing::GitRepo("ops", "repository-" + std::to_string(i),
                                     {"https://komodo.example.com/listener/gitea/stack/" + std::to_string(i) +
                                      "/refresh", "https://old-ci.example.com/hook/" + std::to_string(i)}));
  }
  serve(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos));

  for (const auto& args : {std::vector<std::string>{"git", "list", "repos"}, {"git", "list", "repos", "-o", "json"}}) {
    std::string label = ::testing::PrintToString(args);
    Stopped head = readerStops(args, env, home / "err.txt", true);
    EXPECT_EQ(head.exit_code, 0) << label << head.err;
    EXPECT_EQ(head.err, "") << label;
    EXPECT_FALSE(head.first_line.empty()) << label;

    Stopped none = readerStops(args, env, home / "err.txt", false);
    EXPECT_EQ(none.exit_code, 0) << label << none.err;
    EXPECT_EQ(none.err, "") << label;
  }

  // The run still ends with its own status: an error is reported on standard error as ever.
  Stopped failed = readerStops({"git", "list", "repos", "-A", "nobody"}, env, home / "err.txt", false);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: "));
  EXPECT_THAT(failed.err, Not(HasSubstr("write")));
}

}  // namespace
}  // namespace ostrel
