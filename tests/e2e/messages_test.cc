// The messages a user meets first, through the built binary: one "Error: " in the user's words, and every hint
// that names a command or a variable works when followed as printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeForge;
using testing::kUnset;
using testing::RunOstrel;
using testing::RunResult;
using testing::TempDir;

const std::map<std::string, std::string> kNoKeyring = {{"DBUS_SESSION_BUS_ADDRESS", kUnset}};

const std::string kBadRepo = "'. Please specify 'owner/repo' (e.g. 'Docker/authentik')\n";

// Each line a user may type wrong, and the whole of standard error it gets. None reaches a server: the account's
// URL is a port where nothing listens, and a request would show as a connection error.
TEST(Messages, OneErrorPrefixInTheUsersWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;     // all of standard error, up to the usage text where one follows
    bool usage = false;  // the usage text follows (a flag that cannot be parsed)
    bool help = false;   // the command's help on standard output (a missing requirement)
  } cases[] = {
      // Formerly Go's parser's words.
      {{"git", "webhook", "delete", "o/r", "--id", "abc"}, "Error: invalid webhook id \"abc\": not a whole number\n",
       true},
      {{"git", "webhook", "delete", "o/r", "--id", "12.5"}, "Error: invalid webhook id \"12.5\": not a whole number\n",
       true},
      {{"git", "webhook", "delete", "o/r", "--id", ""}, "Error: invalid webhook id \"\": not a whole number\n", true},
      {{"git", "webhook", "delete", "o/r", "--id", "99999999999999999999"},
       "Error: invalid webhook id \"99999999999999999999\": out of range (at most 9223372036854775807)\n", true},
      {{"git", "webhook", "delete", "o/r", "--yes=maybe"},
       "Error: invalid value \"maybe\" for --yes: use true or false\n", true},
      // Formerly "Error: ❌ Error: ...".
      {{"git", "webhook", "delete", "o/r"},
       "\nError: Specify what to delete:\n  --id <id> (single webhook)\n  --all (all webhooks in repo)\n"
       "  --url <url> (webhooks matching target URL)\n",
       false, true},
      {{"git", "webhook", "prune"}, "\nError: The flag '--url' (or '-u') is required\n", false, true},
      {{"git", "configure", "--name", "w", "--url", "https://git.example.com"},
       "\nError: The flag '--token' (or '-t') is required\n", false, true},
      {{"kmd", "configure", "--url", "https://komodo.example.com"},
       "\nError: The flags '--url', '--key', and '--secret' are all required\n", false, true},
      {{"git", "pr-autodel", "enable"},
       "\nError: Specify a repository (e.g. 'Docker/authentik') or use '--owner <name>' / '--all'\n", false, true},
      // A third piece is refused, never dropped.
      {{"git", "webhook", "list", "a/b/c"}, "Error: invalid repository format 'a/b/c" + kBadRepo},
      {{"git", "webhook", "list", "OWNER/REPO/extra"}, "Error: invalid repository format 'OWNER/REPO/extra" + kBadRepo},
      {{"git", "webhook", "delete", "ops/site/extra", "--id", "1", "-y"},
       "Error: invalid repository format 'ops/site/extra" + kBadRepo},
      {{"git", "pr-autodel", "enable", "ops/site/extra"}, "Error: invalid repository format 'ops/site/extra" + kBadRepo},
      {{"git", "webhook", "list", "https://git.example.com/ops/site/settings"},
       "Error: invalid repository format 'git.example.com/ops/site/settings" + kBadRepo},
  };
  TempDir home;
  testing::WriteFile(home / ".ostrel.yaml",
                     "git_accounts:\n    ops:\n        type: gitea\n        url: http://127.0.0.1:9\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto env = kNoKeyring;
    env["OSTREL_GIT_OPS_TOKEN"] = "t";
    RunResult r = RunOstrel(c.args, home.path(), env);
    EXPECT_EQ(r.exit_code, 1);
    std::size_t usage = r.err.find("Usage:\n");
    EXPECT_EQ(r.err.substr(0, usage), c.err);
    EXPECT_EQ(usage != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(r.out.find("Usage:") != std::string::npos, c.help) << r.out;
    for (const char* word : {"❌", "Error: Error", "strconv", "invalid syntax", "%!", "EOF"}) {
      EXPECT_THAT(r.err, Not(HasSubstr(word)));
    }
  }
}

