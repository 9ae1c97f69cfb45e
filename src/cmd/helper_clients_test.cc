#include "cmd/helper_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/app_test.h"

namespace ostrel::cmd {
namespace {

class GitClientsTest : public AppTest {
 protected:
  // Accounts: name -> token in the settings file ("" for none).
  void accounts(const std::string& yaml) { testing::WriteFile(path(), yaml); }
  std::vector<std::string> names(const std::vector<git::Client>& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) out.push_back(c.AccountName);
    return out;
  }
};

constexpr const char* kNoAccount =
    "no Git account configured. Run 'ostrel git configure --url <url> --token -' (the token is read from standard "
    "input, or asked for at a terminal)";

TEST_F(GitClientsTest, ChoosesTheNamedThenTheDefaultThenTheFirstAccount) {
  struct Case {
    std::string yaml, flag;
    std::string want;  // the account, or the error
  } cases[] = {
      {"git_accounts:\n    gitea:\n        type: gitea\n        url: https://g\n", "", "gitea"},
      {"default_git_account: b\ngit_accounts:\n    a:\n        url: https://a\n    b:\n        url: https://b\n", "",
       "b"},
      {"default_git_account: b\ngit_accounts:\n    a:\n        url: https://a\n    b:\n        url: https://b\n", "a",
       "a"},
      {"default_git_account: gitea\ngit_accounts:\n    gitea:\n        url: https://g\n", "work",
       "Git account 'work' not found. View configured accounts with 'ostrel git accounts'"},
      {"default_git_account: gone\ngit_accounts:\n    gitea:\n        url: https://g\n", "",
       "Git account 'gone' not found. View configured accounts with 'ostrel git accounts'"},
      {"default_git_account: gone\n", "", kNoAccount},
      {"", "", kNoAccount},
  };
  for (const auto& c : cases) {
    accounts(c.yaml);
    for (const char* n : {"GITEA", "A", "B", "WORK", "GONE"}) app.env.Set(std::string("OSTREL_GIT_") + n + "_TOKEN", "t");
    auto client = getGitClientForAccount(app, c.flag);
    std::string got = client ? client->AccountName : client.error().message();
    EXPECT_EQ(got, c.want) << c.yaml << " --account " << c.flag;
  }
}

TEST_F(GitClientsTest, TokenFromTheEnvironmentThenTheKeyringThenTheFile) {
  accounts("git_accounts:\n    work:\n        type: github\n        url: https://api.github.com\n        token: from-file\n");
  auto token = [&] {
    auto c = getGitClientForAccount(app, "work");
    return c ? c->Token : c.error().message();
  };
  EXPECT_EQ(token(), "from-file");
  ASSERT_TRUE(app.Secrets().SetSecret("git:work:token", "from-keyring"));
  EXPECT_EQ(token(), "from-keyring");
  app.env.Set("OSTREL_GIT_WORK_TOKEN", "from-env");
  EXPECT_EQ(token(), "from-env");

  // A keyring that cannot be reached is passed over.
  app.env.Set("OSTREL_GIT_WORK_TOKEN", "");
  keyring->fail_with = "no keyring";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  EXPECT_EQ(token(), "from-file");

  // Without a token anywhere: configuring again cannot help while the keyring is down; the variable can.
  accounts("git_accounts:\n    work:\n        url: https://g\n");
  EXPECT_EQ(token(), "token for Git account 'work' not found: no keyring: set OSTREL_GIT_WORK_TOKEN instead");
  // With the keyring up, the line that configures the account again as it is.
  keyring->fail_with.clear();
  ASSERT_TRUE(app.Secrets().DeleteSecret("git:work:token"));
  EXPECT_EQ(token(), "token for Git account 'work' not found. Reconfigure using 'ostrel git configure --name work "
                     "--url https://g --token -'");
  accounts("git_accounts:\n    work:\n        type: GitHub\n        url: https://ghe.example/api/v3\n"
           "        username: o'brien\n");
  EXPECT_EQ(token(), "token for Git account 'work' not found. Reconfigure using 'ostrel git configure --name work "
                     "--url https://ghe.example/api/v3 --type github --user 'o'\\''brien' --token -'");
  // A type configure would refuse is left for configure to derive, as the client does.
  accounts("git_accounts:\n    work:\n        type: gogs\n        url: https://g\n");
  EXPECT_EQ(token(), "token for Git account 'work' not found. Reconfigure using 'ostrel git configure --name work "
                     "--url https://g --token -'");
}

TEST_F(GitClientsTest, TheClientCarriesTheAccountsURLAndType) {
  accounts("git_accounts:\n    gh:\n        type: github\n        url: \"\"\n    fj:\n        type: forgejo\n"
           "        url: https://code.example.org/\n");
  app.env.Set("OSTREL_GIT_GH_TOKEN", "t1");
  app.env.Set("OSTREL_GIT_FJ_TOKEN", "t2");
  auto gh = getGitClientForAccount(app, "gh");
  ASSERT_TRUE(gh) << gh.error().message();
  EXPECT_EQ(gh->BaseURL, "https://api.github.com");
  EXPECT_EQ(gh->ProviderType, "github");
  auto fj = getGitClientForAccount(app, "fj");
  ASSERT_TRUE(fj) << fj.error().message();
  EXPECT_EQ(fj->BaseURL, "https://code.example.org");
  EXPECT_EQ(fj->ProviderType, "forgejo");
}

TEST_F(GitClientsTest, AllAccountsFailsAsAWholeAndIgnoresTheAccountFlag) {
  accounts("git_accounts:\n    work10:\n        url: https://a\n    work2:\n        url: https://b\n"
           "    gitea:\n        url: https://c\n");
  app.env.Set("OSTREL_GIT_WORK10_TOKEN", "t");
  app.env.Set("OSTREL_GIT_WORK2_TOKEN", "t");
  app.env.Set("OSTREL_GIT_GITEA_TOKEN", "t");
  auto all = getSelectedGitClients(app, "no-such-account", true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"gitea", "work2", "work10"}));

  auto one = getSelectedGitClients(app, "work2", false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(names(*one), std::vector<std::string>{"work2"});

  app.env.Set("OSTREL_GIT_WORK2_TOKEN", "");
  auto failed = getSelectedGitClients(app, "", true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("token for Git account 'work2' not found."));

  accounts("");
  auto none = getSelectedGitClients(app, "", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoAccount);
}

