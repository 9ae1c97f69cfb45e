/*
 * Runs `ostrel status` against a fake server, a fake keyring and a settings file, and checks the
 * exit code, the table, the JSON records, the warnings on standard error and the requests that
 * reached the fake. The fixture's constructor seeds the fake first and then writes settings and
 * credentials that match it, so a plain run finds nothing wrong. A test then changes one side,
 * through seedAll(), configure(), the environment, the keyring or the file, and looks at what the
 * command reports. Such changes last until something sets the value again, so loops whose cases
 * make them set up the state anew in each round.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/forge_app_test.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The fake's Komodo (key Kq7x-9Zk3-key, secret Sx4w-8Jp2-secret, in the keyring) and its Gitea, GitHub and GitLab
// accounts gitea, gitea2, github and gitlab (tokens from variables), all in a settings file of mode 0600.
class StatusTest : public ForgeAppTest {
 protected:
  StatusTest() {
    seedAll();
    configure();
  }

  // `komodo`, `gitea`, `github` and `gitlab` are merged into the dialects' parts; `octo` into GitHub's user.
  void seedAll(const json& komodo = json::object(), const json& gitea = json::object(),
               const json& github = json::object(), const json& octo = json::object(),
               const json& gitlab = json::object()) {
    auto object = [](const json& j) { return j.is_object() ? j : json::object(); };  // `{}` arrives as null
    json s = testing::KomodoSeed({}, "Kq7x-9Zk3-key", "Sx4w-8Jp2-secret");
    // update() throws when given anything but an object, hence object() around each part. It
    // replaces whole values by key: {{"api_secret", "rotated"}} swaps that one entry and leaves
    // the rest of the Komodo part as seeded, so the keyring's secret no longer matches.
    s["komodo"].update(object(komodo));
    s.update(testing::GitSeed("gitea", {{"ops", "t-gitea", {"Docker"}}, {"ops2", "t-gitea2", {"Docker"}}}, {},
                              object(gitea)));
    // Kept apart from `s` for one more step: `octo` changes the account's user inside the part,
    // not the part itself, and has to be merged before the whole goes into `s`.
    json gh = testing::GitSeed("github", {{"octo", "t-github", {}}}, {}, object(github));
    gh["github"]["users"][0].update(object(octo));
    s.update(gh);
    s.update(testing::GitSeed("gitlab", {{"gl", "t-gitlab", {}}}, {}, object(gitlab)));
    // The reset follows the seeding so that the request counts and the log start empty, and a test
    // can compare totals without subtracting earlier requests.
    fake.Seed(s);
    fake.Reset();
  }
  // `elsewhere` gives single accounts, by name, another URL than the fake's, and a non-empty
  // `komodo` does the same for Komodo. Each call also writes both keyring entries again, which
  // brings back a key that an earlier case erased.
  void configure(const std::vector<std::string>& names = {"gitea", "gitea2", "github", "gitlab"},
                 const std::map<std::string, std::string>& elsewhere = {}, const std::string& komodo = "") {
    accounts(names, elsewhere);
    // The new text is put together before WriteFile() runs, so file() still returns what
    // accounts() left there; that call has to come first, since the result is dereferenced
    // unchecked. The Komodo line goes in front as a top-level key of the same YAML mapping.
    testing::WriteFile(path(), "komodo_url: " + (komodo.empty() ? fake.URL() : komodo) + "\n" + *file());
    keyring->items[{"ostrel", "komodo:key"}] = secret::Encode("Kq7x-9Zk3-key");
    keyring->items[{"ostrel", "komodo:secret"}] = secret::Encode("Sx4w-8Jp2-secret");
  }
  // The records of `ostrel status -o json` with `args`, by check ("komodo") or account name.
  std::map<std::string, json> records(std::vector<std::string> args, int* code = nullptr) {
    // Callers pass what stands between the command and the output flag: {"git"} becomes `status
    // git -o json`, and an empty list asks for the whole run.
    args.insert(args.begin(), "status");
    args.insert(args.end(), {"-o", "json"});
    Outcome r = run(args);
    if (code != nullptr) *code = r.code;
    std::map<std::string, json> out;
    // Parsing with exceptions off turns broken output into a discarded value, which is no array.
    // The test then fails with both streams printed and gets an empty map, instead of ending in a
    // parse exception that shows neither.
    json all = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(all.is_array()) << r.out << r.err;
    if (!all.is_array()) return out;
    for (const auto& rec : all) {
      // Accounts share the check name git_account, so they are keyed by account name. The record
      // that stands for "no account configured" has a null account and stays under git_account.
      // The map sorts its keys, so a test that cares about the order of the records has to parse
      // the output itself.
      out[rec["check"] == "git_account" && rec["account"].is_string() ? rec["account"].get<std::string>()
                                                                        : rec["check"].get<std::string>()] = rec;
    }
    return out;
  }
  // Port 1 on the loopback address, where the tests count on nothing listening: the connection
  // fails without leaving the machine, and the cases expect "could not be reached".
  static std::string closedPort() { return "http://127.0.0.1:1"; }
};

TEST_F(StatusTest, EverythingWorkingIsOneTablePerPartAndExitZero) {
  // Each answer is held back long enough for the other requests to start; without the delay early
  // ones could finish first and the count of ten in flight below would depend on timing.
  fake.SetLatency(std::chrono::milliseconds(100));
  Outcome r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string u = fake.URL();
  // "/api/v4" adds 7 characters and the heading "URL" takes up 3 of the column. With a server URL
  // of 21 characters the column is 28 wide and the heading is followed by 25 spaces of padding;
  // rows without the suffix get the 7 of `gap`.
  std::string pad(u.size() + 7 - 3, ' ');  // the URL column is as wide as GitLab's, which ends in /api/v4
  std::string gap(7, ' ');
  // The whole output is compared, so a changed width, heading or order shows up here. The Komodo
  // headings are padded to the length of the server URL, which must be at least the 12 characters
  // of "WEBHOOK BASE", or the unsigned subtraction would wrap. The seven checks are the settings
  // file, the keyring, Komodo and four accounts.
  EXPECT_EQ(r.out,
            "CHECK           STATUS   DETAIL\n"
            "-----           ------   ------\n"
            "settings file   ok       " + path() + " (mode 0600)\n"
            "keyring         ok       reachable\n"
            "\n"
            "KOMODO" + std::string(u.size() - 6, ' ') + "   STATUS   KEY       SECRET    USER           VERSION   "
            "WEBHOOK BASE" + std::string(u.size() - 12, ' ') + "   DETAIL\n"
            "------" + std::string(u.size() - 6, ' ') + "   ------   ---       ------    ----           -------   "
            "------------" + std::string(u.size() - 12, ' ') + "   ------\n" +
            u + "   ok       keyring   keyring   komodo-admin   1.17.5    " + u + "   -\n"
            "\n"
            "ACCOUNT           STATUS   TYPE     URL" + pad + "   TOKEN      USER   VERSION   DETAIL\n"
            "-------           ------   ----     ---" + pad + "   -----      ----   -------   ------\n"
            "gitea (default)   ok       gitea    " + u + gap + "   variable   ops    1.22.3    -\n"
            "gitea2            ok       gitea    " + u + gap + "   variable   ops2   1.22.3    -\n"
            "github            ok       github   " + u + gap + "   variable   octo   -         scopes admin:gpg_key, "
            "admin:org, admin:org_hook, admin:public_key, admin:repo_hook, delete_repo, gist, notifications, repo, "
            "user, workflow; 4999 of 5000 requests left\n"
            "gitlab            ok       gitlab   " + u + "/api/v4   variable   gl     17.5.1    -\n"
            "\n"
            "✅ All 7 checks passed.\n");

  // One request per check, all in flight together.
  auto counters = fake.GetCounters();
  // Four requests for the user, three for a version (two Gitea accounts and GitLab, as GitHub's
  // row has none) and Komodo's GetUser and GetCoreInfo make nine; the tenth is held by the total
  // alone. A new request in any check changes both numbers.
  EXPECT_EQ(counters.requests, 10);
  EXPECT_EQ(counters.max_in_flight, 10);
  EXPECT_EQ(counters.Route("GET user").requests, 4);
  EXPECT_EQ(counters.Route("GET version").requests, 3);
  auto log = fake.Log();
  std::vector<std::string> gitlab;
  for (const auto& req : log) {
    if (req.path.starts_with("/api/v4/")) gitlab.push_back(req.method + " " + req.path + " " + req.Header("PRIVATE-TOKEN"));
  }
  // Requests in flight together reach the log in no fixed order, so the lines are sorted before
  // the comparison.
  std::sort(gitlab.begin(), gitlab.end());
  EXPECT_EQ(gitlab, (std::vector<std::string>{"GET /api/v4/user t-gitlab", "GET /api/v4/version t-gitlab"}));
  EXPECT_EQ(counters.Route("auth GetUser").requests, 1);
  EXPECT_EQ(counters.Route("read GetCoreInfo").requests, 1);
  // The two entries are the Komodo key and secret that configure() put there.
  EXPECT_TRUE(keyring->items.size() == 2) << "nothing written to the keyring";

  r = run({"status", "--no-header"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("STATUS")));
  EXPECT_THAT(r.out, HasSubstr("gitea2            ok"));
}

TEST_F(StatusTest, EachProblemIsOneRowWithItsReasonAndTheRunEndsWithOne) {
  // In the cases below `failed` goes with credentials that are absent, refused or impossible to
  // check, and `warning` with credentials that work while something beside them cannot be read or
  // falls short. Both make the run exit with 1. `arrange` runs after the state has been restored,
  // so it holds just the one change.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string check;   // the record with the problem
    std::string status;  // its status
    std::string detail;  // found in its detail
  };
  const std::vector<Case> cases = {
      {"a Git account's token refused", [this] { app.env.Set("OSTREL_GIT_GITEA2_TOKEN", "expired"); },
       "gitea2", "failed", "the server refused the token (401): check it and run configure again"},
      {"a GitLab token refused", [this] { app.env.Set("OSTREL_GIT_GITLAB_TOKEN", "expired"); }, "gitlab", "failed",
       "the server refused the token (401): check it and run configure again"},
      {"GitLab's user in another dialect's shape",
       [this] {
         // The overrides go by position: Komodo, Gitea, GitHub, GitHub's user, GitLab. The four
         // empty ones keep their seeds. The answer has `login` where GitLab's user has `username`,
         // so a success status alone must not count as a valid token.
         seedAll({}, {}, {}, {}, {{"faults", {testing::GitFault("GET user", "", {{"json", {{"id", 5}, {"login", "gl"}}}})}}});
       },
       "gitlab", "failed", "the token could not be checked: the answer names no user"},
      {"GitLab's version refused",
       [this] {
         seedAll({}, {}, {}, {},
                 {{"faults", {testing::GitFault("GET version", "", {{"status", 403},
                                                                    {"json", {{"message", "403 Forbidden"}}}})}}});
       },
       "gitlab", "warning", "the server's version could not be read: status 403 Forbidden"},
      {"a Git server down", [this] { configure({"gitea", "gitea2", "github", "gitlab"}, {{"gitea2", closedPort()}}); },
       "gitea2", "failed", "the token could not be checked: http://127.0.0.1:1 could not be reached ("},
      {"GitHub answering /user with 500",
       [this] {
         seedAll({}, {}, {{"faults", {testing::GitFault("GET user", "", {{"status", 500}, {"body", "boom"}})}}});
       },
       "github", "failed", "the token could not be checked: the server answered with status 500"},
      {"GitHub scopes without admin:repo_hook",
       [this] { seedAll({}, {}, {}, {{"scopes", {"repo", "read:org"}}}); }, "github", "warning",
       "missing scope admin:repo_hook: git webhook delete, git webhook prune and kmd webhooks need it; scopes repo, "
       "read:org"},
      {"a classic GitHub token without scopes", [this] { seedAll({}, {}, {}, {{"scopes", json::array()}}); },
       "github", "warning",
       "missing scope repo: git list repos, git pr-autodel and git init-repo need it for private repositories; "
       "missing scope admin:repo_hook"},
      {"GitHub's rate limit used up",
       [this] { seedAll({}, {}, {}, {{"rate_limit", {{"limit", 5000}, {"remaining", 0}}}}); }, "github",
       "warning", "rate limit used up: no requests left until it resets"},
      {"Gitea's version refused",
       [this] {
         // Both Gitea accounts use the same fake, so the fault would hit gitea2 as well and give
         // two rows with a problem. Configuring just one Gitea account keeps the loop's rule that
         // the other rows are ok.
         seedAll({}, {{"faults", {testing::GitFault("GET version", "", {{"status", 404}, {"body", "not found"}})}}});
         configure({"gitea", "github"});
       },
       "gitea", "warning", "the server's version could not be read: status 404 Not Found"},
      {"Komodo's key refused", [this] { seedAll({{"api_secret", "rotated"}}); }, "komodo", "failed",
       "Komodo refused the key and secret (401): check them and run configure again"},
      {"Komodo down", [this] { configure({"gitea", "gitea2", "github", "gitlab"}, {}, closedPort()); }, "komodo",
       "failed", "the key and secret could not be checked: http://127.0.0.1:1 could not be reached ("},
      {"Komodo's user refused", [this] { seedAll({{"user_response", {{"status", 403}, {"body", "no"}}}}); },
       "komodo", "warning", "the key's user could not be read: komodo api error (status 403 Forbidden): no"},
      {"Komodo's webhook base refused",
       [this] { seedAll({{"core_info_response", {{"status", 500}, {"body", "down"}}}}); }, "komodo",
       "warning", "the webhook base could not be read: komodo api error (status 500 Internal Server Error): down"},
      {"a Komodo key nowhere", [this] { keyring->items.erase({"ostrel", "komodo:key"}); }, "komodo",
       "failed", "no key: set OSTREL_KOMODO_KEY or run 'ostrel kmd configure'"},
      {"a token nowhere", [this] { app.env.Unset("OSTREL_GIT_GITEA_TOKEN"); }, "gitea", "failed",
       "no token: set OSTREL_GIT_GITEA_TOKEN or run 'ostrel git configure --name gitea'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds, settings, token variables and keyring entries are put back before each case;
    // otherwise the expired token of the first case would still be a problem in the second.
    seedAll();
    configure();
    c.arrange();
    int code = -1;
    auto recs = records({}, &code);
    EXPECT_EQ(code, 1);
    // Stops the test when the record is absent: the map lookup below would create a null record,
    // and get<std::string>() throws on null.
    ASSERT_TRUE(recs.contains(c.check));
    EXPECT_EQ(recs[c.check]["status"], c.status);
    EXPECT_THAT(recs[c.check]["detail"].get<std::string>(), HasSubstr(c.detail));
    for (const auto& [name, rec] : recs) {
      if (name != c.check) {
        EXPECT_EQ(rec["status"], "ok") << name << ": " << rec["detail"];
      }
    }
    // The table says the same, and a warning line names the problem.
    Outcome r = run({"status"});
    // The total is left open because it depends on the case: usually 7, but 5 where just gitea and
    // github are configured.
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr("❌ 1 of "));
    EXPECT_THAT(r.err, HasSubstr("⚠️  Warning: "));
    // The first 40 characters are enough to tell which problem is meant; the full text has already
    // been checked in the JSON record. substr() would also take a shorter detail as it is.
    EXPECT_THAT(r.err, HasSubstr(c.detail.substr(0, 40)));
  }
}

TEST_F(StatusTest, JSONHasOneRecordPerCheck) {
  // Null differs from an empty list. With null the GitHub token counts as fine-grained and the
  // check is ok; with an empty list it is a classic token that lacks its scopes, which is a
  // warning in the table of problems above.
  seedAll({}, {}, {}, {{"scopes", nullptr}, {"rate_limit", nullptr}});
  int code = -1;
  auto recs = records({}, &code);
  EXPECT_EQ(code, 0);
  // Records are compared whole below, so an added, dropped or renamed field fails the test. Values
  // that are not known must be present as null, and a row without remarks has an empty detail here
  // where the table prints "-".
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs["settings_file"],
            json({{"check", "settings_file"}, {"status", "ok"}, {"detail", path() + " (mode 0600)"}, {"path", path()},
                  {"mode", "0600"}}));
  EXPECT_EQ(recs["keyring"], json({{"check", "keyring"}, {"status", "ok"}, {"detail", "reachable"}}));
  EXPECT_EQ(recs["komodo"], json({{"check", "komodo"},
                                  {"status", "ok"},
                                  {"detail", ""},
                                  {"api_url", fake.URL()},
                                  {"key_source", "keyring"},
                                  {"secret_source", "keyring"},
                                  {"user", "komodo-admin"},
                                  {"version", "1.17.5"},
                                  {"webhook_base", fake.URL()}}));
  EXPECT_EQ(recs["gitea"]["default"], true);
  EXPECT_EQ(recs["gitea"]["version"], "1.22.3");
  EXPECT_EQ(recs["gitea"]["token_variable"], "OSTREL_GIT_GITEA_TOKEN");
  // A fine-grained token: no scopes header, so none to judge.
  EXPECT_EQ(recs["github"], json({{"check", "git_account"},
                                  {"status", "ok"},
                                  {"detail", "fine-grained token: GitHub does not list its permissions"},
                                  {"account", "github"},
                                  {"default", false},
                                  {"type", "github"},
                                  {"api_url", fake.URL()},
                                  {"token_source", "variable"},
                                  {"token_variable", "OSTREL_GIT_GITHUB_TOKEN"},
                                  {"user", "octo"},
                                  {"version", nullptr},
                                  {"scopes", nullptr},
                                  {"fine_grained", true},
                                  {"missing_scopes", json::array()},
                                  {"rate_limit_remaining", nullptr},
                                  {"rate_limit", nullptr}}));

  // GitLab names neither scopes nor a rate limit in its answer to /user; its version comes from /version.
  EXPECT_EQ(recs["gitlab"], json({{"check", "git_account"},
                                  {"status", "ok"},
                                  {"detail", ""},
                                  {"account", "gitlab"},
                                  {"default", false},
                                  {"type", "gitlab"},
                                  {"api_url", fake.URL() + "/api/v4"},
                                  {"token_source", "variable"},
                                  {"token_variable", "OSTREL_GIT_GITLAB_TOKEN"},
                                  {"user", "gl"},
                                  {"version", "17.5.1"},
                                  {"scopes", nullptr},
                                  {"fine_grained", false},
                                  {"missing_scopes", json::array()},
                                  {"rate_limit_remaining", nullptr},
                                  {"rate_limit", nullptr}}));

  // nlohmann reads a braced list as an object only if each element is itself a pair starting with
  // a string. The two plain scope names therefore form an array, while the outer list with its one
  // pair is an object.
  seedAll({}, {}, {}, {{"scopes", {"repo", "admin:repo_hook"}}});
  recs = records({});
  EXPECT_EQ(recs["github"]["scopes"], json({"repo", "admin:repo_hook"}));
  EXPECT_EQ(recs["github"]["detail"], "scopes repo, admin:repo_hook; 4999 of 5000 requests left");
  EXPECT_EQ(recs["github"]["rate_limit_remaining"], 4999);
  EXPECT_EQ(recs["github"]["rate_limit"], 5000);
}

// A Git account's api_url is where its checks go: under a server root with the dialect's API path, and the public
// service's address for an account without a URL.
TEST_F(StatusTest, TheAPIURLIsWhereTheChecksGo) {
  struct Case {
    std::string type, url;
    std::string token;  // empty: none, so nothing is sent (the public services are out of the tests' reach)
    json api_url;
    std::string user_path;  // the request the check sent
  };
  // The first and third rows end in a slash, and the third already has the API path: neither the
  // slash nor the path may appear twice in the result. GitHub's server root gets no path at all.
  const std::vector<Case> cases = {
      {"gitea", fake.URL() + "/", "t-gitea", fake.URL() + "/api/v1", "/api/v1/user"},
      {"gitlab", fake.URL(), "t-gitlab", fake.URL() + "/api/v4", "/api/v4/user"},
      {"gitlab", fake.URL() + "/api/v4/", "t-gitlab", fake.URL() + "/api/v4", "/api/v4/user"},
      {"github", fake.URL(), "t-github", fake.URL(), "/user"},
      {"github", "", "", "https://api.github.com", ""},
      {"gitlab", "", "", "https://gitlab.com/api/v4", ""},
      {"gitea", "", "", nullptr, ""},  // no address at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.url);
    // The file is written anew with a single account, so the accounts from the fixture are gone
    // from the run. The URL is quoted because an empty value without quotes would be null in YAML,
    // not an empty string.
    testing::WriteFile(path(), "default_git_account: acct\ngit_accounts:\n    acct:\n        type: " + c.type +
                                   "\n        url: \"" + c.url + "\"\n");
    // The variable survives from the case before, so it has to be removed here; a token left over
    // would send the check to a public service.
    if (c.token.empty()) {
      app.env.Unset("OSTREL_GIT_ACCT_TOKEN");
    } else {
      app.env.Set("OSTREL_GIT_ACCT_TOKEN", c.token);
    }
    fake.Reset();
    auto recs = records({"git"});
    EXPECT_EQ(recs["acct"]["api_url"], c.api_url);
    EXPECT_EQ(recs["acct"]["status"], c.token.empty() ? "failed" : "ok") << recs["acct"]["detail"];
    std::vector<std::string> users;
    for (const auto& req : fake.Log()) {
      // Requests for a version are left out. The comparison below then holds the path and the
      // number of requests: one, or none without a token.
      if (req.path.ends_with("/user")) users.push_back(req.path);
    }
    EXPECT_EQ(users, c.user_path.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.user_path});
  }
}

TEST_F(StatusTest, TheTokenSourceIsNamed) {
  // Each account gets its token from a different place: gitea from the keyring, gitea2 from the
  // settings file, github still from its variable. The variables of the first two are removed so
  // that they cannot supply the token.
  app.env.Unset("OSTREL_GIT_GITEA_TOKEN");
  keyring->items[{"ostrel", "git:gitea:token"}] = secret::Encode("t-gitea");
  app.env.Unset("OSTREL_GIT_GITEA2_TOKEN");
  std::string yaml = *file();
  std::string gitea2 = "    gitea2:\n        type: gitea\n        url: " + fake.URL() + "\n";
  // If the layout of the file changed, find() would return npos, and adding the length to it would
  // wrap round to a position inside the text or past its end. The assertion stops before the
  // insertion. The new line has the indentation of `url` and so belongs to gitea2.
  ASSERT_NE(yaml.find(gitea2), std::string::npos) << yaml;
  yaml.insert(yaml.find(gitea2) + gitea2.size(), "        token: t-gitea2\n");
  testing::WriteFile(path(), yaml);
  // The keyring still holds the same secret, so the source reported below shows that the variable
  // is preferred over it.
  app.env.Set("OSTREL_KOMODO_SECRET", "Sx4w-8Jp2-secret");
  auto recs = records({});
  EXPECT_EQ(recs["gitea"]["token_source"], "keyring");
  EXPECT_EQ(recs["gitea2"]["token_source"], "settings file");
  EXPECT_EQ(recs["github"]["token_source"], "variable");
  EXPECT_EQ(recs["komodo"]["key_source"], "keyring");
  EXPECT_EQ(recs["komodo"]["secret_source"], "variable");
  for (const auto& [name, rec] : recs) EXPECT_EQ(rec["status"], "ok") << name << ": " << rec["detail"];
  Outcome r = run({"status"});
  // "settings file" is now the widest entry, at 13 characters, so "keyring" is followed by 6
  // spaces of padding and the 3 between columns.
  EXPECT_THAT(r.out, HasSubstr("gitea (default)   ok       gitea    " + fake.URL() + "          keyring         ops    "));
  EXPECT_THAT(r.out, HasSubstr("gitea2            ok       gitea    " + fake.URL() + "          settings file   ops2   "));
  EXPECT_THAT(r.out, HasSubstr("   ok       keyring   variable   komodo-admin   "));
}

TEST_F(StatusTest, SettingsFileMissingOrTooOpen) {
  // Without a file Komodo shows neither key nor secret, although the keyring still holds both.
  // Parts that are not configured are not counted either: the result is 1 of 2, from the settings
  // file and the keyring.
  std::filesystem::remove(path());
  Outcome r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "CHECK           STATUS    DETAIL\n"
            "-----           ------    ------\n"
            "settings file   warning   " + path() + " not found: run 'ostrel kmd configure' or 'ostrel git configure'\n"
            "keyring         ok        reachable\n"
            "\n"
            "KOMODO   STATUS           KEY    SECRET   USER   VERSION   WEBHOOK BASE   DETAIL\n"
            "------   ------           ---    ------   ----   -------   ------------   ------\n"
            "-        not configured   none   none     -      -         -              run 'ostrel kmd configure'\n"
            "\n"
            "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token <token>'\n"
            "\n"
            "❌ 1 of 2 checks found a problem.\n");
  EXPECT_EQ(r.err, "⚠️  Warning: settings file: " + path() +
                       " not found: run 'ostrel kmd configure' or 'ostrel git configure'\n");
  EXPECT_EQ(fake.GetCounters().requests, 0);
  EXPECT_FALSE(std::filesystem::exists(path())) << "status writes no settings file";
  auto none = records({});
  EXPECT_EQ(none["komodo"]["status"], "not configured");
  EXPECT_EQ(none["komodo"]["api_url"], nullptr);
  EXPECT_EQ(none["git_account"]["status"], "not configured");
  EXPECT_EQ(none["git_account"]["account"], nullptr);
  // Asked with contains() because indexing a mutable JSON object with an absent key adds that key
  // as null, which would look just like a field that is present and null.
  EXPECT_TRUE(none["git_account"].contains("token_source"));

  configure();
  // Read permission for group and others, for the group alone and for others alone: each is enough
  // for the warning. The settings are used all the same, as gitea's ok shows.
  for (int mode : {0644, 0640, 0604}) {
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    int code = -1;
    auto recs = records({}, &code);
    EXPECT_EQ(code, 1);
    char m[8];
    // Four octal digits with leading zeros, as the command prints them: 0640 becomes "0640", which
    // fits the buffer with its terminating zero.
    std::snprintf(m, sizeof m, "%04o", mode);
    EXPECT_EQ(recs["settings_file"]["status"], "warning");
    EXPECT_EQ(recs["settings_file"]["mode"], m);
    EXPECT_EQ(recs["settings_file"]["detail"], path() + " has mode " + m +
                                                   ", 0600 expected: others may read it; run chmod 600 " + path());
    EXPECT_EQ(recs["gitea"]["status"], "ok");
  }
  // Stricter than 0600 is fine, so the check is not a plain comparison with that mode.
  ASSERT_EQ(::chmod(path().c_str(), 0400), 0);
  EXPECT_EQ(records({})["settings_file"]["status"], "ok");

  // An ordinary owner cannot open a file of mode 0400 for writing, so the permission comes back
  // before the next text is written.
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  // The list is never closed, so the YAML cannot be parsed. What is configured is then unknown:
  // the output has no Komodo table and no request is sent.
  testing::WriteFile(path(), "git_accounts: [unclosed\n");
  fake.Reset();
  r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("settings file   failed   cannot read settings file " + path() + ": "));
  EXPECT_THAT(r.out, Not(HasSubstr("KOMODO")));
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

TEST_F(StatusTest, AnUnreachableKeyringIsAProblemAndVariablesStillServe) {
  // Komodo's key and secret are in the keyring alone, so both are missing and each is named with
  // the cause. The Git tokens come from variables, so those accounts still pass.
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  int code = -1;
  auto recs = records({}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(recs["keyring"]["status"], "failed");
  EXPECT_EQ(recs["keyring"]["detail"], "unreachable: system keyring unavailable (no D-Bus session bus)");
  EXPECT_EQ(recs["komodo"]["status"], "failed");
  EXPECT_EQ(recs["komodo"]["detail"],
            "no key: system keyring unavailable (no D-Bus session bus): set OSTREL_KOMODO_KEY instead; no secret: "
            "system keyring unavailable (no D-Bus session bus): set OSTREL_KOMODO_SECRET instead");
  for (const char* name : {"gitea", "gitea2", "github", "gitlab"}) EXPECT_EQ(recs[name]["status"], "ok") << name;
  EXPECT_EQ(fake.GetCounters().Route("auth GetUser").requests, 0) << "no request without credentials";
}

TEST_F(StatusTest, OnePartOrOneAccount) {
  // The output is parsed here and not through records(), whose map would lose the order.
  // `--account` without a part also leaves Komodo out, just as `git` does.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> checks;  // the records, in order
    int user_requests;                // GET user
  };
  const std::vector<Case> cases = {
      {{"komodo"}, {"settings_file", "keyring", "komodo"}, 0},
      {{"git"}, {"settings_file", "keyring", "gitea", "gitea2", "github", "gitlab"}, 4},
      {{"--account", "gitea2"}, {"settings_file", "keyring", "gitea2"}, 1},
      {{"git", "-A", "github"}, {"settings_file", "keyring", "github"}, 1},
      {{"--account", "gitlab"}, {"settings_file", "keyring", "gitlab"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.Reset();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "status");
    args.insert(args.end(), {"-o", "json"});
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> got;
    for (const auto& rec : json::parse(r.out)) {
      got.push_back(rec["check"] == "git_account" ? rec["account"].get<std::string>() : rec["check"].get<std::string>());
    }
    EXPECT_EQ(got, c.checks);
    EXPECT_EQ(fake.GetCounters().Route("GET user").requests, c.user_requests);
  }

  // A part asked for by name that is not configured is a problem; in a whole run it is not.
  configure({"gitea"});
  // Replaces the file that configure() has just written, now without a Komodo URL; the token
  // variable it set stays in use. The same settings give 0 for the whole run and 1 once Komodo is
  // asked for by name.
  testing::WriteFile(path(), "default_git_account: gitea\ngit_accounts: {gitea: {type: gitea, url: " + fake.URL() + "}}\n");
  EXPECT_EQ(run({"status"}).code, 0);
  Outcome r = run({"status", "komodo"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("   failed   "));
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning: Komodo: not configured: run 'ostrel kmd configure'\n"));
  testing::WriteFile(path(), "komodo_url: " + fake.URL() + "\n");
  EXPECT_EQ(run({"status", "komodo"}).code, 0);
  r = run({"status", "git"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning: Git: no Git account configured: run 'ostrel git configure"));
}

TEST_F(StatusTest, WrongArgumentsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"status", "stacks"}, "Error: unknown part \"stacks\": choose komodo or git\n"},
      {{"status", "git", "komodo"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"status", "komodo", "--account", "gitea"},
       "Error: --account and komodo cannot be used together: --account selects a Git account\n"},
      {{"status", "--account", "nope"},
       "Error: Git account 'nope' not found. View configured accounts with 'ostrel git accounts'\n"},
      {{"status", "-o", "yaml"}, "Error: unknown output format \"yaml\": choose table or json\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    // Compares the beginning only, so further text may follow the error message.
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
  }
  // Nothing resets the counts between the cases, so this one check covers all of them.
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

TEST_F(StatusTest, NoSecretInAnyOutput) {
  // Tokens the servers echo back in their refusals, in every output form.
  const std::vector<std::string> secrets = {"Kq7x-9Zk3-key", "Sx4w-8Jp2-secret", "t-gitea", "t-gitea2", "t-github",
                                            "t-gitlab"};
  std::string echo = "you sent Kq7x-9Zk3-key Sx4w-8Jp2-secret t-gitea t-gitea2 t-github t-gitlab";
  // The second arrangement has each server repeat the credentials in an error text that status
  // quotes. The last two use refused tokens that begin with the real one, so pieces of the real
  // token would also give away the refused one.
  std::vector<std::function<void()>> arrangements = {
      [] {},
      [&] {
        seedAll({{"user_response", {{"status", 500}, {"body", echo}}}},
                {{"faults", {testing::GitFault("GET version", "", {{"status", 500}, {"body", echo}})}}},
                {{"faults", {testing::GitFault("GET user", "", {{"status", 500}, {"body", echo}})}}}, {},
                {{"faults", {testing::GitFault("GET version", "", {{"status", 500}, {"body", echo}})}}});
      },
      [&] { app.env.Set("OSTREL_GIT_GITLAB_TOKEN", "t-gitlab-expired"); },
      [&] { app.env.Set("OSTREL_GIT_GITEA_TOKEN", "t-gitea-expired"); },
  };
  for (std::size_t i = 0; i < arrangements.size(); ++i) {
    seedAll();
    configure();
    arrangements[i]();
    // The first element spells out its type because the type of the list is deduced from it; a
    // bare inner list offers none.
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "-o", "json"}}) {
      Outcome r = run(args);
      for (const auto& s : secrets) {
        // Not even a part: no six bytes of a secret in a row.
        for (std::size_t at = 0; at + 6 <= s.size(); ++at) {
          // An eight-character token gives three pieces. For GitHub's, the first two contain the
          // hyphen and are searched for, while the third is the plain word "github" and is
          // skipped.
          std::string piece = s.substr(at, 6);
          // Plain words and names ("github", "secret", "gitea2") are in the output anyway.
          if (piece.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos) continue;
          EXPECT_EQ((r.out + r.err).find(piece), std::string::npos)
              << "arrangement " << i << " shows " << piece << " of " << s << ":\n" << r.out << r.err;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cmd
