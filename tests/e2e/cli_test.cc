// The built binary: help, exit status, argument and command errors, aliases and the global flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the ostrel program in a child process and checks what a user would meet: exit status,
// standard output and standard error. The tests go through one helper, which starts the program
// with a temporary folder as its home, so no real configuration is read or changed. Help requests
// must succeed on standard output, while mistakes must exit with 1 and explain themselves on
// standard error. Most checks compare literal text, so a reworded message or help line has to be
// changed here too.
class CliTest : public ::testing::Test {
 protected:
  // Runs share the fixture's home folder, so a file left by one call is seen by the next call in
  // the same test. A timeout is recorded as a failure, but the result is still returned and the
  // caller's own checks go on.
  testing::RunResult Ostrel(const std::vector<std::string>& args) {
    testing::RunResult r = testing::RunOstrel(args, home_.path());
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // GoogleTest builds a new fixture for each test, so each one starts with a home that has no
  // configuration.
  testing::TempDir home_;
};

TEST_F(CliTest, GroupsPrintTheirHelpAndSucceed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "ostrel is a fast, lightweight CLI tool for managing Komodo Core stacks,\n"},
      {{"--help"}, "ostrel is a fast, lightweight CLI tool for managing Komodo Core stacks,\n"},
      {{"git"}, "Manage Git repositories, accounts, webhooks, and PR settings across multiple Git providers.\n"},
      {{"kmd"}, "Commands for interacting directly with the Komodo Core API.\n"},
      {{"git", "webhook"}, "Commands to list, delete, and prune webhooks in Git repositories.\n"},
      {{"git", "pr-autodel"}, "Controls the repository setting to automatically delete head branches upon pull"},
      {{"help", "kmd"}, "Commands for interacting directly with the Komodo Core API.\n"},
      {{"git", "set-default", "-h"}, "Set the default active Git account\n\nUsage:\n"},
  };
  for (const auto& [args, first] : cases) {
    auto r = Ostrel(args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_THAT(r.out, StartsWith(first)) << label;
    EXPECT_THAT(r.out, HasSubstr("\nUsage:\n")) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

TEST_F(CliTest, ArgumentCountErrorsShowUsageAndWriteNothing) {
  // The whole usage block is compared exactly, including the blank line at its end and the global
  // flag section.
  const std::string usage =
      "Usage:\n"
      "  ostrel git set-default <account_name> [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for set-default\n"
      "\n"
      "Global Flags:\n"
      "      --no-header   Omit table headers from tabular output\n"
      "\n";
  auto none = Ostrel({"git", "set-default"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Error: accepts 1 arg(s), received 0\n" + usage);
  EXPECT_EQ(none.out, "");
  auto two = Ostrel({"git", "set-default", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.err, "Error: accepts 1 arg(s), received 2\n" + usage);
  // The argument count is checked before the command acts: after both failed calls there is still
  // no configuration file in the home.
  EXPECT_FALSE(testing::ReadFile(home_ / ".ostrel.yaml"));
}

TEST_F(CliTest, UnknownCommandSuggestsAndPointsToHelp) {
  auto r = Ostrel({"gti"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"gti\" for \"ostrel\"\n"
            "\n"
            "Did you mean this?\n"
            "\tgit\n"
            "\n"
            "Run 'ostrel --help' for usage.\n");
  EXPECT_EQ(r.out, "");
  auto plain = Ostrel({"frobnicate"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "Error: unknown command \"frobnicate\" for \"ostrel\"\nRun 'ostrel --help' for usage.\n");

  // Under a group, and as a help topic, the same error names the group and points to its help.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"git", "foo"}, "Error: unknown command \"foo\" for \"ostrel git\"\nRun 'ostrel git --help' for usage.\n"},
      {{"git", "webhook", "lst"},
       "Error: unknown command \"lst\" for \"ostrel git webhook\"\n\nDid you mean this?\n\tlist\n\n"
       "Run 'ostrel git webhook --help' for usage.\n"},
      {{"git", "pr-autodel", "enabel"},
       "Error: unknown command \"enabel\" for \"ostrel git pr-autodel\"\n\nDid you mean this?\n\tenable\n\n"
       "Run 'ostrel git pr-autodel --help' for usage.\n"},
      {{"help", "nosuch"}, "Error: unknown command \"nosuch\" for \"ostrel\"\nRun 'ostrel --help' for usage.\n"},
  };
  for (const auto& [args, err] : cases) {
    auto g = Ostrel(args);
    EXPECT_EQ(g.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(g.err, err);
    EXPECT_EQ(g.out, "");
  }
}

TEST_F(CliTest, FlagErrorsShowUsage) {
  auto r = Ostrel({"git", "webhook", "delete", "o/r", "--id", "twelve"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: invalid webhook id \"twelve\": not a whole number\nUsage:\n  ostrel git webhook "
                                "delete"));
}

// Every alias selects its command; the commands not built yet name themselves in their error.
TEST_F(CliTest, AliasesSelectTheirCommand) {
  // Each entry pairs the typed words with the full command path they must reach. For `pr-autodel`,
  // the words on, 1 and true lead to `enable`, and off, 0 and false lead to `disable`.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"git", "account-list"}, "ostrel git accounts"},
      {{"git", "list-accounts"}, "ostrel git accounts"},
      {{"git", "rm-account", "x"}, "ostrel git delete-account"},
      {{"git", "del-account", "x"}, "ostrel git delete-account"},
      {{"git", "init", "x"}, "ostrel git init-repo"},
      {{"git", "create"}, "ostrel git init-repo"},
      {{"git", "new"}, "ostrel git init-repo"},
      {{"git", "set-pr-autodel", "on", "o/r"}, "ostrel git pr-autodel enable"},
      {{"git", "pr-branch-del", "1", "o/r"}, "ostrel git pr-autodel enable"},
      {{"git", "autodel", "true", "o/r"}, "ostrel git pr-autodel enable"},
      {{"git", "pr-autodel", "off", "o/r"}, "ostrel git pr-autodel disable"},
      {{"git", "pr-autodel", "0", "o/r"}, "ostrel git pr-autodel disable"},
      {{"git", "pr-autodel", "false", "o/r"}, "ostrel git pr-autodel disable"},
      {{"git", "webhooks", "list", "o/r"}, "ostrel git webhook list"},
      {{"git", "hook", "del", "o/r"}, "ostrel git webhook delete"},
      {{"git", "hooks", "remove", "o/r"}, "ostrel git webhook delete"},
      {{"git", "webhook", "rm", "o/r"}, "ostrel git webhook delete"},
      {{"git", "webhook", "clean"}, "ostrel git webhook prune"},
      {{"git", "webhook", "cleanup"}, "ostrel git webhook prune"},
      {{"git", "webhook", "delete-all"}, "ostrel git webhook prune"},
      {{"git", "webhook", "remove-all"}, "ostrel git webhook prune"},
  };
  for (const auto& [args, path] : cases) {
    // `--help` shows the selected command's own use line without running anything.
    std::vector<std::string> help = args;
    help.push_back("--help");
    auto r = Ostrel(help);
    EXPECT_EQ(r.exit_code, 0) << path;
    // The blank after the path makes the command name end there: without it, a path ending in
    // `delete` would also match a use line for `delete-account`.
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  " + path + " ")) << ::testing::PrintToString(args);
  }
}

TEST_F(CliTest, ARunErrorIsOneErrorLine) {
  for (const auto& args : {std::vector<std::string>{"git", "pr-autodel", "enable", "--all"},
                           std::vector<std::string>{"git", "init-repo", "name", "--private"}}) {
    // In a folder of its own: init-repo refuses the build folder, a subfolder of this repository.
    testing::RunOptions o;
    o.env = testing::BaseEnv(home_.path());
    o.cwd = home_.path();
    std::vector<std::string> argv{OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: no Git account configured. Run 'ostrel git configure --url <url> --token -' (the token is read "
                     "from standard input, or asked for at a terminal)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, NoHeaderBeforeOrAfterTheWords) {
  // The global flag is tried before the first command word and after the last one. The run itself
  // may still fail, since the home has no account. What counts is that the error is not about
  // flags or usage.
  for (const auto& args : {std::vector<std::string>{"--no-header", "git", "webhook", "prune", "-u", "x"},
                           std::vector<std::string>{"git", "webhook", "prune", "-u", "x", "--no-header"}}) {
    auto r = Ostrel(args);
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:"))) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("flag"))) << r.err;
  }
}

// Both forms print the same two lines: this build's version (with the commit in a checkout, which this tree is
// when it has .git) and the libcurl it loaded.
TEST_F(CliTest, VersionInBothForms) {
  const std::regex first_line(std::string("ostrel ") + OSTREL_VERSION + "( \\([0-9a-f]{7,40}\\))?");
  std::string from_flag;
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Ostrel(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(std::regex_match(first, first_line)) << first;
    if (access((std::string(OSTREL_SOURCE_DIR) + "/.git").c_str(), F_OK) == 0) {
      EXPECT_THAT(first, HasSubstr(" (")) << "built from a checkout without its commit";
    }
    std::string second = r.out.substr(first.size() + 1);
    EXPECT_THAT(second, StartsWith("libcurl"));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.find('\n'), second.size() - 1) << "two lines: " << r.out;
    if (from_flag.empty()) from_flag = r.out;
    EXPECT_EQ(r.out, from_flag);
  }
  auto extra = Ostrel({"version", "x"});
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_THAT(extra.err, StartsWith("Error: accepts 0 arg(s), received 1\n"));
}

}  // namespace
}  // namespace ostrel
