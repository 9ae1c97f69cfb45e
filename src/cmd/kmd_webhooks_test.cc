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
using testing::KomodoWith;

// Base address Komodo reports unless a test seeds another. listener() and hookOf() default to it
// as well, so a hook built without a base argument sits on the current address, and one built with
// a different base serves as a foreign or former address.
constexpr const char* kBase = "https://komodo.example.com";

// Exit status and both captured streams of one run. The streams stay apart because many checks
// depend on which one a text went to: tables and changes are expected in `out`, errors and search
// warnings in `err`.
struct Outcome {
  int code;
  std::string out, err;
};

// The id KomodoStack gives stack number `n`.
std::string stackID(int n) {
  // The 18 fixed characters and six hex digits make 24 characters plus the terminator, so 32 bytes
  // are enough. The number is written in hex: stackID(9) ends in 000009, stackID(10) would end in
  // 00000a.
  char id[32];
  std::snprintf(id, sizeof id, "66b2f0c4e2a1b3c4d5%06x", n);
  return id;
}

// Resource number `n` of `kind` from `repo` on the fake's host.
json resource(const std::string& kind, const std::string& name, int n, const std::string& repo) {
  // The result nests its settings under the kind's own name, so a test changes them through paths
  // such as build["build"]["config"]["webhook_enabled"].
  return testing::KomodoSource(testing::KomodoResource(kind, name, n), kind, "127.0.0.1", repo);
}

// Stack number `n` from `repo` on the fake's host, named without the port that the account's URL has.
json stack(const std::string& name, int n, const std::string& repo) {
  return KomodoStackSource(KomodoStack(name, n), "127.0.0.1", repo);
}

// The parameter is the Git dialect, and every address, request body and API path below follows
// from it. A test first calls seed(), which fills the fake and writes the configuration, then
// run(), which executes the command, and then reads the result from the Outcome, the request
// counters, creations() or hookURLs(). Seeding again within a test starts a new scenario, but
// environment variables that seed() does not set itself carry over.
class KmdWebhooksTest : public AppTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Bounds a stuck request so that a test fails instead of hanging. It has to stay well above the
  // 100 ms latency that the concurrency test adds to the fake.
  KmdWebhooksTest() { app.http_options.timeout = std::chrono::seconds(5); }

  const std::string& dialect() const { return GetParam(); }
  // Komodo's listener for the pushes this dialect sends: GitLab's signs them its own way, the others as GitHub does.
  std::string signature() const { return dialect() == "gitlab" ? "gitlab" : "github"; }
  // The listener whose checks this dialect's pushes do not pass.
  std::string otherSignature() const { return dialect() == "gitlab" ? "github" : "gitlab"; }

  std::string listener(const std::string& stack, const std::string& action, const std::string& base = kBase) const {
    return hookOf("stack", stack, action, base);
  }
  // The listener of `kind`'s `target`; a build's has no action.
  std::string hookOf(const std::string& kind, const std::string& target, const std::string& action = "",
                     const std::string& base = kBase) const {
    // An empty action drops its slash too, so a build's address ends at the target, as in
    // .../build/web-image. The target goes in unescaped: a name with a space has to be passed
    // already encoded, like "paper%20less".
    return base + "/listener/" + signature() + "/" + kind + "/" + target + (action.empty() ? "" : "/" + action);
  }
  // What a creation body sends as the hook's address and as its secret, in the dialect's members.
  std::string createdURL(const json& body) const { return dialect() == "gitlab" ? body["url"] : body["config"]["url"]; }
  // GitLab takes the secret as a top-level "token", the other two as "secret" inside "config". The
  // body has to be a creation request of the current dialect, because a const lookup neither adds
  // a missing member nor reports it.
  std::string createdSecret(const json& body) const {
    return dialect() == "gitlab" ? body["token"] : body["config"]["secret"];
  }

  // Komodo with `stacks`, `others` ({kind: [resources]}) and `base`; the dialect's user ops (in the organisation
  // Docker) with `repos`.
  void seed(const std::vector<json>& stacks, const std::vector<json>& repos, json options = json::object(),
            const std::string& base = kBase, const json& others = json::object()) {
    // The Komodo half of the state comes first; the Git half is merged into the same object below,
    // since one fake server plays both.
    json s = KomodoWebhookBase(KomodoSeed(stacks), base);
    // KomodoWith returns the extended seed, so the result is assigned back and the kinds
    // accumulate. With the default empty object the loop does nothing and Komodo has stacks alone.
    for (const auto& [kind, list] : others.items()) s = KomodoWith(s, kind, list.get<std::vector<json>>());
    // update() replaces whole top-level members, so this relies on the Git seed using other
    // top-level names than the Komodo seed. Both users belong to Docker, which lets two accounts
    // see the same repository there. `options` brings in extras such as faults.
    s.update(GitSeed(dialect(), {{"ops", "t-ops", {"Docker"}}, {"ops2", "t-ops2", {"Docker"}}}, repos,
                     std::move(options)));
    // Seeding and then resetting makes counters and the request log start from nothing, so a
    // second seed() in a test counts just what follows it. Reset keeps the seeded state, which is
    // why tests also call it alone between two runs.
    fake.Seed(s);
    fake.Reset();
    // Komodo and the Git account point at the same fake server. The token is left out of the file
    // and comes from the environment below. git_accounts has to remain the last key, because
    // secondAccount() appends another entry to the end of this text.
    std::string yaml = "komodo_url: " + fake.URL() + "\ndefault_git_account: forge\ngit_accounts:\n" +
                       "    forge:\n        type: " + dialect() + "\n        url: " + fake.URL() + "\n";
    testing::WriteFile(path(), yaml);
    // Set on every seed(), so an earlier scenario's change to one of these three is undone. Other
    // variables, such as forge2's token or the webhook secret, are left as they are.
    app.env.Set("OSTREL_KOMODO_KEY", "test-key");
    app.env.Set("OSTREL_KOMODO_SECRET", "test-secret");
    app.env.Set("OSTREL_GIT_FORGE_TOKEN", "t-ops");
  }
  // A second account, forge2 (user ops2, also in Docker), on the same server.
  void secondAccount() {
    // Appends to the file that seed() wrote, so it has to come after seed() and be repeated after
    // each further one, which overwrites the file. The indentation places forge2 under
    // git_accounts.
    testing::WriteFile(path(), *file() + "    forge2:\n        type: " + dialect() + "\n        url: " + fake.URL() + "\n");
    app.env.Set("OSTREL_GIT_FORGE2_TOKEN", "t-ops2");
  }
  // Runs "kmd webhooks" with `args` and `input` as the whole standard input. The default empty
  // input means a question meets the end of input at once, so a test that expects to be asked has
  // to pass an answer or expect that error.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    // The streams are locals, so these pointers hold just until this function returns; the next
    // run installs its own.
    app.io = cli::IO{&in, &out, &err};
    args.insert(args.begin(), {"kmd", "webhooks"});
    // A new command tree for each run keeps flags of one run from leaking into the next, while
    // `app` with its environment and configuration path is shared by them all.
    auto root = NewRootCommand(app);
    int code = cli::Execute(*root, args, app.io);
    // No secret of Komodo's resources, and none given to the run, ever reaches an output.
    for (const std::string& text : {out.str(), err.str()}) {
      // These fragments match the secrets by their fixed parts: the seeded ones end in
      // "-do-not-show", such as whsec-immich-do-not-show, and those given by flag or environment
      // start with "whsec-given" or "whsec-from-the". A new secret in a test needs one of these
      // parts to be covered. EXPECT lets the run's outcome still be returned after a match.
      EXPECT_THAT(text, Not(HasSubstr("-do-not-show")));
      EXPECT_THAT(text, Not(HasSubstr("whsec-given")));
      EXPECT_THAT(text, Not(HasSubstr("whsec-from-the")));
    }
    return {code, out.str(), err.str()};
  }
  // The method and path of every request the Git side of the fake got that changed hooks, in arrival order.
  std::vector<std::string> hookChanges() {
    // Just the methods are collected, in arrival order, so a caller can compare against a sequence
    // such as POST, POST, DELETE, DELETE.
    std::vector<std::string> out;
    for (const auto& r : fake.Log()) {
      // The path test applies to POST alone and keeps other POST requests, such as those that read
      // from Komodo, out of the list. A DELETE counts whatever its path.
      if ((r.method == "POST" && r.path.ends_with("/hooks")) || r.method == "DELETE") out.push_back(r.method);
    }
    return out;
  }
  // The target URLs of a repository's hooks as the fake holds them now.
  std::vector<std::string> hookURLs(const std::string& repo) {
    // Asks the fake directly rather than through the command, so the answer shows what the server
    // really holds and does not depend on what the run printed.
    testing::FakeResponse res;
    if (dialect() == "gitlab") {
      std::string id = repo;
      // GitLab takes a project path as one segment, so "Docker/sub/web" becomes
      // "Docker%2Fsub%2Fweb". The search can go on from the same position because the inserted
      // text contains no slash.
      for (auto at = id.find('/'); at != std::string::npos; at = id.find('/', at)) id.replace(at, 1, "%2F");
      // One request is made and no further page is followed, so it asks for up to 100 hooks at
      // once. A repository with more would be reported incompletely here.
      res = fake.Send("GET", "/api/v4/projects/" + id + "/hooks?per_page=100", {{"PRIVATE-TOKEN", "t-ops"}});
    } else {
      // Gitea serves its API under /api/v1, while the GitHub dialect of the fake is addressed from
      // the root. The rest of the path is the same for both.
      std::string prefix = dialect() == "gitea" ? "/api/v1" : "";
      res = fake.Send("GET", prefix + "/repos/" + repo + "/hooks", {{"Authorization", "token t-ops"}});
    }
    std::vector<std::string> urls;
    // GitLab's hook has "url" at its top level, the others keep it inside "config", the same split
    // as in the creation bodies.
    for (const auto& h : json::parse(res.body)) urls.push_back(dialect() == "gitlab" ? h["url"] : h["config"]["url"]);
    return urls;
  }
  // Unlike hookChanges(), this keeps the whole request, so tests can examine the path and the
  // body. Callers that check the bodies of several creations do so without relying on their order.
  std::vector<testing::LoggedRequest> creations() {
    std::vector<testing::LoggedRequest> out;
    for (auto& r : fake.Log()) {
      if (r.method == "POST" && r.path.ends_with("/hooks")) out.push_back(std::move(r));
    }
    return out;
  }

  // Five repositories for eightStacks.
  std::vector<json> eightRepos() const {
    // The repositories belong with eightStacks by number: hook 3 serves "web" and leaves "worker"
    // (4) without one, and hook 5 is built as an object so that it can be inactive. The CI hook in
    // ops/immich is an unrelated one that must not count. The stacks "edge" and "scratch" have no
    // repository here, so five listings cover all eight.
    return {
        GitRepo("ops", "immich", {"https://ci.example.com/x", listener(stackID(1), "deploy")}),
        GitRepo("Docker", "paperless", {listener("paper%20less", "refresh")}),
        GitRepo("ops", "shared", {listener(stackID(3), "deploy")}),
        GitRepo("ops", "mon", {}, {{"hooks", {GitHook(listener(stackID(5), "deploy"), false)}}}),
        GitRepo("ops", "broken", {listener(stackID(8), "deploy")}),
    };
  }

  // One server for Komodo and Git alike. Its state outlives a run, which lets a later run or
  // hookURLs() see the changes an earlier one made.
  FakeForge fake;
};

