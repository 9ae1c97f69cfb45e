// Tables on a terminal: every table command cuts a row wider than the terminal at its last column, and leaves
// output to a pipe or a file, and JSON, as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeForge;

constexpr std::string_view kEllipsis = "\u2026";
const std::string kListener = "https://komodo.example.com/listener/github/stack/";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

int widest(const std::string& text) {
  int most = 0;
  for (const auto& line : lines(text)) most = std::max(most, TextColumns(line));
  return most;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A repository whose hooks' URLs are far wider than a terminal, one of them a Komodo listener of no stack,
    // and a stack whose repository's name makes its rows just too wide for 80 columns.
    std::string long_hook = "https://ci.example.com/hooks/" + std::string(90, 'a');
    std::string photos = "photo-library-" + std::string(16, 'x');
    nlohmann::json seed = testing::KomodoWebhookBase(
        testing::KomodoSeed(
            {testing::KomodoStackSource(testing::KomodoStack("immich", 1), "127.0.0.1", "ops/" + photos)}),
        "https://komodo.example.com");
    seed.update(testing::GitSeed(
        "gitea", {{"ops", "t-ops", {}}},
        {testing::GitRepo("ops", "site", {long_hook, kListener + std::string(60, 'z') + "/deploy"}),
         testing::GitRepo("ops", photos)}));
    fake.Seed(seed);
    // A second account whose URL makes its row just too wide for 80 columns.
    testing::WriteFile(home / ".ostrel.yaml", "komodo_url: " + fake.URL() +
                                                  "\ndefault_git_account: gitea\ngit_accounts:\n"
                                                  "    gitea:\n        type: gitea\n        url: " +
                                                  fake.URL() +
                                                  "\n    archive:\n        type: gitea\n        url: "
                                                  "https://git.example.com/" +
                                                  std::string(33, 'p') + "\n");
    env = testing::BaseEnv(home.path());
    env["OSTREL_GIT_GITEA_TOKEN"] = "t-ops";
    env["OSTREL_KOMODO_KEY"] = "test-key";
    env["OSTREL_KOMODO_SECRET"] = "test-secret";
    env.erase("DBUS_SESSION_BUS_ADDRESS");
  }

  // All the terminal showed, its line ends as written.
  std::string onTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                         const std::string& stdout_file = "") {
    std::vector<std::string> argv = {OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::TerminalOptions options;
    options.env = env;
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.columns = 80;
    options.stdout_file = stdout_file;
    testing::TerminalResult r = testing::RunOnTerminal(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.seen;
    std::string text;
    for (std::size_t i = 0; i < r.seen.size(); ++i) {
      if (r.seen.compare(i, 2, "\r\n") == 0) continue;
      text += r.seen[i];
    }
    return text;
  }

  testing::RunResult piped(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.env = env;
    std::vector<std::string> argv = {OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunResult r = testing::Run(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  FakeForge fake;
  testing::TempDir home;
  std::map<std::string, std::string> env;
};

// Each table command, on a terminal of 80 columns and through a pipe: the pipe gets every row whole; on the
// terminal the rows too wide are cut to exactly 80 columns (the text is ASCII) and are the pipe's rows up to the
// cut; every other line is the pipe's line as it is.
TEST_F(TablesTest, EveryTableFitsTheTerminalAndNoneIsCutThroughAPipe) {
  const std::vector<std::vector<std::string>> commands = {
      {"git", "accounts"},
      {"git", "list", "repos"},
      {"git", "webhook", "list", "ops/site"},
      {"git", "webhook", "prune", "--url", "ci.example.com", "--dry-run"},
      {"kmd", "list"},
      {"kmd", "webhooks", "--orphans"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string seen = onTerminal(args);
    testing::RunResult pipe = piped(args);
    EXPECT_THAT(seen, HasSubstr(kEllipsis)) << seen;
    EXPECT_GT(widest(pipe.out), 80) << pipe.out;
    EXPECT_THAT(pipe.out, Not(HasSubstr(kEllipsis)));
    std::vector<std::string> cut = lines(seen), whole = lines(pipe.out);
    ASSERT_EQ(cut.size(), whole.size()) << seen;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      if (cut[i] == whole[i]) continue;
      EXPECT_TRUE(cut[i].ends_with(kEllipsis)) << cut[i];
      EXPECT_EQ(TextColumns(cut[i]), 80) << cut[i];
      EXPECT_TRUE(whole[i].starts_with(cut[i].substr(0, cut[i].size() - kEllipsis.size()))) << cut[i];
    }
  }
}

// COLUMNS, when it is a positive number, wins over the terminal's size; output to a file and JSON are never cut.
TEST_F(TablesTest, ColumnsVariableFilesAndJSON) {
  const std::vector<std::string> list = {"git", "webhook", "list", "ops/site"};
  EXPECT_EQ(widest(onTerminal(list, {{"COLUMNS", "100"}})), 100);
  for (const std::string columns : {"0", "-5", "wide", ""}) {
    EXPECT_EQ(widest(onTerminal(list, {{"COLUMNS", columns}})), 80) << columns;
  }

  std::string out = home / "out.txt";
  onTerminal(list, {}, out);
  EXPECT_EQ(testing::ReadFile(out).value_or(""), piped(list).out);

  std::string json = onTerminal({"git", "webhook", "list", "ops/site", "-o", "json"});
  EXPECT_THAT(json, HasSubstr(std::string(90, 'a') + "\""));
  EXPECT_THAT(json, Not(HasSubstr(kEllipsis)));
}

}  // namespace
}  // namespace ostrel