// GitLab's groups nest: the last piece is the project, all before it the owner.
TEST(ParseNestedRepoArg, TakesEveryGroupAsTheOwner) {
  struct Case {
    std::string arg;
    std::string owner, name;  // owner empty: refused, name then holds the text the message shows
  } cases[] = {
      {"group/name", "group", "name"},
      {"group/sub/deeper/name.git", "group/sub/deeper", "name"},
      {"https://gitlab.example.com/group/sub/name.git", "group/sub", "name"},
      {"https://gitlab.example.com/group/sub/name/-/tree/main", "group/sub", "name"},
      {"name", "", "name"},
      {"https://gitlab.example.com/name", "", "gitlab.example.com/name"},
      {"group//name", "", "group//name"},
      {"group/../name", "", "group/../name"},
      {"group/sub/.", "", "group/sub/."},
      {"/name", "", "/name"},
  };
  for (const auto& c : cases) {
    auto r = parseNestedRepoArg(c.arg);
    if (c.owner.empty()) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().message(), "invalid repository format '" + c.name +
                                         "'. Please specify 'owner/repo' or 'group/subgroup/repo' (e.g. "
                                         "'Docker/authentik')");
    } else {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().message();
      EXPECT_EQ(r->first, c.owner) << c.arg;
      EXPECT_EQ(r->second, c.name) << c.arg;
    }
  }
}