// The text between the first "'ostrel " of `text` and the quote that closes it, with the built binary for ostrel;
// empty when there is none.
std::string printedCommand(const std::string& text, const std::string& before) {
  std::size_t at = text.find(before + "'ostrel ");
  if (at == std::string::npos) return "";
  at += before.size() + 1;
  // The command may quote words itself: its closing quote is the one followed by the end of the line, a blank or
  // "(".
  static const std::regex closing(R"('(\n| |$))");
  std::smatch m;
  std::string rest = text.substr(at);
  std::string command;
  for (std::size_t from = 0;;) {
    std::string tail = rest.substr(from);
    if (!std::regex_search(tail, m, closing)) return "";
    std::size_t end = from + static_cast<std::size_t>(m.position(0));
    std::string candidate = rest.substr(0, end);
    // Balanced single quotes inside: this quote closes the command.
    if (std::count(candidate.begin(), candidate.end(), '\'') % 2 == 0) {
      command = candidate;
      break;
    }
    from = end + 1;
  }
  return std::string(OSTREL_BIN) + command.substr(std::string("ostrel").size());
}

// The variables a hint names after "set ", each OSTREL_ word up to " instead" or " to the token".
std::vector<std::string> printedVariables(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex variable("OSTREL_[A-Z0-9_]+");
  std::size_t at = text.find(": set ");
  if (at == std::string::npos) return names;
  std::string tail = text.substr(at, text.find_first_of("'\n", at) - at);
  for (std::sregex_iterator it(tail.begin(), tail.end(), variable), end; it != end; ++it) names.push_back(it->str());
  return names;
}

RunResult shell(const std::string& command, const std::string& home, const std::map<std::string, std::string>& extra,
                const std::string& input = "") {
  testing::RunOptions o;
  o.env = testing::BaseEnv(home);
  for (const auto& [k, v] : extra) {
    if (v == kUnset) {
      o.env.erase(k);
    } else {
      o.env[k] = v;
    }
  }
  o.stdin_text = input;
  o.timeout = std::chrono::seconds(20);
  return testing::Run({"/bin/sh", "-c", command}, o);
}

class Hints : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json seed = testing::KomodoSeed({testing::KomodoStack("immich", 1)}, kKey, kSecret);
    seed.update(testing::GitSeed("gitea", {{"ops", kToken, {}}},
                                 {testing::GitRepo("ops", "site", {"https://ci.example/hook"})}));
    fake.Seed(seed);
  }
  bool haveKeyring() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  const std::string kToken = "t-hints";
  const std::string kKey = "k-hints";
  const std::string kSecret = "s-hints";
  const std::string account = "hint-" + std::to_string(getpid());
  FakeForge fake;
  TempDir home;
};

// Without a keyring: the variables each hint names are all a run needs.
TEST_F(Hints, AnUnreachableKeyringNamesEveryVariableARunNeeds) {
  // Komodo: the settings file stays as it was, so the URL has to come from the environment too.
  RunResult r = RunOstrel({"kmd", "configure", "--url", fake.URL(), "--key", kKey, "--secret", kSecret},
                          home.path(), kNoKeyring);
  ASSERT_EQ(r.exit_code, 1);
  auto names = printedVariables(r.err);
  EXPECT_EQ(names, (std::vector<std::string>{"OSTREL_KOMODO_URL", "OSTREL_KOMODO_KEY", "OSTREL_KOMODO_SECRET"}))
      << r.err;
  std::map<std::string, std::string> values = {
      {"OSTREL_KOMODO_URL", fake.URL()}, {"OSTREL_KOMODO_KEY", kKey}, {"OSTREL_KOMODO_SECRET", kSecret}};
  auto env = kNoKeyring;
  for (const auto& n : names) env[n] = values[n];
  RunResult listed = RunOstrel({"kmd", "list"}, home.path(), env);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("immich"));

  // A Git account: its variable, then the configure line printed, which stores nothing.
  r = RunOstrel({"git", "configure", "--name", account, "--url", fake.URL(), "--token", kToken}, home.path(),
                kNoKeyring);
  ASSERT_EQ(r.exit_code, 1);
  names = printedVariables(r.err);
  ASSERT_EQ(names.size(), 1u) << r.err;
  std::string command = printedCommand(r.err, "run ");
  ASSERT_NE(command, "") << r.err;
  env = kNoKeyring;
  env[names[0]] = kToken;
  RunResult configured = shell(command, home.path(), env);
  EXPECT_EQ(configured.exit_code, 0) << command << "\n" << configured.err;
  EXPECT_THAT(configured.out, HasSubstr("Token works: signed in as ops."));
  RunResult hooks = RunOstrel({"git", "webhook", "list", "ops/site"}, home.path(), env);
  EXPECT_EQ(hooks.exit_code, 0) << hooks.err;
  EXPECT_THAT(hooks.out, HasSubstr("https://ci.example/hook"));

  // The variable left out again: the token cannot be found, and the hint names the variable once more.
  r = RunOstrel({"git", "webhook", "list", "ops/site"}, home.path(), kNoKeyring);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(printedVariables(r.err), std::vector<std::string>{names[0]}) << r.err;
}

