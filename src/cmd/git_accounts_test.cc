#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/app_test.h"
#include "cmd/forge_app_test.h"
#include "support/daemon.h"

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
    EXPECT_EQ(r.err, "\nError: The flag '--token' (or '-t') is required\n");
  }
  EXPECT_EQ(file(), "git_accounts: [broken\n");
  EXPECT_EQ(keyring->calls, 0);
}

// The account's variable stands in for the keyring: configure saves the account and stores no token, which is
// what the hint of an unreachable keyring asks for.
TEST_F(GitAccountsTest, ConfigureWithTheTokenInTheEnvironmentStoresNone) {
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  app.env.Set("OSTREL_GIT_WORK_TOKEN", "from-env");
  Outcome r = run({"git", "configure", "--name", "work", "--url", "https://x", "--type", "gitea", "--no-check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Git account 'work' (https://x) successfully saved (token taken from OSTREL_GIT_WORK_TOKEN, not "
                   "stored).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(load().GitAccounts.at("work").URL, "https://x");
  EXPECT_TRUE(keyring->items.empty());
  // A token given still goes to the keyring, which refuses it here.
  Outcome given = run({"git", "configure", "--name", "work", "--url", "https://x", "--token", "t", "--no-check"});
  EXPECT_EQ(given.code, 1);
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
    EXPECT_EQ(r.err, "\nError: The flag '--url' (or '-u') is required\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(keyring->calls, 0);
}

TEST_F(GitAccountsTest, ConfigureDerivesGitHubAndGitLabAccounts) {
  const std::string note =
      " is GitHub's web address: storing its API endpoint https://api.github.com instead.\n";
  const std::string hint =
      "Hint: a GitHub Enterprise Server answers its API under /api/v3; if this is one, run configure again with --url ";
  struct Case {
    std::vector<std::string> flags;
    std::string name, url_shown, type, url;
    std::string before = "";  // the line before the saved one
    std::string err = "";     // standard error
  };
  for (const auto& c : std::vector<Case>{
           {{"--type", "github"}, "github", "https://api.github.com", "github", "https://api.github.com"},
           {{"--name", "github"}, "github", "https://api.github.com", "github", "https://api.github.com"},
           // The web address, which no API request goes to, in the forms people paste.
           {{"--url", "https://github.com/"}, "github", "https://api.github.com", "github", "https://api.github.com",
            "https://github.com/" + note},
           {{"--url", "http://github.com", "--type", "GitHub"}, "github", "https://api.github.com", "github",
            "https://api.github.com", "http://github.com" + note},
           {{"--url", "HTTPS://GitHub.com//", "-n", "gh", "--type", "github"}, "gh", "https://api.github.com", "github",
            "https://api.github.com", "HTTPS://GitHub.com//" + note},
           // Elsewhere, the address is taken as given, with a hint where it is not an Enterprise API.
           {{"--type", "GitHub", "--url", "https://ghe.example.com"}, "gitea", "https://ghe.example.com", "github",
            "https://ghe.example.com", "", hint + "https://ghe.example.com/api/v3\n"},
           {{"--type", "github", "--url", "http://10.0.0.5:8080/git/"}, "github", "http://10.0.0.5:8080/git/",
            "github", "http://10.0.0.5:8080/git", "", hint + "http://10.0.0.5:8080/api/v3\n"},
           {{"--type", "github", "--url", "https://ghe.example.com/api/v3"}, "github", "https://ghe.example.com/api/v3",
            "github", "https://ghe.example.com/api/v3", "", ""},
           // A Gitea server at github.com would be odd, but is no GitHub API.
           {{"--type", "gitea", "--url", "https://github.com"}, "github", "https://github.com", "gitea",
            "https://github.com", "", ""},
           // GitLab: the public service without a URL, a self-hosted one by its name or its type.
           {{"--type", "gitlab"}, "gitlab", "https://gitlab.com/api/v4", "gitlab", "https://gitlab.com/api/v4"},
           {{"--name", "gitlab"}, "gitlab", "https://gitlab.com/api/v4", "gitlab", "https://gitlab.com/api/v4"},
           {{"--url", "https://GitLab.example.com/api/v4/"}, "gitlab", "https://GitLab.example.com/api/v4/", "gitlab",
            "https://GitLab.example.com/api/v4"},
           {{"--type", "GitLab", "--url", "https://code.example.com/api/v4", "-n", "work"}, "work",
            "https://code.example.com/api/v4", "gitlab", "https://code.example.com/api/v4"},
       }) {
    std::vector<std::string> args = {"git", "configure", "--no-check", "--token", "tok"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(args.back());
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.before + "✅ Git account '" + c.name + "' (" + c.url_shown +
                         ") successfully saved (token stored in OS keyring).\n");
    EXPECT_EQ(r.err, c.err);
    GitAccount a = load().GitAccounts.at(c.name);
    EXPECT_EQ(a.Type, c.type);
    EXPECT_EQ(a.URL, c.url);
    EXPECT_EQ(stored("git:" + c.name + ":token"), "tok");
    ASSERT_TRUE(DeleteGitAccount(app, c.name));
  }
}

TEST_F(GitAccountsTest, ConfigureShowsTheNameAsTypedAndStoresItTrimmed) {
  Outcome r = run({"git", "configure", "--no-check", "-n", "  work  ", "-u", "https://git.example.com//", "-t", "tok", "--user",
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
            "OSTREL_GIT_WORK_TOKEN to the token and run 'ostrel git configure --name work --url https://x --type "
            "gitea' again without --token\n");
  EXPECT_EQ(file(), "komodo_url: https://k\n");
}

TEST_F(GitAccountsTest, AccountsListsEveryAccountWithTheDefaultMarked) {
  Outcome empty = run({"git", "accounts"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out,
            "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token -'\n");

  ASSERT_EQ(run({"git", "configure", "--no-check", "--name", "work2", "--url", "https://git.example.com", "--token", "a"}).code, 0);
  ASSERT_EQ(run({"git", "configure", "--no-check", "--name", "work10", "--type", "github", "--token", "b"}).code, 0);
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

// The USER column shows only where some account has a user name; the others show "-" in it.
TEST_F(GitAccountsTest, AccountsShowsUsersWhenAnyAccountHasOne) {
  testing::WriteFile(path(), "default_git_account: work2\ngit_accounts:\n    work10:\n        type: gitea\n"
                             "        url: https://a\n    work2:\n        type: github\n        url: https://b\n"
                             "        username: octocat\n");
  Outcome r = run({"git", "accounts"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ACCOUNT   TYPE     URL         USER      DEFAULT\n"
            "-------   ----     ---         ----      -------\n"
            "work2     github   https://b   octocat   yes (*)\n"
            "work10    gitea    https://a   -         no\n");
  EXPECT_EQ(run({"git", "accounts", "--no-header"}).out,
            "work2    github   https://b   octocat   yes (*)\n"
            "work10   gitea    https://a   -         no\n");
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
  ASSERT_EQ(run({"git", "configure", "--no-check", "--name", "a", "--url", "https://a", "--token", "t"}).code, 0);
  ASSERT_EQ(run({"git", "configure", "--no-check", "--name", "b", "--url", "https://b", "--token", "t"}).code, 0);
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

// A terminal whose typed lines are `typed`, one per read; counts the reads.
void simulateTerminal(App& app, std::vector<Result<std::string>> typed, int& reads) {
  app.input_is_terminal = true;
  app.read_hidden_line = [typed = std::move(typed), &reads, &app](std::string_view prompt) mutable
      -> Result<std::string> {
    *app.io.err << prompt;
    if (reads >= static_cast<int>(typed.size())) return Fail("no more input");
    return typed[reads++];
  };
}

TEST_F(GitAccountsTest, TokenFromStandardInputIsItsFirstLine) {
  for (std::string input : {"tok\n", "tok\r\n", "tok", "tok\nnot read\n"}) {
    SCOPED_TRACE(input);
    Outcome r = run({"git", "configure", "--no-check", "-n", "w", "-u", "https://git.example.com", "-t", "-"}, input);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored("git:w:token"), "tok");
  }
}

TEST_F(GitAccountsTest, NoTokenReadIsAnErrorAndSavesNothing) {
  struct Case {
    std::string input;
    std::vector<Result<std::string>> typed;  // empty: standard input is no terminal
    std::vector<std::string> token;          // the flag, if given
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}, {"-t", "-"}, "Error: no value for --token on standard input\n"},
           {"\n", {}, {"-t", "-"}, "Error: no value for --token on standard input\n"},
           {"\r\n", {}, {"-t", "-"}, "Error: no value for --token on standard input\n"},
           {"", {std::string()}, {}, "Token for account 'w': \nError: no value typed for --token\n"},
           {"", {Fail("Input/output error")}, {},
            "Token for account 'w': \nError: cannot read --token from the terminal: Input/output error\n"},
       }) {
    SCOPED_TRACE(c.err);
    int reads = 0;
    app.input_is_terminal = false;
    if (!c.typed.empty()) simulateTerminal(app, c.typed, reads);
    std::vector<std::string> args = {"git", "configure", "-n", "w", "-u", "https://git.example.com"};
    args.insert(args.end(), c.token.begin(), c.token.end());
    Outcome r = run(args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(keyring->calls, 0);
  }
}

TEST_F(GitAccountsTest, ALeftOutTokenIsAskedForAtATerminal) {
  for (auto token_flag : std::vector<std::vector<std::string>>{{}, {"--token", "-"}}) {
    int reads = 0;
    simulateTerminal(app, {std::string("typed")}, reads);
    std::vector<std::string> args = {"git", "configure", "--no-check", "-n", "work", "-u", "https://git.example.com"};
    args.insert(args.end(), token_flag.begin(), token_flag.end());
    Outcome r = run(args, "piped, never read\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(r.err, "Token for account 'work': \n");
    EXPECT_EQ(r.out, "✅ Git account 'work' (https://git.example.com) successfully saved (token stored in OS keyring).\n");
    EXPECT_EQ(stored("git:work:token"), "typed");
  }
  // The name in the question is the one the account gets, derived when not given.
  int reads = 0;
  simulateTerminal(app, {std::string("gh-typed")}, reads);
  Outcome r = run({"git", "configure", "--no-check", "--type", "github"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Token for account 'github': \n");
  EXPECT_EQ(stored("git:github:token"), "gh-typed");
  // Without a way to read without echo, the token is required as before.
  app.read_hidden_line = nullptr;
  EXPECT_EQ(run({"git", "configure", "-n", "x", "-u", "https://x"}).err,
            "\nError: The flag '--token' (or '-t') is required\n");
}

// Refused before the token is asked for, read or stored, and before the settings file is read.
TEST_F(GitAccountsTest, UnknownTypesAndURLsWithoutSchemeOrHostAreRefused) {
  const std::string url_error = "\": give http:// or https:// and a host, as in https://git.example.com\n";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--type", "gitlab.com", "-u", "https://gitlab.com"},
            "unknown account type \"gitlab.com\": choose gitea, forgejo, github or gitlab\n"},
           {{"--type", " Bitbucket ", "-u", "https://b"},
            "unknown account type \"Bitbucket\": choose gitea, forgejo, github or gitlab\n"},
           {{"--type", "git hub", "-u", "https://b"}, "unknown account type \"git hub\": choose gitea, forgejo, github or gitlab\n"},
           {{"-u", "git.example.com"}, "invalid URL \"git.example.com" + url_error},
           {{"-u", "git.example.com:3000/api"}, "invalid URL \"git.example.com:3000/api" + url_error},
           {{"-u", "ftp://git.example.com"}, "invalid URL \"ftp://git.example.com" + url_error},
           {{"-u", "file:///etc/passwd"}, "invalid URL \"file:///etc/passwd" + url_error},
           {{"-u", "https://"}, "invalid URL \"https://" + url_error},
           {{"-u", "https:///api/v1"}, "invalid URL \"https:///api/v1" + url_error},
           {{"-u", "https://:3000"}, "invalid URL \"https://:3000" + url_error},
           {{"-u", "https://git.example.com:port"}, "invalid URL \"https://git.example.com:port" + url_error},
           {{"-u", "https://[::1"}, "invalid URL \"https://[::1" + url_error},
           {{"-u", "//git.example.com"}, "invalid URL \"//git.example.com" + url_error},
       }) {
    SCOPED_TRACE(c.err);
    int reads = 0;
    simulateTerminal(app, {std::string("typed")}, reads);
    std::vector<std::string> args = {"git", "configure", "-n", "w"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to save Git account: " + c.err);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(keyring->calls, 0);
  }
  // Accepted: any case of a known type and of the scheme, a port, an IPv6 host.
  for (auto flags : std::vector<std::vector<std::string>>{{"--type", "Forgejo", "-u", "HTTP://f.example.com:3000/"},
                                                          {"-u", "https://[::1]:8443"}}) {
    std::vector<std::string> args = {"git", "configure", "--no-check", "-n", "w", "-t", "t"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(run(args).code, 0) << flags.back();
  }
}

TEST_F(GitAccountsTest, AccountsOfOtherTypesInTheFileKeepWorking) {
  testing::WriteFile(path(), "default_git_account: old\ngit_accounts:\n    old:\n        type: gogs\n"
                             "        url: https://gogs.example.com\n");
  ASSERT_EQ(run({"git", "configure", "--no-check", "-n", "new", "-u", "https://git.example.com", "-t", "t"}).code, 0);
  EXPECT_EQ(run({"git", "accounts", "--no-header"}).out,
            "new   gitea   https://git.example.com    no\n"
            "old   gogs    https://gogs.example.com   yes (*)\n");
}

// The token just saved is checked with one request for its user, against the fake's Gitea and GitHub sides.
class GitConfigureCheckTest : public ForgeAppTest {};

TEST_F(GitConfigureCheckTest, OneRequestTellsWhetherTheTokenWorksAndTheAccountIsSavedWhateverTheAnswer) {
  seed({});
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());  // nothing listens
  const std::string refused = "⚠️  Warning: the server refused the token (401): check it and run configure again\n";
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::string url, out, err;  // out: after the saved line
    int requests;
  };
  for (const auto& c : std::vector<Case>{
           {"Gitea, works", {"-t", "t-gitea"}, fake.URL(), "Token works: signed in as ops.\n", "", 1},
           {"GitHub, works", {"--type", "github", "-t", "t-github"}, fake.URL(), "Token works: signed in as octo.\n",
            "", 1},
           {"Gitea, refused", {"-t", "wrong"}, fake.URL(), "", refused, 1},
           {"GitHub, refused", {"--type", "github", "-t", "t-gitea"}, fake.URL(), "",
            refused + "Hint: a GitHub Enterprise Server answers its API under /api/v3; if this is one, run configure "
                      "again with --url " + fake.URL() + "/api/v3\n",
            1},
           {"not the API", {"-t", "t-gitea"}, fake.URL("/web"), "",
            "⚠️  Warning: the token could not be checked: the server answered with status 404 Not Found: check the "
            "URL\n",
            0},
           {"unreachable", {"-t", "t-gitea"}, closed, "",
            "⚠️  Warning: the token could not be checked: " + closed + " could not be reached (", 0},
           {"not checked", {"--no-check", "-t", "t-gitea"}, fake.URL(), "", "", 0},
       }) {
    SCOPED_TRACE(c.what);
    fake.Reset();
    std::vector<std::string> args = {"git", "configure", "-n", "work", "-u", c.url};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Git account 'work' (" + c.url + ") successfully saved (token stored in OS keyring).\n" + c.out);
    if (c.what == "unreachable") {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(fake.GetCounters().Route("GET user").requests, c.requests);
    if (c.what == "not checked") {
      EXPECT_EQ(fake.GetCounters().requests, 0);
    }
    EXPECT_EQ(load().GitAccounts.at("work").URL, c.url);
    EXPECT_EQ(stored("git:work:token"), args.back());
  }
}

}  // namespace
}  // namespace ostrel::cmd