TEST(ParseRepoArg, SplitsOwnerAndNameAndRefusesTheRest) {
  struct Case {
    std::string arg;
    std::string owner, name;  // owner empty: refused, name then holds the text the message shows
  } cases[] = {
      {"Docker/authentik", "Docker", "authentik"},
      {"  Docker/authentik \t", "Docker", "authentik"},
      {"Docker/authentik.git", "Docker", "authentik"},
      {"https://git.example.com/Docker/authentik.git", "Docker", "authentik"},
      {"http://git.example.com/Docker/authentik", "Docker", "authentik"},
      {"https://git.example.com/Docker/authentik/", "Docker", "authentik"},
      // A third piece is refused, not dropped: "a/b/c" is no repository b/c.
      {"a/b/c", "", "a/b/c"},
      {"Docker/authentik/extra", "", "Docker/authentik/extra"},
      {"git.example.com/Docker/authentik", "", "git.example.com/Docker/authentik"},
      {"https://git.example.com/Docker/authentik/settings/hooks", "", "git.example.com/Docker/authentik/settings/hooks"},
      {"https://git.example.com/Docker", "", "git.example.com/Docker"},
      {"Docker//authentik", "", "Docker//authentik"},
      {"a/b.git.git", "a", "b.git"},
      {"authentik", "", "authentik"},
      {"/authentik", "", "/authentik"},
      {"Docker/", "", "Docker/"},
      {"Docker/.git", "", "Docker/.git"},
      {"https://word", "", "word"},
      {"../admin", "", "../admin"},
      {"a/..", "", "a/.."},
      {"./x", "", "./x"},
      {"x/.", "", "x/."},
  };
  for (const auto& c : cases) {
    auto r = parseRepoArg(c.arg);
    if (c.owner.empty()) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().message(),
                "invalid repository format '" + c.name + "'. Please specify 'owner/repo' (e.g. 'Docker/authentik')");
    } else {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().message();
      EXPECT_EQ(r->first, c.owner) << c.arg;
      EXPECT_EQ(r->second, c.name) << c.arg;
    }
  }
}

TEST_F(GitClientsTest, ConfirmActionTakesYesInTwoLanguagesAndNothingElse) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {
      {"y\n", true},   {"Y\n", true},    {"yes\n", true}, {"YES\n", true}, {"  Yes \r\n", true},
      {"j\n", true},   {"ja\n", true},   {"JA\n", true},  {"n\n", false},  {"no\n", false},
      {"yess\n", false}, {"ok\n", false}, {"\n", false},
  };
  for (bool terminal : {false, true}) {
    app.input_is_terminal = terminal;
    for (const auto& c : cases) {
      std::istringstream in(c.input);
      std::ostringstream out;
      app.io = cli::IO{&in, &out, &out};
      auto answer = confirmAction(app, "Delete all 3?");
      ASSERT_TRUE(answer) << c.input;
      EXPECT_EQ(*answer, c.yes) << c.input;
      // What comes next starts a line of its own also when the answer did not show.
      EXPECT_EQ(out.str(), terminal ? "Delete all 3? [y/N]: " : "Delete all 3? [y/N]: \n");
    }
  }
}

TEST_F(GitClientsTest, InputThatEndsBeforeAnAnswerIsNoAnswer) {
  std::istringstream closed;
  closed.setstate(std::ios::badbit);
  std::istringstream empty(""), partial("y");
  for (std::istream* in : {static_cast<std::istream*>(&closed), static_cast<std::istream*>(&empty),
                           static_cast<std::istream*>(&partial), static_cast<std::istream*>(nullptr)}) {
    std::ostringstream out;
    app.io = cli::IO{in, &out, &out};
    auto answer = confirmUnlessYes(app, false, "Go?");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "no answer to the question: standard input ended; pass --yes to go on without asking");
    EXPECT_EQ(out.str(), "Go? [y/N]: \n");
  }
  std::ostringstream out;
  app.io = cli::IO{nullptr, &out, &out};
  EXPECT_EQ(confirmUnlessYes(app, true, "Go?"), true);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace ostrel::cmd