// With the keyring: each printed command, its placeholders filled in where it has them, does what it says.
TEST_F(Hints, EachPrintedCommandWorks) {
  if (!haveKeyring()) GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";
  const std::string settings = home / ".ostrel.yaml";

  // No account at all: the configure line, with the URL put in, reads the token from standard input.
  RunResult r = RunOstrel({"git", "webhook", "list", "ops/site"}, home.path());
  ASSERT_EQ(r.exit_code, 1);
  std::string command = printedCommand(r.err, "Run ");
  ASSERT_NE(command.find("<url>"), std::string::npos) << r.err;
  command.replace(command.find("<url>"), 5, fake.URL());
  RunResult done = shell(command, home.path(), {}, kToken + "\n");
  EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.err;
  EXPECT_THAT(done.out, HasSubstr("Token works: signed in as ops."));
  EXPECT_EQ(RunOstrel({"git", "webhook", "list", "ops/site"}, home.path()).exit_code, 0);
  EXPECT_EQ(RunOstrel({"git", "delete-account", "gitea"}, home.path()).exit_code, 0);

  // An account whose token is gone: the whole line that configures it again, as printed.
  testing::WriteFile(settings, "default_git_account: " + account + "\ngit_accounts:\n    " + account +
                                   ":\n        type: gitea\n        url: " + fake.URL() + "\n        username: ops\n");
  testing::RunOptions o;
  o.env = testing::BaseEnv(home.path());
  testing::Run({"secret-tool", "clear", "service", "ostrel", "username", "git:" + account + ":token"}, o);
  r = RunOstrel({"git", "webhook", "list", "ops/site"}, home.path());
  ASSERT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("' not found. Reconfigure using 'ostrel git configure --name " + account + " --url " +
                               fake.URL() + " --type gitea --user ops --token -'"));
  command = printedCommand(r.err, "using ");
  done = shell(command, home.path(), {}, kToken + "\n");
  EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.err;
  RunResult hooks = RunOstrel({"git", "webhook", "list", "ops/site"}, home.path());
  EXPECT_EQ(hooks.exit_code, 0) << hooks.err;
  EXPECT_THAT(*testing::ReadFile(settings), HasSubstr("username: ops"));

  // No Komodo URL, then no key and secret: the line printed asks for both at a terminal.
  r = RunOstrel({"kmd", "list"}, home.path());
  ASSERT_EQ(r.exit_code, 1);
  command = printedCommand(r.err, "Run ");
  ASSERT_NE(command.find("<url>"), std::string::npos) << r.err;
  command.replace(command.find("<url>"), 5, fake.URL());
  testing::TerminalOptions t;
  t.env = testing::BaseEnv(home.path());
  t.timeout = std::chrono::seconds(20);
  t.replies = {{"Komodo API key: ", kKey + "\r"}, {"Komodo API secret: ", kSecret + "\r"}};
  auto typed = testing::RunOnTerminal({"/bin/sh", "-c", command}, t);
  EXPECT_EQ(typed.exit_code, 0) << typed.seen;
  RunResult listed = RunOstrel({"kmd", "list"}, home.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;

  for (const char* key : {"komodo:secret", "komodo:key"}) {
    testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, o);
  }
  r = RunOstrel({"kmd", "list"}, home.path());
  ASSERT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("incomplete Komodo credentials. Run 'ostrel kmd configure --url " + fake.URL() + "'"));
  command = printedCommand(r.err, "Run ");
  typed = testing::RunOnTerminal({"/bin/sh", "-c", command}, t);
  EXPECT_EQ(typed.exit_code, 0) << typed.seen;
  listed = RunOstrel({"kmd", "list"}, home.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("immich"));

  // The account named wrong: the command that lists the right ones.
  r = RunOstrel({"git", "webhook", "list", "ops/site", "-A", "nope"}, home.path());
  ASSERT_EQ(r.exit_code, 1);
  command = printedCommand(r.err, "with ");
  RunResult accounts = shell(command, home.path(), {});
  EXPECT_EQ(accounts.exit_code, 0) << accounts.err;
  EXPECT_THAT(accounts.out, HasSubstr(account));

  EXPECT_EQ(RunOstrel({"git", "delete-account", account}, home.path()).exit_code, 0);
  for (const char* key : {"komodo:secret", "komodo:key"}) {
    testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, o);
  }
}

}  // namespace
}  // namespace ostrel