// Runs each TEST_P three times, with the index in the test's name: /0 is gitea, /1 github, /2
// gitlab. Tests of something a dialect lacks skip themselves.
INSTANTIATE_TEST_SUITE_P(Dialects, KmdWebhooksTest, ::testing::Values("gitea", "github", "gitlab"));

// Eight stacks: by id, by percent-encoded name, two sharing one repository whose one hook is the first's, an
// inactive hook, a host without an account, no repository, a repository whose listing fails.
std::vector<json> eightStacks() {
  // Empty host and repository stand for a stack that is not tied to Git, expected as "no repo"
  // with dashes in the table.
  auto noRepo = KomodoStackSource(KomodoStack("scratch", 7), "", "");
  // No configured account has this host, so the row is expected to be "no account" and its
  // repository is not asked for hooks.
  auto elsewhere = KomodoStackSource(KomodoStack("edge", 6), "git.example.org", "ops/edge");
  // The order matters: rows come out in this order, and the JSON check picks "broken" by its
  // position 7, counted from zero.
  return {stack("immich", 1, "ops/immich"),   stack("paper less", 2, "Docker/paperless"),
          stack("web", 3, "ops/shared"),      stack("worker", 4, "ops/shared"),
          stack("monitoring", 5, "ops/mon"),  elsewhere,
          noRepo,                               stack("broken", 8, "ops/broken")};
}

// One seeded state serves several runs: the plain table, JSON, a missing token, a required action
// and finally arguments that have to be refused. The token is put back after its run, since the
// later ones need it.
TEST_P(KmdWebhooksTest, ChecksEveryStackAgainstItsRepositorysHooks) {
  // Trailing slashes on Komodo's webhook base change nothing.
  seed(eightStacks(), eightRepos(),
       {{"faults", {GitFault("GET hooks", "ops/broken", {{"status", 500}, {"body", "boom\tand\nmore"}})}}},
       std::string(kBase) + "//");
  // The repository whose hooks could not be listed makes the status 1; every row still prints.
  Outcome r = run({});
  // The 1 comes from the row in error. Missing or inactive hooks alone leave the status at 0, as
  // other tests here check.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // "web" and "worker" share a repository, yet the hook naming stack 3 satisfies just the first.
  // The tab and line break in the fault's body come out as spaces, which keeps an error within its
  // one row. The counts add up to the rows: 3 ok and one each of missing, inactive, no account, no
  // repo and error make 8.
  EXPECT_EQ(r.out,
            "Webhooks of Komodo resources (webhook base https://komodo.example.com):\n"
            "KIND    NAME         REPO                         ACCOUNT   KOMODO    GIT HOOK\n"
            "----    ----         ----                         -------   ------    --------\n"
            "stack   immich       127.0.0.1/ops/immich         forge     enabled   ok (deploy)\n"
            "stack   paper less   127.0.0.1/Docker/paperless   forge     enabled   ok (refresh)\n"
            "stack   web          127.0.0.1/ops/shared         forge     enabled   ok (deploy)\n"
            "stack   worker       127.0.0.1/ops/shared         forge     enabled   missing\n"
            "stack   monitoring   127.0.0.1/ops/mon            forge     enabled   inactive\n"
            "stack   edge         git.example.org/ops/edge     -         enabled   no account\n"
            "stack   scratch      -                            -         enabled   no repo\n"
            "stack   broken       127.0.0.1/ops/broken         forge     enabled   error: webhook api error (status "
            "500 Internal Server Error): boom and more\n"
            "\n"
            "8 resource(s): 3 ok, 1 missing, 1 inactive, 0 wrong action, 0 branch filtered, 0 filter unknown, "
            "0 old base, 0 disabled, 1 no account, 1 no repo, 1 error\n");
  // Each repository is listed once, also the one two stacks share.
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 5);

  // JSON keeps the same status and puts the failure in the record rather than on standard error.
  Outcome records = run({"-o", "json"});
  EXPECT_EQ(records.code, 1) << records.err;
  EXPECT_EQ(records.err, "");
  // at() throws when there are fewer than eight records, so a shortened list cannot pass
  // unnoticed.
  auto broken = json::parse(records.out).at(7);
  EXPECT_EQ(broken["name"], "broken");
  EXPECT_EQ(broken["hook_state"], "error");
  EXPECT_EQ(broken["error"], "webhook api error (status 500 Internal Server Error): boom and more");

  // An account without a token is an error row too.
  app.env.Unset("OSTREL_GIT_FORGE_TOKEN");
  Outcome tokenless = run({"--no-header"});
  EXPECT_EQ(tokenless.code, 1);
  EXPECT_THAT(tokenless.out, ContainsRegex("^stack +immich +127.0.0.1/ops/immich +forge +enabled +error: token for "
                                           "Git account 'forge' not found"));
  // Put back because the following run has to reach the repositories again; without it every row
  // of the account would be an error.
  app.env.Set("OSTREL_GIT_FORGE_TOKEN", "t-ops");

  // Only with --action does another action count against a hook.
  Outcome deploy = run({"--action", "deploy", "--no-header"});
  // Still 1 because of ops/broken, not because of the wrong action.
  EXPECT_EQ(deploy.code, 1) << deploy.err;
  // The hook of "paper less" is a refresh hook, so it moves from ok to wrong action and the ok
  // count falls from 3 to 2. Without a header the account column is as wide as "forge" (5) instead
  // of "ACCOUNT" (7), so three spaces follow where the full table has five.
  EXPECT_THAT(deploy.out, HasSubstr("paper less   127.0.0.1/Docker/paperless   forge   enabled   wrong action\n"));
  EXPECT_THAT(deploy.out, HasSubstr("immich       127.0.0.1/ops/immich         forge   enabled   ok (deploy)\n"));
  EXPECT_THAT(deploy.out, Not(HasSubstr("KIND")));
  EXPECT_THAT(deploy.out, HasSubstr("2 ok, 1 missing, 1 inactive, 1 wrong action,"));

  // Bad choices end the run before any request.
  fake.Reset();
  // Each entry pairs arguments with the expected message after "Error: ". They cover an unknown
  // action, an action that belongs to another kind, a kind that takes none, an unknown kind, and a
  // clash: a bare "deploy" already means the stack's action, so "stack=refresh" names it a second
  // time.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--action", "build"}, "invalid action 'build': use 'refresh' or 'deploy'"},
           {{"--action", "repo=deploy"}, "invalid action 'repo=deploy': a repo's action is clone, pull or build"},
           {{"--action", "sync=deploy"}, "invalid action 'sync=deploy': a sync's action is refresh or sync"},
           {{"--action", "build=x"}, "invalid action 'build=x': a build's hook has no action"},
           {{"--action", "nas=x"}, "invalid action 'nas=x': the kinds with actions are stack, repo and sync"},
           {{"--action", "deploy", "--action", "stack=refresh"}, "--action names the stack's action twice"},
           {{"--kind", "stack,server"},
            "invalid kind 'server': use stack, build, repo, sync, procedure or action"}}) {
    Outcome bad = run(args);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "Error: " + message + "\n");
  }
  // Not even Komodo was contacted, so the arguments are checked before any reading starts.
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

