#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/app_test.h"

namespace ostrel::cmd {
namespace {

using testing::ReadFile;

// The whole command tree in-process, with the settings file in a temporary home and an in-memory keyring.
using GitAccountsTest = AppTest;

constexpr std::string_view kConfigureHelp = "Saves Git account metadata to ~/.ostrel.yaml";

TEST_F(GitAccountsTest, AccountsAsJson) {
  testing::WriteFile(path(), "default_git_account: work2\ngit_accounts:\n    work10:\n        type: gitea\n"
                             "        url: https://a\n    work2:\n        type: github\n        url: https://b\n"
                             "        username: me\n");
  Outcome r = run({"git", "accounts", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  {\n    \"account\": \"work2\",\n    \"type\": \"github\",\n    \"host\": \"b\",\n"
                   "    \"api_url\": \"https://b\",\n    \"user\": \"me\",\n    \"default\": true\n  },\n  {\n"
                   "    \"account\": \"work10\",\n    \"type\": \"gitea\",\n    \"host\": \"a\",\n"
                   "    \"api_url\": \"https://a\",\n    \"user\": \"\",\n    \"default\": false\n  }\n]\n");
  testing::WriteFile(path(), "");
  EXPECT_EQ(run({"git", "accounts", "-o", "json"}).out, "[]\n");
  EXPECT_EQ(run({"git", "accounts", "-o", "xml"}).err, "Error: unknown output format \"xml\": choose table or json\n");
}

TEST_F(GitAccountsTest, ConfigureWithoutTokenShowsHelpAndReadsNoSettings) {
  testing::WriteFile(path(), "git_accounts: [broken\n");  // would fail any command that reads the settings
  for (auto args : std::vector<std::vector<std::string>>{
           {"git", "configure"},
           {"git", "configure", "--name", "work", "--url", "https://git.example.com", "--type", "gitea"},
           {"git", "configure", "-t", ""},
       }) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(kConfigureHelp), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "\nError: ❌ Error: The flag '--token' (or '-t') is required\n");
  }
  EXPECT_EQ(file(), "git_accounts: [broken\n");
  EXPECT_EQ(keyring->calls, 0);
}

TEST_F(GitAccountsTest, ConfigureWithoutAURLItCanDeriveFails) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"git", "configure", "--token", "t"},
           {"git", "configure", "--token", "t", "--type", "GitHub"},  // compared as typed
           {"git", "configure", "--token", "t", "--name", " github"},
           {"git", "configure", "--token", "t", "--url", "/"},  // no URL once the slashes go
       }) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(kConfigureHelp), std::string::npos);
    EXPECT_EQ(r.err, "\nError: ❌ Error: The flag '--url' (or '-u') is required\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(keyring->calls, 0);
}

