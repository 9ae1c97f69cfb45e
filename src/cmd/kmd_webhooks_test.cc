// kmd webhooks through the command tree against the fake Komodo and each Git dialect of the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/app_test.h"
#include "support/fake_forge.h"

namespace ostrel::cmd {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitHook;
using testing::GitRepo;
using testing::GitSeed;
using testing::KomodoSeed;
using testing::KomodoStack;
using testing::KomodoStackSource;
using testing::KomodoWebhookBase;

constexpr const char* kBase = "https://komodo.example.com";

struct Outcome {
  int code;
  std::string out, err;
};

// The id KomodoStack gives stack number `n`.
std::string stackID(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "66b2f0c4e2a1b3c4d5%06x", n);
  return id;
}

std::string listener(const std::string& stack, const std::string& action, const std::string& base = kBase) {
  return base + "/listener/github/stack/" + stack + "/" + action;
}

// Stack number `n` from `repo` on the fake's host, named without the port that the account's URL has.
json stack(const std::string& name, int n, const std::string& repo) {
  return KomodoStackSource(KomodoStack(name, n), "127.0.0.1", repo);
}

class KmdWebhooksTest : public AppTest, public ::testing::WithParamInterface<std::string> {
 protected:
  KmdWebhooksTest() { app.http_options.timeout = std::chrono::seconds(5); }

  const std::string& dialect() const { return GetParam(); }

  // Komodo with `stacks` and `base`; the dialect's user ops (in the organisation Docker) with `repos`.
  void seed(const std::vector<json>& stacks, const std::vector<json>& repos, json options = json::object(),
            const std::string& base = kBase) {
    json s = KomodoWebhookBase(KomodoSeed(stacks), base);
    s.update(GitSeed(dialect(), {{"ops", "t-ops", {"Docker"}}, {"ops2", "t-ops2", {"Docker"}}}, repos,
                     std::move(options)));
    fake.Seed(s);
    fake.Reset();
    std::string yaml = "komodo_url: " + fake.URL() + "\ndefault_git_account: forge\ngit_accounts:\n" +
                       "    forge:\n        type: " + dialect() + "\n        url: " + fake.URL() + "\n";
    testing::WriteFile(path(), yaml);
    app.env.Set("OSTREL_KOMODO_KEY", "test-key");
    app.env.Set("OSTREL_KOMODO_SECRET", "test-secret");
    app.env.Set("OSTREL_GIT_FORGE_TOKEN", "t-ops");
  }
  // A second account, forge2 (user ops2, also in Docker), on the same server.
  void secondAccount() {
    testing::WriteFile(path(), *file() + "    forge2:\n        type: " + dialect() + "\n        url: " + fake.URL() + "\n");
    app.env.Set("OSTREL_GIT_FORGE2_TOKEN", "t-ops2");
  }
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    app.io = cli::IO{&in, &out, &err};
    args.insert(args.begin(), {"kmd", "webhooks"});
    auto root = NewRootCommand(app);
    int code = cli::Execute(*root, args, app.io);
    return {code, out.str(), err.str()};
  }
  // The target URLs of a repository's hooks as the fake holds them now.
  std::vector<std::string> hookURLs(const std::string& repo) {
    std::string prefix = dialect() == "gitea" ? "/api/v1" : "";
    auto res = fake.Send("GET", prefix + "/repos/" + repo + "/hooks", {{"Authorization", "token t-ops"}});
    std::vector<std::string> urls;
    for (const auto& h : json::parse(res.body)) urls.push_back(h["config"]["url"]);
    return urls;
  }
  std::vector<testing::LoggedRequest> creations() {
    std::vector<testing::LoggedRequest> out;
    for (auto& r : fake.Log()) {
      if (r.method == "POST" && r.path.ends_with("/hooks")) out.push_back(std::move(r));
    }
    return out;
  }

  FakeForge fake;
};

INSTANTIATE_TEST_SUITE_P(Dialects, KmdWebhooksTest, ::testing::Values("gitea", "github"));