// Goes through addresses that differ from the right one in one respect or two. A hook that names
// this stack on a valid route but under another address is "old base", a different listener, route
// or target is "missing", and purely notational differences are still "ok".
TEST_P(KmdWebhooksTest, AHookMustTargetThisStackUnderTheBaseAsKomodoRoutesIt) {
  // `state` is the expected text of the last column, with the action in brackets where the hook is
  // ok.
  struct Case {
    std::string url;
    std::string state;
  };
  const std::string sig = "/listener/" + signature() + "/";
  const Case cases[] = {
      {listener(stackID(2), "deploy"), "missing"},  // another stack's id
      {"https://other.example.com" + sig + "stack/" + stackID(1) + "/deploy", "old base"},
      {std::string(kBase) + "/komodo" + sig + "stack/" + stackID(1) + "/deploy", "old base"},
      {"https://other.example.com" + sig + "stack/" + stackID(2) + "/deploy", "missing"},
      // Signed the other way: Komodo's check of that listener fails for this server's pushes.
      {std::string(kBase) + "/listener/" + otherSignature() + "/stack/" + stackID(1) + "/deploy", "missing"},
      {listener(stackID(1), "deploy") + "/", "missing"},  // a route Komodo does not have
      {listener(stackID(1), "build"), "missing"},
      {std::string(kBase) + sig + "build/" + stackID(1), "missing"},
      {listener("immich", "refresh"), "ok (refresh)"},  // by name
      {"HTTPS://KOMODO.example.com" + sig + "stack/" + stackID(1) + "/deploy?x=1", "ok (deploy)"},
      // The scheme's default port written out is the same address.
      {"https://komodo.example.com:443" + sig + "stack/" + stackID(1) + "/deploy", "ok (deploy)"},
      {"https://komodo.example.com:8443" + sig + "stack/" + stackID(1) + "/deploy", "old base"},
  };
  for (const auto& c : cases) {
    // Stack 2 is seeded as well, so the cases with its id name an existing stack and not a
    // vanished one. Seeding inside the loop gives each address a repository with that single hook.
    seed({stack("immich", 1, "ops/immich"), stack("other", 2, "ops/other")},
         {GitRepo("ops", "immich", {c.url}), GitRepo("ops", "other")});
    Outcome r = run({"--no-header"});
    // A check reports missing hooks and old bases without failing: the status is 0 for all these
    // cases.
    EXPECT_EQ(r.code, 0) << r.err;
    // The line break in the expected text anchors the state at the end of its row, so "ok
    // (deploy)" cannot match a longer text.
    EXPECT_THAT(r.out, HasSubstr("stack   immich   127.0.0.1/ops/immich   forge   enabled   " + c.state + "\n"))
        << c.url << "\n"
        << r.out;
  }
}

// One of each kind by id and one by name, in their kinds' order in the table.
TEST_P(KmdWebhooksTest, EveryKindIsCheckedByIdAndByName) {
  using testing::KomodoID;
  // Number 1 of each kind is hooked by its id and number 2 by its name. Stacks follow the same
  // pattern with numbers 1 and 3.
  json others = {{"build", {resource("build", "api-image", 1, "ops/api"), resource("build", "web-image", 2, "ops/web")}},
                 {"repo", {resource("repo", "scripts", 1, "ops/scripts"), resource("repo", "tools", 2, "ops/tools")}},
                 {"sync", {resource("sync", "infra", 1, "ops/infra"), resource("sync", "apps", 2, "ops/apps")}}};
  seed({stack("immich", 1, "ops/immich"), stack("web", 3, "ops/webstack")},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy")}),
        GitRepo("ops", "webstack", {listener("web", "refresh")}),
        GitRepo("ops", "api", {hookOf("build", KomodoID("build", 1))}), GitRepo("ops", "web", {hookOf("build", "web-image")}),
        GitRepo("ops", "scripts", {hookOf("repo", KomodoID("repo", 1), "pull")}),
        GitRepo("ops", "tools", {hookOf("repo", "tools", "clone")}),
        GitRepo("ops", "infra", {hookOf("sync", KomodoID("sync", 1), "sync")}),
        GitRepo("ops", "apps", {hookOf("sync", "apps", "refresh")})},
       json::object(), kBase, others);
  Outcome r = run({"--no-header"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A build's state is a bare "ok" because its hook has no action to show. Stacks, repos and syncs
  // show the action their hook carries, whichever it is, since no --action was given.
  EXPECT_EQ(r.out,
            "stack   immich      127.0.0.1/ops/immich     forge   enabled   ok (deploy)\n"
            "stack   web         127.0.0.1/ops/webstack   forge   enabled   ok (refresh)\n"
            "build   api-image   127.0.0.1/ops/api        forge   enabled   ok\n"
            "build   web-image   127.0.0.1/ops/web        forge   enabled   ok\n"
            "repo    scripts     127.0.0.1/ops/scripts    forge   enabled   ok (pull)\n"
            "repo    tools       127.0.0.1/ops/tools      forge   enabled   ok (clone)\n"
            "sync    infra       127.0.0.1/ops/infra      forge   enabled   ok (sync)\n"
            "sync    apps        127.0.0.1/ops/apps       forge   enabled   ok (refresh)\n"
            "\n"
            "8 resource(s): 8 ok, 0 missing, 0 inactive, 0 wrong action, 0 branch filtered, 0 filter unknown, "
            "0 old base, 0 disabled, 0 no account, 0 no repo, 0 error\n");
  // Every listing and full listing went out in one round, and no resource needed a request of its own.
  auto counters = fake.GetCounters();
  // One listing and one full listing per kind have to do, however many resources there are. The
  // loop after this one checks the other side: no Get per resource, and no request for procedures
  // or actions in a plain check.
  for (const char* type : {"ListStacks", "ListFullStacks", "ListBuilds", "ListFullBuilds", "ListRepos", "ListFullRepos",
                           "ListResourceSyncs", "ListFullResourceSyncs"}) {
    EXPECT_EQ(counters.Route(std::string("read ") + type).requests, 1) << type;
  }
  for (const char* type : {"GetStack", "GetBuild", "GetRepo", "GetResourceSync", "ListProcedures", "ListActions"}) {
    EXPECT_EQ(counters.Route(std::string("read ") + type).requests, 0) << type;
  }

  // --kind checks those kinds only, and Komodo is asked for no other.
  fake.Reset();
  // Repeating --kind adds to the choice, and the comma form is accepted as well, as the refused
  // "stack,server" shows by complaining about "server" alone.
  Outcome some = run({"--no-header", "--kind", "build", "--kind", "sync"});
  EXPECT_EQ(some.code, 0) << some.err;
  EXPECT_THAT(some.out, Not(HasSubstr("stack ")));
  EXPECT_THAT(some.out, Not(HasSubstr("repo ")));
  EXPECT_THAT(some.out, HasSubstr("\n4 resource(s): 4 ok,"));
  counters = fake.GetCounters();
  EXPECT_EQ(counters.Route("read ListStacks").requests, 0);
  EXPECT_EQ(counters.Route("read ListRepos").requests, 0);
  EXPECT_EQ(counters.Route("read ListBuilds").requests, 1);
  // Two builds and two syncs lie in four repositories. Those of the stacks and repos left out are
  // not listed.
  EXPECT_EQ(counters.Route("GET hooks").requests, 4);

  Outcome records = run({"-o", "json", "--kind", "repo"});
  auto recs = json::parse(records.out);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["kind"], "repo");
  EXPECT_EQ(recs[1]["name"], "tools");
  // The hook names "tools" by its name, yet the record carries the id of the resource, not the
  // text found in the address.
  EXPECT_EQ(recs[1]["resource_id"], KomodoID("repo", 2));
  EXPECT_EQ(recs[1]["action"], "clone");
}