TEST_F(GitAccountsTest, ConfigureDerivesGitHubAccounts) {
  struct Case {
    std::vector<std::string> flags;
    std::string name, url_shown, type, url;
  };
  for (const auto& c : std::vector<Case>{
           {{"--type", "github"}, "github", "https://api.github.com", "github", "https://api.github.com"},
           {{"--name", "github"}, "github", "https://api.github.com", "github", "https://api.github.com"},
           {{"--url", "https://github.com/"}, "github", "https://github.com/", "github", "https://github.com"},
           {{"--type", "GitHub", "--url", "https://ghe.example.com"}, "gitea", "https://ghe.example.com", "github",
            "https://ghe.example.com"},
       }) {
    std::vector<std::string> args = {"git", "configure", "--token", "tok"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Git account '" + c.name + "' (" + c.url_shown +
                         ") successfully saved (token stored in OS keyring).\n");
    EXPECT_EQ(r.err, "");
    GitAccount a = load().GitAccounts.at(c.name);
    EXPECT_EQ(a.Type, c.type);
    EXPECT_EQ(a.URL, c.url);
    EXPECT_EQ(stored("git:" + c.name + ":token"), "tok");
    ASSERT_TRUE(DeleteGitAccount(app, c.name));
  }
}

TEST_F(GitAccountsTest, ConfigureShowsTheNameAsTypedAndStoresItTrimmed) {
  Outcome r = run({"git", "configure", "-n", "  work  ", "-u", "https://git.example.com//", "-t", "tok", "--user",
                   "bob", "extra", "words"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ Git account '  work  ' (https://git.example.com//) successfully saved (token stored in OS keyring).\n");
  AppConfig c = load();
  ASSERT_EQ(c.GitAccounts.count("work"), 1u);
  EXPECT_EQ(c.GitAccounts.at("work").URL, "https://git.example.com");
  EXPECT_EQ(c.GitAccounts.at("work").Username, "bob");
  EXPECT_EQ(c.DefaultGitAccount, "work");
  EXPECT_EQ(stored("git:work:token"), "tok");
  EXPECT_EQ(file()->find("tok\n"), std::string::npos);
}

TEST_F(GitAccountsTest, ConfigureReportsARefusingKeyringAndWritesNothing) {
  testing::WriteFile(path(), "komodo_url: https://k\n");
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  Outcome r = run({"git", "configure", "--name", "work", "--url", "https://x", "--token", "s3cr3t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to save Git account: system keyring unavailable (no D-Bus session bus): set "
            "OSTREL_GIT_WORK_TOKEN instead\n");
  EXPECT_EQ(file(), "komodo_url: https://k\n");
}

TEST_F(GitAccountsTest, AccountsListsEveryAccountWithTheDefaultMarked) {
  Outcome empty = run({"git", "accounts"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out,
            "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token <token>'\n");

  ASSERT_EQ(run({"git", "configure", "--name", "work2", "--url", "https://git.example.com", "--token", "a"}).code, 0);
  ASSERT_EQ(run({"git", "configure", "--name", "work10", "--type", "github", "--token", "b"}).code, 0);
  Outcome table = run({"git", "accounts"});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.out,
            "ACCOUNT   TYPE     URL                       DEFAULT\n"
            "-------   ----     ---                       -------\n"
            "work2     gitea    https://git.example.com   yes (*)\n"
            "work10    github   https://api.github.com    no\n");
  for (auto args : std::vector<std::vector<std::string>>{{"git", "accounts", "--no-header"},
                                                         {"--no-header", "git", "list-accounts"}}) {
    EXPECT_EQ(run(args).out,
              "work2    gitea    https://git.example.com   yes (*)\n"
              "work10   github   https://api.github.com    no\n");
  }

  testing::WriteFile(path(), "default_git_account: gone\n" + file()->substr(file()->find("git_accounts:")));
  EXPECT_EQ(run({"git", "accounts"}).out.find("yes (*)"), std::string::npos);
}

TEST_F(GitAccountsTest, BrokenSettingsFileFailsEveryAccountCommand) {
  testing::WriteFile(path(), "- not\n- a mapping\n");
  std::string error = "Error: cannot read settings file " + path() + ": the top level is not a mapping\n";
  for (auto args : std::vector<std::vector<std::string>>{
           {"git", "accounts"},
           {"git", "configure", "--name", "w", "--url", "https://x", "--token", "t"},
           {"git", "set-default", "w"},
           {"git", "delete-account", "w"},
       }) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err, args[1] == "configure" ? "Error: failed to save Git account: " + error.substr(7) : error);
  }
  EXPECT_EQ(file(), "- not\n- a mapping\n");
}

TEST_F(GitAccountsTest, SetDefaultAndDeleteAccount) {
  ASSERT_EQ(run({"git", "configure", "--name", "a", "--url", "https://a", "--token", "t"}).code, 0);
  ASSERT_EQ(run({"git", "configure", "--name", "b", "--url", "https://b", "--token", "t"}).code, 0);
  std::string before = *file();

  Outcome missing = run({"git", "set-default", "A"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: account 'A' not found. View configured accounts with 'ostrel git accounts'\n");
  EXPECT_EQ(file(), before);

  Outcome set = run({"git", "set-default", "b"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.out, "✅ Default Git account set to 'b'.\n");
  EXPECT_EQ(load().DefaultGitAccount, "b");

  Outcome deleted = run({"git", "rm-account", "b"});
  EXPECT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.out, "✅ Git account 'b' successfully deleted.\n");
  EXPECT_EQ(load().DefaultGitAccount, "a");
  EXPECT_EQ(stored("git:b:token"), "<none>");

  Outcome again = run({"git", "delete-account", "b"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Error: account 'b' not found\n");
}

}  // namespace
}  // namespace ostrel::cmd