// Eight stacks: by id, by percent-encoded name, two sharing one repository whose one hook is the first's, an
// inactive hook, a host without an account, no repository, a repository whose listing fails.
std::vector<json> eightStacks() {
  auto noRepo = KomodoStackSource(KomodoStack("scratch", 7), "", "");
  auto elsewhere = KomodoStackSource(KomodoStack("edge", 6), "git.example.org", "ops/edge");
  return {stack("immich", 1, "ops/immich"),   stack("paper less", 2, "Docker/paperless"),
          stack("web", 3, "ops/shared"),      stack("worker", 4, "ops/shared"),
          stack("monitoring", 5, "ops/mon"),  elsewhere,
          noRepo,                               stack("broken", 8, "ops/broken")};
}

std::vector<json> eightRepos() {
  return {
      GitRepo("ops", "immich", {"https://ci.example.com/x", listener(stackID(1), "deploy")}),
      GitRepo("Docker", "paperless", {listener("paper%20less", "refresh")}),
      GitRepo("ops", "shared", {listener(stackID(3), "deploy")}),
      GitRepo("ops", "mon", {}, {{"hooks", {GitHook(listener(stackID(5), "deploy"), false)}}}),
      GitRepo("ops", "broken", {listener(stackID(8), "deploy")}),
  };
}

TEST_P(KmdWebhooksTest, ChecksEveryStackAgainstItsRepositorysHooks) {
  // Trailing slashes on Komodo's webhook base change nothing.
  seed(eightStacks(), eightRepos(),
       {{"faults", {GitFault("GET hooks", "ops/broken", {{"status", 500}, {"body", "boom\tand\nmore"}})}}},
       std::string(kBase) + "//");
  // The repository whose hooks could not be listed makes the status 1; every row still prints.
  Outcome r = run({});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Webhooks of Komodo stacks (webhook base https://komodo.example.com):\n"
            "STACK        REPO                         ACCOUNT   KOMODO    GIT HOOK\n"
            "-----        ----                         -------   ------    --------\n"
            "immich       127.0.0.1/ops/immich         forge     enabled   ok (deploy)\n"
            "paper less   127.0.0.1/Docker/paperless   forge     enabled   ok (refresh)\n"
            "web          127.0.0.1/ops/shared         forge     enabled   ok (deploy)\n"
            "worker       127.0.0.1/ops/shared         forge     enabled   missing\n"
            "monitoring   127.0.0.1/ops/mon            forge     enabled   inactive\n"
            "edge         git.example.org/ops/edge     -         enabled   no account\n"
            "scratch      -                            -         enabled   no repo\n"
            "broken       127.0.0.1/ops/broken         forge     enabled   error: webhook api error (status 500 "
            "Internal Server Error): boom and more\n"
            "\n"
            "8 stack(s): 3 ok, 1 missing, 1 inactive, 0 wrong action, 1 no account, 1 no repo, 1 error\n");
  // Each repository is listed once, also the one two stacks share.
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 5);

  Outcome records = run({"-o", "json"});
  EXPECT_EQ(records.code, 1) << records.err;
  EXPECT_EQ(records.err, "");
  auto broken = json::parse(records.out).at(7);
  EXPECT_EQ(broken["stack"], "broken");
  EXPECT_EQ(broken["state"], "error");
  EXPECT_EQ(broken["error"], "webhook api error (status 500 Internal Server Error): boom and more");

  // An account without a token is an error row too.
  app.env.Unset("OSTREL_GIT_FORGE_TOKEN");
  Outcome tokenless = run({"--no-header"});
  EXPECT_EQ(tokenless.code, 1);
  EXPECT_THAT(tokenless.out, ContainsRegex("^immich +127.0.0.1/ops/immich +forge +enabled +error: token for Git "
                                           "account 'forge' not found"));
  app.env.Set("OSTREL_GIT_FORGE_TOKEN", "t-ops");

  // Only with --action does another action count against a hook.
  Outcome deploy = run({"--action", "deploy", "--no-header"});
  EXPECT_EQ(deploy.code, 1) << deploy.err;
  EXPECT_THAT(deploy.out, HasSubstr("paper less   127.0.0.1/Docker/paperless   forge   enabled   wrong action\n"));
  EXPECT_THAT(deploy.out, HasSubstr("immich       127.0.0.1/ops/immich         forge   enabled   ok (deploy)\n"));
  EXPECT_THAT(deploy.out, Not(HasSubstr("STACK")));
  EXPECT_THAT(deploy.out, HasSubstr("2 ok, 1 missing, 1 inactive, 1 wrong action,"));

  Outcome bad = run({"--action", "build"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: invalid action 'build': use 'refresh' or 'deploy'\n");
}

TEST_P(KmdWebhooksTest, AHookMustTargetThisStackUnderTheBaseAsKomodoRoutesIt) {
  // Each repository's hooks all miss the stack; the last case is the one that targets it.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {listener(stackID(2), "deploy"), false},                                      // another stack's id
      {"https://other.example.com/listener/github/stack/" + stackID(1) + "/deploy", false},  // another base
      {std::string(kBase) + "/listener/gitlab/stack/" + stackID(1) + "/deploy", false},  // GitLab's signature
      {listener(stackID(1), "deploy") + "/", false},                                // a route Komodo does not have
      {listener(stackID(1), "build"), false},
      {std::string(kBase) + "/listener/github/build/" + stackID(1), false},
      {listener("immich", "refresh"), true},                                        // by name
      {"HTTPS://KOMODO.example.com/listener/github/stack/" + stackID(1) + "/deploy?x=1", true},
  };
  for (const auto& c : cases) {
    seed({stack("immich", 1, "ops/immich"), stack("other", 2, "ops/other")},
         {GitRepo("ops", "immich", {c.url}), GitRepo("ops", "other")});
    Outcome r = run({"--no-header"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("immich   127.0.0.1/ops/immich   forge   enabled   ") +
                                 (c.ok ? "ok" : "missing")))
        << c.url << "\n"
        << r.out;
  }
}