// What counts with --action, and what --fix gives each kind with and without it.
TEST_P(KmdWebhooksTest, EachKindsActionsCountAndAreGivenToCreatedHooks) {
  using testing::KomodoID;
  // With `hooks` true, each repository has one hook whose action the runs below accept or refuse;
  // with false, the same repositories are empty and every resource needs a new hook.
  auto setup = [&](bool hooks) {
    json others = {{"build", {resource("build", "api-image", 1, "ops/api")}},
                   {"repo", {resource("repo", "scripts", 1, "ops/scripts")}},
                   {"sync", {resource("sync", "infra", 1, "ops/infra")}}};
    // Returns the addresses unchanged or an empty list, so both variants share one seed.
    auto with = [&](std::vector<std::string> urls) { return hooks ? urls : std::vector<std::string>{}; };
    seed({stack("immich", 1, "ops/immich")},
         {GitRepo("ops", "immich", with({listener(stackID(1), "refresh")})),
          GitRepo("ops", "api", with({hookOf("build", "api-image")})),
          GitRepo("ops", "scripts", with({hookOf("repo", "scripts", "build")})),
          GitRepo("ops", "infra", with({hookOf("sync", "infra", "refresh")}))},
         json::object(), kBase, others);
  };
  setup(true);
  // The bare "refresh" applies to stacks alone, the kind=action forms to their own kind. The
  // repo's hook has the action build while pull is asked for, which gives "wrong action" and still
  // status 0.
  Outcome r = run({"--no-header", "--action", "repo=pull", "--action", "sync=refresh", "--action", "refresh"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stack   immich      127.0.0.1/ops/immich    forge   enabled   ok (refresh)\n"));
  EXPECT_THAT(r.out, HasSubstr("build   api-image   127.0.0.1/ops/api       forge   enabled   ok\n"));
  EXPECT_THAT(r.out, HasSubstr("repo    scripts     127.0.0.1/ops/scripts   forge   enabled   wrong action\n"));
  EXPECT_THAT(r.out, HasSubstr("sync    infra       127.0.0.1/ops/infra     forge   enabled   ok (refresh)\n"));
  // The choice is reversed: now the stack's refresh hook is wrong and the repo's build hook is
  // right. Builds are not affected by --action in either run.
  r = run({"--no-header", "--action", "stack=deploy", "--action", "repo=build"});
  EXPECT_THAT(r.out, HasSubstr("stack   immich      127.0.0.1/ops/immich    forge   enabled   wrong action\n"));
  EXPECT_THAT(r.out, HasSubstr("repo    scripts     127.0.0.1/ops/scripts   forge   enabled   ok (build)\n"));

  // Created hooks: stack deploy, build none, repo pull, sync sync; or the action asked for.
  for (bool asked : {false, true}) {
    // Seeds again for each round, because the first round's hooks would otherwise already be there
    // and its requests would still be in the log.
    setup(false);
    std::vector<std::string> args = {"--fix", "-y"};
    if (asked) args.insert(args.end(), {"--action", "repo=clone", "--action", "sync=refresh", "--action", "refresh"});
    r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The plan names the build by its id in the address, although the hooks in the checks above
    // used its name.
    EXPECT_THAT(r.out, HasSubstr(" - create a webhook in ops/api (forge) for build api-image: " +
                                 hookOf("build", KomodoID("build", 1)) + "\n"));
    // Maps each address to its secret, so the comparison does not depend on the order in which
    // creations arrive. Two creations for one address would fall together here; the count of 4 of
    // 4 below covers that.
    std::map<std::string, std::string> made;
    for (const auto& req : creations()) {
      json body = json::parse(req.body);
      made[createdURL(body)] = createdSecret(body);
    }
    // Every resource has a secret of its own, and each has to end up with its own address: the
    // build's hook gets whsec-api-image-do-not-show and no other.
    std::map<std::string, std::string> want = {
        {listener(stackID(1), asked ? "refresh" : "deploy"), "whsec-immich-do-not-show"},
        {hookOf("build", KomodoID("build", 1)), "whsec-api-image-do-not-show"},
        {hookOf("repo", KomodoID("repo", 1), asked ? "clone" : "pull"), "whsec-scripts-do-not-show"},
        {hookOf("sync", KomodoID("sync", 1), asked ? "refresh" : "sync"), "whsec-infra-do-not-show"}};
    EXPECT_EQ(made, want);
    EXPECT_THAT(r.out, HasSubstr("\nDone: 4 of 4 change(s) successfully applied.\n"));
  }
}

// The repository is used by two kinds but read once, and its one hook counts for the stack alone.
// The sync on the same repository is "missing", because a hook's kind has to match as well as its
// target.
TEST_P(KmdWebhooksTest, ARepositoryThatAStackAndASyncShareIsListedOnce) {
  json others = {{"sync", {resource("sync", "infra", 1, "ops/infra")}}};
  seed({stack("core", 1, "ops/infra")}, {GitRepo("ops", "infra", {listener(stackID(1), "deploy")})}, json::object(),
       kBase, others);
  Outcome r = run({"--no-header"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stack   core    127.0.0.1/ops/infra   forge   enabled   ok (deploy)\n"
                               "sync    infra   127.0.0.1/ops/infra   forge   enabled   missing\n"));
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 1);
}

// Komodo drops pushes for a resource whose webhooks are off: --fix makes it no hook, new or replacing.
TEST_P(KmdWebhooksTest, AResourceWithWebhooksOffGetsNoHookFromFix) {
  // Two disabled resources with different starting points: the build has no hook at all, which
  // would otherwise call for a creation, and the sync has one on a former address, which would
  // otherwise call for a replacement.
  json build = resource("build", "api-image", 1, "ops/api");
  build["build"]["config"]["webhook_enabled"] = false;
  json sync = resource("sync", "infra", 1, "ops/infra");
  sync["sync"]["config"]["webhook_enabled"] = false;
  seed({stack("immich", 1, "ops/immich")},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy")}), GitRepo("ops", "api"),
        GitRepo("ops", "infra", {hookOf("sync", "infra", "sync", "https://old-komodo.example.com")})},
       json::object(), kBase, {{"build", {build}}, {"sync", {sync}}});
  // Run without --yes and with no input, so a question would end the run with an error. The status
  // 0 shows that nothing was asked. --orphans is added to show that the disabled sync's old hook
  // is not taken for an orphan either.
  Outcome r = run({"--fix", "--orphans"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("build   api-image   127.0.0.1/ops/api      forge     disabled   disabled\n"));
  EXPECT_THAT(r.out, HasSubstr("sync    infra       127.0.0.1/ops/infra    forge     disabled   disabled\n"));
  // The sync's hook does not count as "old base": where no current hook is found, being disabled
  // takes precedence in the summary.
  EXPECT_THAT(r.out, HasSubstr("0 old base, 2 disabled,"));
  EXPECT_THAT(r.out, HasSubstr("\n\nNothing to change.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  EXPECT_TRUE(hookChanges().empty());
}

// A hook on Komodo's former address still targets the resource: the new one is made first, then the old one goes.
TEST_P(KmdWebhooksTest, AHookOnAnOldBaseIsReplacedNewFirst) {
  // Differs from the current base in scheme, host and port, so the match rests on the listener
  // path and the target alone.
  const std::string old_base = "http://10.0.0.5:9120";
  // Two resources on the old address, the stack by id and the build by name, so that one
  // replacement can later fail while the other succeeds. The CI hook has to survive both.
  auto setup = [&](json options) {
    seed({stack("immich", 1, "ops/immich")},
         {GitRepo("ops", "immich", {"https://ci.example.com/x", listener(stackID(1), "refresh", old_base)}),
          GitRepo("ops", "api", {hookOf("build", "api-image", "", old_base)})},
         std::move(options), kBase, {{"build", {resource("build", "api-image", 1, "ops/api")}}});
  };
  setup(json::object());
  Outcome r = run({"--no-header"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stack   immich      127.0.0.1/ops/immich   forge   enabled   old base\n"));
  EXPECT_THAT(r.out, HasSubstr("build   api-image   127.0.0.1/ops/api      forge   enabled   old base\n"));
  Outcome records = run({"-o", "json"});
  // The record gives the address of the hook that was found, not of the one that ought to be
  // there.
  EXPECT_EQ(json::parse(records.out)[0]["url"], listener(stackID(1), "refresh", old_base));

  // Each replacement counts as two changes, a creation and a deletion, so two resources make 4.
  r = run({"--fix", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ContainsRegex(" - delete webhook #[0-9]+ in ops/immich \\(forge\\): " + old_base +
                                   "/listener/" + signature() + "/stack/" + stackID(1) +
                                   "/refresh \\(on an old webhook base; once its replacement is made\\)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 4 of 4 change(s) successfully applied.\n"));
  // All creations come before the first deletion, so during the change a resource may briefly have
  // two hooks but is not left without one.
  EXPECT_EQ(hookChanges(), (std::vector<std::string>{"POST", "POST", "DELETE", "DELETE"}));
  // The new hook has the default action deploy, although the old one had refresh: a replacement is
  // built afresh and does not copy the old hook. In the same way the build's hook by name is
  // replaced by one by id.
  EXPECT_EQ(hookURLs("ops/immich"),
            (std::vector<std::string>{"https://ci.example.com/x", listener(stackID(1), "deploy")}));
  EXPECT_EQ(hookURLs("ops/api"), std::vector<std::string>{hookOf("build", testing::KomodoID("build", 1))});

  // A replacement that could not be made keeps the old hook.
  setup({{"faults", {GitFault("POST hooks", "ops/api", {{"status", 500}, {"body", "full"}})}}});
  // The stack's creation and deletion go through, the build's creation fails and its deletion is
  // then held back. That gives 2 of 4 and status 1.
  r = run({"--fix", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("❌ Error creating [forge] ops/api (build api-image): "));
  EXPECT_THAT(r.out, ContainsRegex("❌ Not deleting \\[forge\\] ops/api \\(Webhook #[0-9]+\\): its replacement was "
                                   "not created\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 4 change(s) successfully applied.\n"));
  EXPECT_EQ(hookURLs("ops/api"), std::vector<std::string>{hookOf("build", "api-image", "", old_base)});
}

// Gitea, Forgejo and GitLab send a hook's pushes only for the branches its filter lets through; GitHub has no
// filter. A GitLab expression that cannot be checked here is said to be unknown, never ok or filtered.
TEST_P(KmdWebhooksTest, ABranchFilterThatKeepsTheBranchOutIsReported) {
  // Comes before any seeding, so the github instance is reported as skipped and not as passed.
  if (dialect() == "github") GTEST_SKIP() << "GitHub hooks have no branch filter";
  // `branch` is the branch configured on the stack, `filter` the pattern on the hook, and `state`
  // the expected last column.
  struct Case {
    std::string strategy;  // GitLab's branch_filter_strategy; "-" for a server that gives none
    std::string filter, branch, state;
  };
  const std::vector<Case> gitea = {
      {"", "", "main", "ok (deploy)"},           {"", "*", "main", "ok (deploy)"},
      {"", "main", "main", "ok (deploy)"},       {"", "{main,release/*}", "release/2.1", "ok (deploy)"},
      {"", "release/*", "main", "branch filtered"}, {"", "main", "dev", "branch filtered"},
      {"", "ma?n", "main", "ok (deploy)"},       {"", "[!m]*", "main", "branch filtered"},
      {"", "{dev", "main", "branch filtered"},  // Gitea lets nothing through a filter it cannot compile
  };
  const std::vector<Case> gitlab = {
      {"-", "", "main", "ok (deploy)"},
      {"-", "release/*", "release/2.1/fix", "ok (deploy)"},
      {"-", "release/*", "main", "branch filtered"},
      {"wildcard", "*-stable", "15-stable", "ok (deploy)"},
      {"wildcard", "main", "dev", "branch filtered"},
      {"wildcard", "ma?n", "main", "branch filtered"},  // only "*" is a wildcard
      {"all_branches", "release/*", "main", "ok (deploy)"},
      {"regex", "^(main|dev)$", "dev", "filter unknown"},  // an expression is not evaluated
      {"regex", "^release/", "main", "filter unknown"},
  };
  for (const auto& c : dialect() == "gitlab" ? gitlab : gitea) {
    json s = stack("immich", 1, "ops/immich");
    s["stack"]["config"]["branch"] = c.branch;
    json hook = GitHook(listener(stackID(1), "deploy"));
    if (dialect() == "gitlab") {
      hook["push_events_branch_filter"] = c.filter;
      // The dash leaves the member out of the hook altogether, which is a different case from
      // sending an empty strategy.
      if (c.strategy != "-") hook["branch_filter_strategy"] = c.strategy;
    } else {
      hook["branch_filter"] = c.filter;
    }
    seed({s}, {GitRepo("ops", "immich", {}, {{"hooks", {hook}}})});
    // Runs with --fix and -y, so a wrong decision to replace the hook would be carried out and
    // show up as a change. The row printed before it is checked in the same run.
    Outcome r = run({"--no-header", "--fix", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("stack   immich   127.0.0.1/ops/immich   forge   enabled   " + c.state + "\n"))
        << c.strategy << " " << c.filter << " " << c.branch;
    // A filtered hook, or one whose filter is not known, is reported, never changed.
    EXPECT_THAT(r.out, HasSubstr("Nothing to change.")) << c.filter;
  }
}

// Komodo's own address with its default port, and hooks written with it: one address, no duplicate made.
TEST_P(KmdWebhooksTest, TheDefaultPortWrittenOutIsTheSameAddress) {
  // Here the base Komodo reports carries both the default port and a trailing slash. One hook is
  // written with the port and one without, so the comparison has to even out either side.
  seed({stack("immich", 1, "ops/immich"), stack("web", 3, "ops/web")},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy", "https://komodo.example.com:443")}),
        GitRepo("ops", "web", {listener(stackID(3), "deploy")})},
       json::object(), "https://komodo.example.com:443/");
  // A secret is at hand and no confirmation is needed, so nothing but the recognised address
  // stands between this run and a duplicate hook.
  Outcome r = run({"--fix", "-y", "--secret", "whsec-given-by-flag"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 resource(s): 2 ok, 0 missing"));
  EXPECT_THAT(r.out, HasSubstr("\n\nNothing to change.\n"));
  EXPECT_TRUE(creations().empty());
}

// Unlike a repository that cannot be listed, which costs one row, a failure to read Komodo ends
// the run: without the base or the stacks there is nothing to compare hooks with.
TEST_P(KmdWebhooksTest, KomodoThatCannotBeReadFailsTheRun) {
  // This call is made for the configuration file and the environment; the fake's state is replaced
  // just below.
  seed({stack("immich", 1, "ops/immich")}, {});
  json s = KomodoSeed({stack("immich", 1, "ops/immich")});
  // A canned answer for the request that supplies the webhook base. Standard output has to remain
  // empty, so no part of a table is printed before the failure is known.
  s["komodo"]["core_info_response"] = {{"status", 500}, {"body", "down"}};
  fake.Seed(s);
  Outcome r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to read the webhook base from Komodo: komodo api error (status 500 Internal Server Error): "
            "down\n");

  // In the second round the base can be read and the listing is refused, so the message names the
  // stacks instead.
  s = KomodoSeed({});
  s["komodo"]["list_response"] = {{"status", 401}, {"body", "no"}};
  fake.Seed(s);
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: failed to retrieve stacks from Komodo: komodo api error (status 401 Unauthorized): no\n");
}

// An orphan is a hook on this Komodo's base and on a valid listener route whose target no longer
// exists. Both listeners and all six kinds count, and the search covers repositories that no
// resource uses, such as ops/old.
TEST_P(KmdWebhooksTest, OrphansAreHooksOfAnyKindWhoseTargetIsGone) {
  const std::string base = kBase;
  json others = {{"build", {resource("build", "api-image", 1, "ops/api")}},
                 {"procedure", {testing::KomodoResource("procedure", "nightly", 1)}},
                 {"action", {testing::KomodoResource("action", "cleanup", 1)}}};
  // The order of the hooks fixes their ids, since the fake numbers them across repositories: 1 to
  // 3 in ops/immich, 4 in ops/api and from 5 on in ops/old. Ids 10 and 12 are the existing
  // procedure and action, which is why the expected table goes from 9 to 11 to 13. Inserting a
  // hook shifts the numbers after it.
  seed({stack("immich", 1, "ops/immich")},
       {GitRepo("ops", "immich",
                {listener(stackID(1), "deploy"), listener(stackID(9), "deploy"), listener("immich", "refresh")}),
        GitRepo("ops", "api", {hookOf("build", "api-image")}),
        GitRepo("ops", "old",
                {listener("old-app", "refresh"), hookOf("build", "gone-build"), hookOf("repo", "gone-repo", "pull"),
                 hookOf("sync", "gone-sync", "sync"), hookOf("procedure", "gone", "main"),
                 hookOf("procedure", "nightly", "__ANY__"), hookOf("action", "gone-action", "main"),
                 hookOf("action", testing::KomodoID("action", 1), "main"),
                 // A hook of the other listener is Komodo's too.
                 base + "/listener/" + otherSignature() + "/stack/gone-lab/deploy",
                 // Not Komodo's routes, or not this Komodo's.
                 hookOf("build", "gone-build", "extra"), hookOf("server", "x", "y"),
                 "https://ci.example.com/listener/x",
                 "https://elsewhere.example.com/listener/" + signature() + "/stack/gone/deploy"})},
       json::object(), kBase, others);
  Outcome r = run({"--orphans"});
  // Orphans are a finding and not a failure, so a search that read everything ends with 0.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n2 resource(s): 2 ok, 0 missing"));
  // The ID column is as wide as the dialect's hook ids.
  bool gitea = dialect() != "github";  // GitHub's hook ids are long; the fake's others count from 1
  // Pads one-digit ids to the width of the widest, 13. GitHub's ids have nine digits, from
  // 480000001 on, so they need no padding.
  auto id = [&](int n) { return gitea ? std::to_string(n) + (n < 10 ? " " : "") : std::to_string(480000000 + n); };
  // The heading "ID" has two characters; with nine-digit ids its column needs seven more.
  std::string pad = gitea ? "" : "       ";
  EXPECT_THAT(r.out, HasSubstr("\n\nOrphaned Komodo webhooks (8):\n"
                               "KIND        ACCOUNT   REPOSITORY   ID" + pad + "   URL\n"
                               "----        -------   ----------   --" + pad + "   ---\n"
                               "stack       forge     ops/immich   " + id(2) + "   " + listener(stackID(9), "deploy") +
                               "\n"
                               "stack       forge     ops/old      " + id(5) + "   " + listener("old-app", "refresh") +
                               "\n"
                               "build       forge     ops/old      " + id(6) + "   " + hookOf("build", "gone-build") +
                               "\n"
                               "repo        forge     ops/old      " + id(7) + "   " +
                               hookOf("repo", "gone-repo", "pull") + "\n"
                               "sync        forge     ops/old      " + id(8) + "   " +
                               hookOf("sync", "gone-sync", "sync") + "\n"
                               "procedure   forge     ops/old      " + id(9) + "   " +
                               hookOf("procedure", "gone", "main") + "\n"
                               "action      forge     ops/old      " + id(11) + "   " +
                               hookOf("action", "gone-action", "main") + "\n"
                               "stack       forge     ops/old      " + id(13) + "   " + base + "/listener/" +
                               otherSignature() + "/stack/gone-lab/deploy\n"));
  // Each gone target is asked for by its kind's Get; the existing procedure and action by none.
  auto counters = fake.GetCounters();
  // GetStack is asked three times, for stackID(9), old-app and gone-lab; the other kinds have one
  // vanished target each.
  for (const char* type : {"GetStack", "GetBuild", "GetRepo", "GetResourceSync", "GetProcedure", "GetAction"}) {
    EXPECT_EQ(counters.Route(std::string("read ") + type).requests,
              std::string(type) == "GetStack" ? 3 : 1)
        << type;
  }
  // Without --fix the search changes nothing.
  EXPECT_EQ(counters.Route("DELETE hook").requests, 0);

  // --kind narrows the search to those kinds' hooks.
  Outcome narrow = run({"--orphans", "--kind", "procedure", "-o", "json"});
  EXPECT_EQ(narrow.code, 0) << narrow.err;
  // The only record is the orphan: the stack and the build are outside the chosen kind, and the
  // procedure "nightly" still exists.
  auto recs = json::parse(narrow.out);
  ASSERT_EQ(recs.size(), 1u) << narrow.out;
  EXPECT_EQ(recs[0]["kind"], "procedure");
  EXPECT_EQ(recs[0]["target"], "gone");
  EXPECT_EQ(recs[0]["hook_state"], "orphan");
}

TEST_P(KmdWebhooksTest, JsonOutputHoldsTheStacksAndTheOrphans) {
  // One hook that fits, one orphan beside it and one repository without hooks give the three kinds
  // of record compared below.
  seed({stack("immich", 1, "ops/immich"), stack("paperless", 2, "ops/paperless")},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy"), listener(stackID(9), "deploy")}),
        GitRepo("ops", "paperless", {})});
  Outcome r = run({"--orphans", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // ordered_json keeps the members as printed, whereas plain json would sort them by name and hide
  // a change of their order.
  auto records = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(records.size(), 3u) << r.out;
  std::vector<std::string> members;
  for (const auto& [key, value] : records[0].items()) members.push_back(key);
  // The member list is the same for every state of a resource: what does not apply is null and not
  // left out, as `error` here and `id` in the missing record.
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "name", "resource_id", "host", "repository", "account",
                                               "webhook_enabled", "hook_state", "action", "id", "url", "error"}));
  EXPECT_EQ(records[0]["kind"], "stack");
  EXPECT_EQ(records[0]["name"], "immich");
  EXPECT_EQ(records[0]["resource_id"], stackID(1));
  EXPECT_EQ(records[0]["host"], "127.0.0.1");
  EXPECT_EQ(records[0]["repository"], "ops/immich");
  EXPECT_EQ(records[0]["account"], "forge");
  EXPECT_EQ(records[0]["hook_state"], "ok");
  EXPECT_EQ(records[0]["action"], "deploy");
  EXPECT_EQ(records[0]["url"], listener(stackID(1), "deploy"));
  EXPECT_TRUE(records[0]["id"].is_number_integer());
  EXPECT_TRUE(records[0]["error"].is_null());
  EXPECT_EQ(records[0]["webhook_enabled"], true);
  EXPECT_EQ(records[1]["hook_state"], "missing");
  EXPECT_TRUE(records[1]["id"].is_null());
  members.clear();
  for (const auto& [key, value] : records[2].items()) members.push_back(key);
  // An orphan has no resource behind it, so it carries `target`, the text from the address, in
  // place of name and resource_id, and has neither webhook_enabled nor action.
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "target", "host", "repository", "account", "hook_state", "id",
                                               "url", "error"}));
  EXPECT_EQ(records[2]["kind"], "stack");
  EXPECT_EQ(records[2]["hook_state"], "orphan");
  EXPECT_EQ(records[2]["target"], stackID(9));
  EXPECT_EQ(records[2]["url"], listener(stackID(9), "deploy"));
  EXPECT_TRUE(records[2]["id"].is_number_integer());

  // The combination is refused before anything is changed, although -y would have allowed the
  // changes.
  Outcome fix = run({"--fix", "-y", "-o", "json"});
  EXPECT_EQ(fix.code, 1);
  EXPECT_THAT(fix.err, HasSubstr("--output json is only for a check: leave out --fix"));
  EXPECT_EQ(fake.GetCounters().Route("POST hooks").requests, 0);
}

TEST_P(KmdWebhooksTest, AnOrphanSeenThroughTwoAccountsIsDeletedOnce) {
  // The repository lies in the organisation that both users belong to, so each account's search
  // finds the same hook. Komodo has no resources here, which also covers the text for an empty
  // table.
  seed({}, {GitRepo("Docker", "old", {listener("gone", "deploy")})});
  // Has to follow seed(), which writes the file that this extends.
  secondAccount();
  Outcome r = run({"--orphans", "--all-accounts", "--fix", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("No resources found.\n\nOrphaned Komodo webhooks (1):\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 1);
}

// The stack "private" (number 2) whose owner has not given this key's user Read on it: Komodo lists it to no one
// here and refuses it by id and by name.
json privateStack() {
  json s = stack("private", 2, "ops/private");
  // Makes the fake hide the stack from listings and refuse its lookup, which differs from a stack
  // that is not there. The tests below rely on the command telling these two apart.
  s["readable"] = false;
  return s;
}

// A target missing from Komodo's listing is not yet proof that it is gone, so each is looked up by
// itself. One that Komodo refuses to show is "hidden" and its hooks stay.
TEST_P(KmdWebhooksTest, AHookOfAStackTheKeyCannotSeeIsHiddenNeverDeleted) {
  auto setup = [&] {
    // Four hooks name three unlisted targets: stackID(9) in two repositories, stackID(2) and
    // "private". Equal targets share a lookup, hence three GetStack requests for four rows.
    seed({stack("immich", 1, "ops/immich"), privateStack()},
         {GitRepo("ops", "immich", {listener(stackID(1), "deploy"), listener(stackID(9), "deploy")}),
          GitRepo("ops", "private", {listener(stackID(2), "deploy"), listener("private", "refresh")}),
          GitRepo("ops", "old", {listener(stackID(9), "refresh")})});
  };
  setup();
  Outcome r = run({"--orphans"});
  // Hidden targets do not make the status 1; a lookup that fails does, as the test with the 502
  // answer checks.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\n\nOrphaned Komodo webhooks (2):\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nKomodo webhooks whose target Komodo did not confirm gone (2), never deleted:\n"));
  EXPECT_THAT(r.out,
              ContainsRegex("\nstack +forge +ops/private +[0-9]+ +" + listener(stackID(2), "deploy") + " +hidden\n"));
  EXPECT_THAT(r.out,
              ContainsRegex("\nstack +forge +ops/private +[0-9]+ +" + listener("private", "refresh") + " +hidden\n"));
  // One lookup per stack named: the gone one twice, the hidden one by id and by name.
  EXPECT_EQ(fake.GetCounters().Route("read GetStack").requests, 3);

  Outcome records = run({"--orphans", "-o", "json"});
  EXPECT_EQ(records.code, 0) << records.err;
  std::vector<std::string> kinds;
  for (const auto& rec : json::parse(records.out)) {
    // Records of resources have no `target`, so this leaves just the hooks found by the search.
    if (!rec.contains("target")) continue;
    kinds.push_back(rec["hook_state"].get<std::string>() + " " + rec["repository"].get<std::string>() + " " +
                    rec["target"].get<std::string>() + " " + rec["error"].dump());
  }
  // Orphans come before hidden hooks. The trailing null is the `error` member: being refused is an
  // answer, not an error.
  EXPECT_EQ(kinds, (std::vector<std::string>{"orphan ops/immich " + stackID(9) + " null",
                                             "orphan ops/old " + stackID(9) + " null",
                                             "hidden ops/private " + stackID(2) + " null",
                                             "hidden ops/private private null"}));

  // The mend deletes what is gone and leaves the hidden stack's hooks.
  setup();
  // Both deletions concern stackID(9). The checks after it read the repositories themselves, to
  // show that the right two hooks went.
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
  // 50 hooks but 25 different targets, so the number of lookups shows whether equal targets are
  // asked for once.
  seed({}, {GitRepo("ops", "a", urls), GitRepo("ops", "b", urls)});
  // Set after seeding. The delay holds requests open long enough to overlap; with instant answers
  // the highest number in flight might stay below the limit.
  fake.SetLatency(std::chrono::milliseconds(100));
  Outcome r = run({"--orphans", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 50u);
  auto counters = fake.GetCounters().Route("read GetStack");
  EXPECT_EQ(counters.requests, 25);
  // Exactly ten: fewer would mean that the lookups do not make use of the limit, more that they
  // exceed it.
  EXPECT_EQ(counters.max_in_flight, 10);
}

TEST_P(KmdWebhooksTest, AStackThatCannotBeLookedUpIsUnknownNeverDeletedAndEndsWithOne) {
  json flaky = privateStack();
  // Replaces the refusal with a gateway failure, which says nothing about whether the stack
  // exists.
  flaky["detail_response"] = {{"status", 502}, {"body", "<html>Bad Gateway</html>"}};
  // "private" and "gone" are named in the same repository, so the run has to delete one hook and
  // keep its neighbour.
  seed({stack("immich", 1, "ops/immich"), flaky},
       {GitRepo("ops", "immich", {listener(stackID(1), "deploy")}),
        GitRepo("ops", "private", {listener("private", "deploy"), listener("gone", "deploy")})});
  Outcome r = run({"--orphans", "--fix", "-y"});
  // The status is 1 although the one planned change succeeded, because a target was left
  // undecided. Standard error stays empty since the reason is given in the hook's own row.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("   " + listener("private", "deploy") +
                               "   unknown: komodo api error (status 502 Bad Gateway): <html>Bad Gateway</html>\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_EQ(hookURLs("ops/private"), std::vector<std::string>{listener("private", "deploy")});

  Outcome records = run({"--orphans", "-o", "json"});
  EXPECT_EQ(records.code, 1);
  // The orphan was deleted by the run before, and unconfirmed hooks come last, so the final record
  // is the unknown one. Here the reason is in `error`.
  auto last = json::parse(records.out).back();
  EXPECT_EQ(last["hook_state"], "unknown");
  EXPECT_EQ(last["error"], "komodo api error (status 502 Bad Gateway): <html>Bad Gateway</html>");
}

TEST_P(KmdWebhooksTest, AnOrphanSearchThatCouldNotReadEverythingEndsWithOne) {
  // forge2's token is refused; ops/broken's hooks cannot be listed. forge's orphan in ops/old is still found.
  auto setup = [&] {
    // No resource uses these repositories; they are reached by searching the accounts. The fault
    // concerns one repository, so the rest of the same account can still be read.
    seed({},
         {GitRepo("ops", "old", {listener("gone", "deploy")}), GitRepo("ops", "broken", {listener("x", "deploy")})},
         {{"faults", {GitFault("GET hooks", "ops/broken", {{"status", 500}, {"body", "boom"}})}}});
    secondAccount();
    // Has to come after secondAccount(), which sets a valid token. This one belongs to neither
    // seeded user.
    app.env.Set("OSTREL_GIT_FORGE2_TOKEN", "t-wrong");
  };
  setup();
  Outcome r = run({"--orphans", "--all-accounts", "--fix", "-y"});
  // What was found is still mended, and the 1 tells the caller that there may be more orphans than
  // those listed.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge': the webhooks of ops/broken could not be "
                               "listed: webhook api error (status 500 Internal Server Error): boom\n"));
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge2': "));
  EXPECT_THAT(r.out, HasSubstr("\nOrphaned Komodo webhooks (1):\n"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 1 of 1 change(s) successfully applied.\n"));
  EXPECT_TRUE(hookURLs("ops/old").empty());

  // A "no" after a partial read, a check, and records: all end with 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--orphans", "--all-accounts", "--fix"}, {"--orphans", "--all-accounts"},
        {"--orphans", "--all-accounts", "-o", "json"}}) {
    // Brings the orphan back, which the first run deleted, and empties the counters for the check
    // on deletions.
    setup();
    // The answer matters to the first set of arguments alone, as the other two have no --fix and
    // ask nothing.
    r = run(args, "n\n");
    // The three argument lists have 3, 2 and 4 entries, so the printed size tells which one
    // failed.
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account 'forge2': ")) << args.size();
    EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 0);
  }
  // `r` still holds the last run, the one with -o json, so that entry has to stay last in the
  // list. Warnings go to standard error and leave the output valid JSON.
  EXPECT_EQ(json::parse(r.out).size(), 1u);
}

// The complete values used by the creation test. run() already looks for their fixed parts in each
// outcome; this list states the same for the full texts.
const std::vector<std::string> kSecrets = {"whsec-immich-do-not-show", "whsec-given-by-flag",
                                           "whsec-from-the-environment"};

void expectNoSecret(const Outcome& r) {
  for (const auto& s : kSecrets) {
    EXPECT_THAT(r.out, Not(HasSubstr(s)));
    EXPECT_THAT(r.err, Not(HasSubstr(s)));
  }
}

// Three sources of a secret are tried in turn: the stack's own, then --secret, then the
// environment variable. A stack with its own is not affected by the other two, and one with none
// from any source gets no hook.
TEST_P(KmdWebhooksTest, FixCreatesTheMissingHooksWithTheRightSecret) {
  // immich has its own secret; worker has none, so the flag's or the environment's applies.
  auto worker = stack("worker", 4, "ops/shared");
  // An empty secret counts as having none, so this stack depends on the one given to the run.
  worker["stack"]["config"]["webhook_secret"] = "";
  auto setup = [&] {
    seed({stack("immich", 1, "ops/immich"), worker}, {GitRepo("ops", "immich"), GitRepo("ops", "shared")});
  };
  // Compares the whole body and not single members, so an extra or missing member fails too.
  auto expectBody = [&](const testing::LoggedRequest& req, const std::string& stack, const std::string& secret,
                        const std::string& action) {
    json want = {{"config", {{"url", listener(stack, action)}, {"content_type", "json"}, {"secret", secret}}},
                 {"events", {"push"}},
                 {"active", true}};
    if (dialect() == "gitlab") {
      // GitLab sends the secret back as X-Gitlab-Token, which Komodo's gitlab listener checks.
      want = {{"url", listener(stack, action)},
              {"push_events", true},
              {"token", secret},
              {"enable_ssl_verification", true}};
    } else if (dialect() == "github") {
      // GitHub's API calls an ordinary webhook "web"; Gitea instead expects the type of the
      // receiver.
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
  // The creations may arrive in either order, so the path decides which body to expect.
  for (const auto& req : made) {
    if (req.path.find("/immich/") != std::string::npos) {
      expectBody(req, stackID(1), "whsec-immich-do-not-show", "deploy");
    } else {
      expectBody(req, stackID(4), "whsec-given-by-flag", "deploy");
    }
  }
  // The plan prints the full addresses before anything is changed, and the secrets appear nowhere
  // in it.
  EXPECT_THAT(r.out, HasSubstr("\nThe following changes will be made:\n"
                               " - create a webhook in ops/immich (forge) for stack immich: " +
                               listener(stackID(1), "deploy") + "\n - create a webhook in ops/shared (forge) for "
                               "stack worker: " + listener(stackID(4), "deploy") + "\n\nApplying changes...\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ Created: [forge] ops/shared -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 2 change(s) successfully applied.\n"));
  EXPECT_EQ(hookURLs("ops/shared"), std::vector<std::string>{listener(stackID(4), "deploy")});
  // A second check finds the new hooks ok, which shows that the addresses made by --fix are those
  // the check looks for.
  Outcome again = run({"--no-header"});
  EXPECT_THAT(again.out, HasSubstr("2 resource(s): 2 ok, 0 missing"));

  // From the environment, with --action refresh.
  setup();
  // Stays set for later runs until it is removed again, since seed() does not touch it. No
  // --secret is given here, so the flag cannot mask it.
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
  // The hook without a secret is left out of the plan, so the summary says 1 of 1 while the status
  // is 1 to show that something remains undone.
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
    // Three changes are due: a creation for each stack and the deletion of the orphan in ops/web.
    seed({stack("immich", 1, "ops/immich"), stack("web", 3, "ops/web")},
         {GitRepo("ops", "immich"), GitRepo("ops", "web", {listener("gone", "deploy")})}, std::move(options));
  };
  setup(json::object());
  // "n" is a decision and ends with 0, while an ended input is no answer at all and ends with 1
  // and a hint at --yes. Both have to leave the hooks untouched, so one seed serves both rounds.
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
  // The server repeats the secret in its message, and the error line shows asterisks in its place,
  // so a secret is also removed from text that comes from outside.
  EXPECT_THAT(r.out, HasSubstr("❌ Error creating [forge] ops/web (stack web): webhook creation failed (status 422 "
                               "Unprocessable Entity): echo ********\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ Created: [forge] ops/immich -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("✅ Deleted: [forge] ops/web -> Webhook #"));
  EXPECT_THAT(r.out, HasSubstr("\nDone: 2 of 3 change(s) successfully applied.\n"));
  // Stricter than the check in run(): not even the common beginning of the secrets may appear.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("whsec-")));
  // The orphan went although the creation in the same repository failed. Unlike a hook on an old
  // base, it is not waiting for a replacement.
  EXPECT_TRUE(hookURLs("ops/web").empty());
}

TEST_P(KmdWebhooksTest, NothingToMendAndADisabledStackIsStillChecked) {
  auto off = stack("immich", 1, "ops/immich");
  // The hook itself is in order, so the state remains "ok (deploy)" while the Komodo column says
  // disabled. The state "disabled" appears in the earlier test, where no current hook was found.
  off["stack"]["config"]["webhook_enabled"] = false;
  seed({off}, {GitRepo("ops", "immich", {listener(stackID(1), "deploy")})});
  // No -y and no input: with nothing to change the run has to finish without a question.
  Outcome r = run({"--fix"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stack   immich   127.0.0.1/ops/immich   forge     disabled   ok (deploy)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nNothing to change.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
}

// Groups nest on GitLab only: a stack's repository "Docker/sub/web" is the project web of the subgroup Docker/sub.
TEST_P(KmdWebhooksTest, AProjectInANestedGroupIsCheckedAndMended) {
  // A path with more than two parts would not name a repository in the other dialects.
  if (dialect() != "gitlab") GTEST_SKIP() << "only GitLab nests groups";
  // The first argument of GitRepo is the whole group path. Both projects are in the subgroup, one
  // with its hook and one without, so the check and the mend each have something to show.
  seed({stack("api", 1, "Docker/sub/api"), stack("web", 2, "Docker/sub/web")},
       {GitRepo("Docker/sub", "api", {listener(stackID(1), "deploy")}), GitRepo("Docker/sub", "web")});
  Outcome check = run({"--no-header"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("stack   api   127.0.0.1/Docker/sub/api   forge   enabled   ok (deploy)\n"));
  EXPECT_THAT(check.out, HasSubstr("stack   web   127.0.0.1/Docker/sub/web   forge   enabled   missing\n"));

  Outcome fix = run({"--fix", "-y"});
  EXPECT_EQ(fix.code, 0) << fix.err;
  auto made = creations();
  // ASSERT stops the test here if no request was made, since the lines below read its first
  // element.
  ASSERT_EQ(made.size(), 1u) << fix.out;
  // The project is named by its whole path as one segment.
  EXPECT_THAT(made[0].target, HasSubstr("/api/v4/projects/Docker%2Fsub%2Fweb/hooks"));
  EXPECT_EQ(createdSecret(json::parse(made[0].body)), "whsec-web-do-not-show");
  // Reads the hook back through the encoded project path, which confirms that it was stored in the
  // subgroup's project.
  EXPECT_EQ(hookURLs("Docker/sub/web"), std::vector<std::string>{listener(stackID(2), "deploy")});
}

}  // namespace
}  // namespace ostrel::cmd