TEST_P(KmdWebhooksTest, KomodoThatCannotBeReadFailsTheRun) {
  seed({stack("immich", 1, "ops/immich")}, {});
  json s = KomodoSeed({stack("immich", 1, "ops/immich")});
  s["komodo"]["core_info_response"] = {{"status", 500}, {"body", "down"}};
  fake.Seed(s);
  Outcome r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to read the webhook base from Komodo: komodo api error (status 500 Internal Server Error): "
            "down\n");

  s = KomodoSeed({});
  s["komodo"]["list_response"] = {{"status", 401}, {"body", "no"}};
  fake.Seed(s);
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: failed to retrieve stacks from Komodo: komodo api error (status 401 Unauthorized): no\n");
}

TEST_P(KmdWebhooksTest, OrphansAreStackHooksWhoseStackIsGone) {
  seed({stack("immich", 1, "ops/immich")},
       {GitRepo("ops", "immich",
                {listener(stackID(1), "deploy"), listener(stackID(9), "deploy"), listener("immich", "refresh")}),
        GitRepo("ops", "old",
                {listener("old-app", "refresh"), std::string(kBase) + "/listener/github/build/gone-build",
                 std::string(kBase) + "/listener/github/procedure/gone/main", "https://ci.example.com/listener/x",
                 "https://elsewhere.example.com/listener/github/stack/gone/deploy"})});
  Outcome r = run({"--orphans"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n1 stack(s): 1 ok, 0 missing"));
  // The ID column is as wide as the dialect's hook ids.
  bool gitea = dialect() == "gitea";
  EXPECT_THAT(r.out, HasSubstr(std::string("\n\nOrphaned stack webhooks (2):\n") +
                               "ACCOUNT   REPOSITORY   ID" + (gitea ? "" : "       ") + "   URL\n" +
                               "-------   ----------   --" + (gitea ? "" : "       ") + "   ---\n" +
                               "forge     ops/immich   " + (gitea ? "2 " : "480000002") + "   " +
                               listener(stackID(9), "deploy") + "\n" +
                               "forge     ops/old      " + (gitea ? "4 " : "480000004") + "   " +
                               listener("old-app", "refresh") + "\n"));
  EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 0);
}

TEST_P(KmdWebhooksTest, JsonOutputHoldsTheStacksAndTheOrphans) {
  seed({stack("immich", 1, "ops/immich"), stack("paperless", 2, "ops/paperless")},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy"), listener(stackID(9), "deploy")}),
        GitRepo("ops", "paperless", {})});
  Outcome r = run({"--orphans", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto records = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(records.size(), 3u) << r.out;
  EXPECT_EQ(records[0]["kind"], "stack");
  EXPECT_EQ(records[0]["stack"], "immich");
  EXPECT_EQ(records[0]["state"], "ok");
  EXPECT_EQ(records[0]["action"], "deploy");
  EXPECT_EQ(records[0]["webhook_enabled"], true);
  EXPECT_EQ(records[1]["state"], "missing");
  EXPECT_EQ(records[2]["kind"], "orphan");
  EXPECT_EQ(records[2]["url"], listener(stackID(9), "deploy"));
  EXPECT_TRUE(records[2]["id"].is_number_integer());

  Outcome fix = run({"--fix", "-y", "-o", "json"});
  EXPECT_EQ(fix.code, 1);
  EXPECT_THAT(fix.err, HasSubstr("--output json is only for a check: leave out --fix"));
  EXPECT_EQ(fake.GetCounters().Route("POST hooks").requests, 0);
}

TEST_P(KmdWebhooksTest, AnOrphanSeenThroughTwoAccountsIsDeletedOnce) {
  seed({}, {GitRepo("Docker", "old", {listener("gone", "deploy")})});
  secondAccount();
  Outcome r = run({"--orphans", "--all-accounts", "--fix", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("No stacks found.\n\nOrphaned stack webhooks (1):\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 1);
}

// The stack "private" (number 2) whose owner has not given this key's user Read on it: Komodo lists it to no one
// here and refuses it by id and by name.
json privateStack() {
  json s = stack("private", 2, "ops/private");
  s["readable"] = false;
  return s;
}

TEST_P(KmdWebhooksTest, AHookOfAStackTheKeyCannotSeeIsHiddenNeverDeleted) {
  auto setup = [&] {
    seed({stack("immich", 1, "ops/immich"), privateStack()},
         {GitRepo("ops", "immich", {listener(stackID(1), "deploy"), listener(stackID(9), "deploy")}),
          GitRepo("ops", "private", {listener(stackID(2), "deploy"), listener("private", "refresh")}),
          GitRepo("ops", "old", {listener(stackID(9), "refresh")})});
  };
  setup();
  Outcome r = run({"--orphans"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\n\nOrphaned stack webhooks (2):\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nStack webhooks whose stack Komodo did not confirm gone (2), never deleted:\n"));
  EXPECT_THAT(r.out, ContainsRegex("\nforge +ops/private +[0-9]+ +" + listener(stackID(2), "deploy") + " +hidden\n"));
  EXPECT_THAT(r.out, ContainsRegex("\nforge +ops/private +[0-9]+ +" + listener("private", "refresh") + " +hidden\n"));
  // One lookup per stack named: the gone one twice, the hidden one by id and by name.
  EXPECT_EQ(fake.GetCounters().Route("read GetStack").requests, 3);

  Outcome records = run({"--orphans", "-o", "json"});
  EXPECT_EQ(records.code, 0) << records.err;
  std::vector<std::string> kinds;
  for (const auto& rec : json::parse(records.out)) {
    if (rec["kind"] == "stack") continue;
    kinds.push_back(rec["kind"].get<std::string>() + " " + rec["repository"].get<std::string>() + " " +
                    rec["stack"].get<std::string>() + " " + rec["error"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"orphan ops/immich " + stackID(9) + " ",
                                             "orphan ops/old " + stackID(9) + " ",
                                             "hidden ops/private " + stackID(2) + " ",
                                             "hidden ops/private private "}));

  // The mend deletes what is gone and leaves the hidden stack's hooks.
  setup();
  r = run({"--orphans", "--fix", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 2 change(s) successfully applied.\n"));
  EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 2);
  EXPECT_EQ(hookURLs("ops/private"),
            (std::vector<std::string>{listener(stackID(2), "deploy"), listener("private", "refresh")}));
  EXPECT_EQ(hookURLs("ops/immich"), std::vector<std::string>{listener(stackID(1), "deploy")});
  EXPECT_TRUE(hookURLs("ops/old").empty());
}

TEST_P(KmdWebhooksTest, StacksAreLookedUpTenAtATimeOnceEach) {
  // 25 stacks that are gone, each named by a hook in two repositories.
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) urls.push_back(listener("gone-" + std::to_string(i), "deploy"));
  seed({}, {GitRepo("ops", "a", urls), GitRepo("ops", "b", urls)});
  fake.SetLatency(std::chrono::milliseconds(100));
  Outcome r = run({"--orphans", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 50u);
  auto counters = fake.GetCounters().Route("read GetStack");
  EXPECT_EQ(counters.requests, 25);
  EXPECT_EQ(counters.max_in_flight, 10);
}

TEST_P(KmdWebhooksTest, AStackThatCannotBeLookedUpIsUnknownNeverDeletedAndEndsWithOne) {
  json flaky = privateStack();
  flaky["detail_response"] = {{"status", 502}, {"body", "<html>Bad Gateway</html>"}};
  seed({stack("immich", 1, "ops/immich"), flaky},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy")}),
        GitRepo("ops", "private", {listener("private", "deploy"), listener("gone", "deploy")})});
  Outcome r = run({"--orphans", "--fix", "-y"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("   " + listener("private", "deploy") +
                               "   unknown: komodo api error (status 502 Bad Gateway): <html>Bad Gateway</html>\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_EQ(hookURLs("ops/private"), std::vector<std::string>{listener("private", "deploy")});

  Outcome records = run({"--orphans", "-o", "json"});
  EXPECT_EQ(records.code, 1);
  auto last = json::parse(records.out).back();
  EXPECT_EQ(last["kind"], "unknown");
  EXPECT_EQ(last["error"], "komodo api error (status 502 Bad Gateway): <html>Bad Gateway</html>");
}

TEST_P(KmdWebhooksTest, AnOrphanSearchThatCouldNotReadEverythingEndsWithOne) {
  // forge2's token is refused; ops/broken's hooks cannot be listed. forge's orphan in ops/old is still found.
  auto setup = [&] {
    seed({},
         {GitRepo("ops", "old", {listener("gone", "deploy")}), GitRepo("ops", "broken", {listener("x", "deploy")})},
         {{"faults", {GitFault("GET hooks", "ops/broken", {{"status", 500}, {"body", "boom"}})}}});
    secondAccount();
    app.env.Set("OSTREL_GIT_FORGE2_TOKEN", "t-wrong");
  };
  setup();
  Outcome r = run({"--orphans", "--all-accounts", "--fix", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge': the webhooks of ops/broken could not be "
                               "listed: webhook api error (status 500 Internal Server Error): boom\n"));
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge2': "));
  EXPECT_THAT(r.out, HasSubstr("\nOrphaned stack webhooks (1):\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_TRUE(hookURLs("ops/old").empty());

  // A "no" after a partial read, a check, and records: all end with 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--orphans", "--all-accounts", "--fix"}, {"--orphans", "--all-accounts"},
        {"--orphans", "--all-accounts", "-o", "json"}}) {
    setup();
    r = run(args, "n\n");
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge2': ")) << args.size();
    EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 0);
  }
  EXPECT_EQ(json::parse(r.out).size(), 1u);
}

const std::vector<std::string> kSecrets = {"whsec-immich-do-not-show", "whsec-given-by-flag",
                                           "whsec-from-the-environment"};

void expectNoSecret(const Outcome& r) {
  for (const auto& s : kSecrets) {
    EXPECT_THAT(r.out, Not(HasSubstr(s)));
    EXPECT_THAT(r.err, Not(HasSubstr(s)));
  }
}

TEST_P(KmdWebhooksTest, FixCreatesTheMissingHooksWithTheRightSecret) {
  // immich has its own secret; worker has none, so the flag's or the environment's applies.
  auto worker = stack("worker", 4, "ops/shared");
  worker["stack"]["config"]["webhook_secret"] = "";
  auto setup = [&] {
    seed({stack("immich", 1, "ops/immich"), worker}, {GitRepo("ops", "immich"), GitRepo("ops", "shared")});
  };
  auto expectBody = [&](const testing::LoggedRequest& req, const std::string& stack, const std::string& secret,
                        const std::string& action) {
    json want = {{"config", {{"url", listener(stack, action)}, {"content_type", "json"}, {"secret", secret}}},
                 {"events", {"push"}},
                 {"active", true}};
    if (dialect() == "github") {
      want["name"] = "web";
    } else {
      want["type"] = "gitea";
    }
    EXPECT_EQ(json::parse(req.body), want);
  };

  setup();
  Outcome r = run({"--fix", "-y", "--secret", "whsec-given-by-flag"});
  EXPECT_EQ(r.code, 0) << r.err;
  expectNoSecret(r);
  auto made = creations();
  ASSERT_EQ(made.size(), 2u);
  for (const auto& req : made) {
    if (req.path.find("/immich/") != std::string::npos) {
      expectBody(req, stackID(1), "whsec-immich-do-not-show", "deploy");
    } else {
      expectBody(req, stackID(4), "whsec-given-by-flag", "deploy");
    }
  }
  EXPECT_THAT(r.out, HasSubstr("\nThe following changes will be made:\n"
                               " - create a webhook in ops/immich (forge) for stack immich: " +
                               listener(stackID(1), "deploy") + "\n - create a webhook in ops/shared (forge) for "
                               "stack worker: " + listener(stackID(4), "deploy") + "\n\nApplying changes...\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ Created: [forge] ops/shared -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 2 change(s) successfully applied.\n"));
  EXPECT_EQ(hookURLs("ops/shared"), std::vector<std::string>{listener(stackID(4), "deploy")});
  Outcome again = run({"--no-header"});
  EXPECT_THAT(again.out, HasSubstr("2 stack(s): 2 ok, 0 missing"));

  // From the environment, with --action refresh.
  setup();
  app.env.Set("OSTREL_KOMODO_WEBHOOK_SECRET", "whsec-from-the-environment");
  r = run({"--fix", "-y", "--action", "refresh"});
  EXPECT_EQ(r.code, 0) << r.err;
  expectNoSecret(r);
  made = creations();
  ASSERT_EQ(made.size(), 2u);
  for (const auto& req : made) {
    if (req.path.find("/shared/") != std::string::npos) {
      expectBody(req, stackID(4), "whsec-from-the-environment", "refresh");
    }
  }

  // No secret at all: worker's hook is reported and not made, so the mend is not whole; immich's own secret still
  // serves.
  setup();
  app.env.Unset("OSTREL_KOMODO_WEBHOOK_SECRET");
  r = run({"--fix", "-y"});
  EXPECT_EQ(r.code, 1) << r.err;
  expectNoSecret(r);
  EXPECT_THAT(r.out, HasSubstr("⚠️  Not creating the webhook of stack 'worker': no webhook secret (the stack has "
                               "none; give --secret or set OSTREL_KOMODO_WEBHOOK_SECRET)\n"));
  ASSERT_EQ(creations().size(), 1u);
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_TRUE(hookURLs("ops/shared").empty());
}

TEST_P(KmdWebhooksTest, FixAsksOnceAndAFailedChangeIsOneLine) {
  auto setup = [&](json options) {
    seed({stack("immich", 1, "ops/immich"), stack("web", 3, "ops/web")},
         {GitRepo("ops", "immich"), GitRepo("ops", "web", {listener("gone", "deploy")})}, std::move(options));
  };
  setup(json::object());
  for (const std::string answer : {"n\n", ""}) {
    Outcome r = run({"--fix", "--orphans"}, answer);
    EXPECT_THAT(r.out, HasSubstr(" - delete webhook #"));
    if (answer.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.out, EndsWith("Apply 3 change(s)? [y/N]: \n"));
      EXPECT_EQ(r.err, "Error: no answer to the question: standard input ended; pass --yes to go on without asking\n");
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("Apply 3 change(s)? [y/N]: \nCancelled.\n"));
    }
    EXPECT_TRUE(creations().empty());
    EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 0);
  }

  // One of two creations fails: its line, the other's, the orphan's deletion, and a summary of 2 of 3.
  setup({{"faults", {GitFault("POST hooks", "ops/web",
                              {{"status", 422}, {"json", {{"message", "echo whsec-web-do-not-show"}}}})}}});
  // The failed change makes the status 1.
  Outcome r = run({"--fix", "--orphans"}, "y\n");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("❌ Error creating [forge] ops/web (stack web): webhook creation failed (status 422 "
                               "Unprocessable Entity): echo ********\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ Created: [forge] ops/immich -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("✅ Deleted: [forge] ops/web -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 3 change(s) successfully applied.\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("whsec-")));
  EXPECT_TRUE(hookURLs("ops/web").empty());
}

TEST_P(KmdWebhooksTest, NothingToMendAndADisabledStackIsStillChecked) {
  auto off = stack("immich", 1, "ops/immich");
  off["stack"]["config"]["webhook_enabled"] = false;
  seed({off}, {GitRepo("ops", "immich", {listener(stackID(1), "deploy")})});
  Outcome r = run({"--fix"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("immich   127.0.0.1/ops/immich   forge     disabled   ok (deploy)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nNothing to change.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
}

}  // namespace
}  // namespace ostrel::cmd
