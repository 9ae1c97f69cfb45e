/*
 * Checks the Git client in two ways. Parts that need no server, such as URL cleaning, Link
 * headers, decoders and host names, are run over tables of inputs and expected values. Requests go
 * through a real transport to a fake server: a test seeds repositories and faults, calls the
 * client, then compares the returned value or error with what is wanted, and the server's log and
 * counters with the requests that should have gone out. Many of these tests loop over the three
 * dialects, and each round seeds the server afresh, so its log and counters hold that round's
 * requests alone.
 */
#include "pkg/git/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "support/fake_forge.h"

namespace ostrel::git {

// Opens the private listings that take a page limit, so that a test can reach the limit with 3
// pages instead of kMaxPages. Client names this struct as a friend in ostrel::git, so it has to
// stay in that namespace: inside the unnamed namespace below it would be another type without
// access.
struct ClientTestPeer {
  static Result<std::vector<Repository>> ListRepositories(const Client& c, int maxPages) {
    return c.listRepositories(maxPages);
  }
  static Result<std::vector<RepositoryWithHooks>> ListRepositoriesWithHooks(const Client& c, int maxPages) {
    return c.listRepositoriesWithHooks(maxPages);
  }
};

namespace {

// `prefix` followed by `i` (GCC 12 warns falsely on a literal + std::to_string in release builds).
std::string numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitRepo;
using testing::GitSeed;

TEST(NewClient, CleansTheURLAndInfersTheDialect) {
  struct Case {
    std::string url, type;
    std::string wantURL, wantType;
  } cases[] = {
      {"https://git.example.com///", "gitea", "https://git.example.com", "gitea"},
      {"", "github", "https://api.github.com", "github"},
      {"/", "github", "https://api.github.com", "github"},
      {"", "", "", "gitea"},
      {"https://api.github.com/", "", "https://api.github.com", "github"},
      {"https://ghe.corp/api/v3?via=github.com", "", "https://ghe.corp/api/v3?via=github.com", "github"},
      {"https://GitHub.com", "", "https://GitHub.com", "gitea"},  // the host test is case-sensitive
      {"https://code.example.org", "forgejo", "https://code.example.org", "forgejo"},
      {"https://api.github.com", "GitHub", "https://api.github.com", "GitHub"},
      {"", "gitlab", "https://gitlab.com/api/v4", "gitlab"},
      {"https://gitlab.example.com/api/v4/", "", "https://gitlab.example.com/api/v4", "gitlab"},
      {"https://code.example.com/GitLab", "", "https://code.example.com/GitLab", "gitlab"},
      {"https://github.com/gitlab", "", "https://github.com/gitlab", "github"},
  };
  // The client keeps a plain pointer to its transport, so the transport is declared outside the
  // loop and outlives each client. Nothing is sent through it in this test.
  http::Transport transport;
  for (const auto& c : cases) {
    Client client = NewClient(transport, "acct", c.url, "tok", c.type);
    EXPECT_EQ(client.BaseURL, c.wantURL) << c.url << " " << c.type;
    EXPECT_EQ(client.ProviderType, c.wantType) << c.url << " " << c.type;
    // The two flags compare the type exactly. For the row with type "GitHub" both are expected to
    // be false, so that account is handled in the Gitea dialect although its URL is GitHub's.
    EXPECT_EQ(client.IsGitHub(), c.wantType == "github") << c.url << " " << c.type;
    EXPECT_EQ(client.IsGitLab(), c.wantType == "gitlab") << c.url << " " << c.type;
    EXPECT_EQ(client.AccountName, "acct");
    EXPECT_EQ(client.Token, "tok");
  }
}

TEST(LinkHeader, FindsTheNextRelationOnly) {
  struct Case {
    std::string header;
    bool next;
  } cases[] = {
      {R"(<https://api.github.com/user/repos?page=2>; rel="next", <https://api.github.com/user/repos?page=5>; rel="last")",
       true},
      {R"(<https://api.github.com/user/repos?page=1>; rel="prev", <https://api.github.com/user/repos?page=1>; rel="first")",
       false},
      {R"(<https://git.example.com/api/v1/user/repos?limit=50&page=2>; rel="next",<https://git.example.com/api/v1/user/repos?limit=50&page=3>; rel="last")",
       true},
      {R"(<https://x/a?q=1,2;rel="next">; rel="last")", false},  // "," and ";" inside the address
      {R"(<https://x/a>; title="a, rel=next"; rel="prev")", false},
      {R"(<https://x/a>; rel=next)", true},
      {R"(<https://x/a>; REL="Next")", true},
      {R"(<https://x/a>; rel="prev next")", true},
      {R"(<https://x/a>; rel="nextpage")", false},
      {R"(<https://x/a>)", false},
      {"", false},
      {"garbage; rel=\"next\"", false},
      {R"(<https://x/a; rel="next")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasNextLink(c.header), c.next) << c.header;

  // The response has two Link headers whose names differ in case, and the relation sits in the
  // second. The lookup must therefore ignore the case of header names and must not stop at the
  // first Link header, whose only relation is "last".
  http::Response res;
  res.headers = {{"Content-Type", "application/json"}, {"link", R"(<https://x/2>; rel="last")"},
                 {"LINK", R"(<https://x/2>; rel="next")"}};
  EXPECT_TRUE(HasNextLink(res));
}

// Keeps three states of the scopes apart: a list, an empty text when the header came without a
// value, and nullopt when there was no header. Merging the last two would make a token without
// scopes look like one whose scopes are not told. The rate numbers are read leniently: " 60 "
// gives 60, whereas "many" gives nullopt and does not spoil the rest of the identity.
TEST(IdentityOf, ReadsScopesAndRateLimitFromTheHeaders) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> scopes;
    std::optional<std::int64_t> remaining, limit;
  };
  const std::vector<Case> cases = {
      {{{"X-OAuth-Scopes", "repo, admin:repo_hook"}, {"x-ratelimit-remaining", "4999"}, {"x-ratelimit-limit", "5000"}},
       "repo, admin:repo_hook", 4999, 5000},
      {{{"x-oauth-scopes", ""}}, "", std::nullopt, std::nullopt},  // a classic token without scopes
      {{}, std::nullopt, std::nullopt, std::nullopt},                // fine-grained: no header at all
      {{{"X-RateLimit-Remaining", "many"}, {"X-RateLimit-Limit", " 60 "}}, std::nullopt, std::nullopt, 60},
  };
  for (const auto& c : cases) {
    http::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    res.headers = c.headers;
    res.body = R"({"id": 1, "login": "octo"})";
    Identity id = IdentityOf(res);
    ASSERT_TRUE(id.user);
    EXPECT_EQ(id.user->UserName, "octo");
    EXPECT_EQ(id.scopes, c.scopes);
    EXPECT_EQ(id.rate_remaining, c.remaining);
    EXPECT_EQ(id.rate_limit, c.limit);
  }
  // A status outside 2xx yields no user, but the status code is still reported and the error holds
  // the status line. Callers can thus tell a refused token (401 here) from an answer that never
  // came, where the status stays 0.
  http::Response refused;
  refused.status_code = 401;
  refused.status = "401 Unauthorized";
  refused.headers = {{"X-OAuth-Scopes", "repo"}};
  Identity id = IdentityOf(refused);
  EXPECT_FALSE(id.user);
  EXPECT_EQ(id.status, 401);
  EXPECT_EQ(id.error->message(), "status 401 Unauthorized");
}

// Walks through the ways an answer can lack a version: the member is absent, it has the wrong JSON
// type, or the status is not 2xx. Each has its own message, so the exact wording is part of what
// is checked.
TEST(VersionOf, NeedsAVersion) {
  http::Response res;
  res.status_code = 200;
  res.status = "200 OK";
  res.body = R"({"version": "1.22.3"})";
  EXPECT_EQ(VersionOf(res).value(), "1.22.3");
  res.body = "{}";
  EXPECT_EQ(VersionOf(res).error().message(), "the answer names no version");
  res.body = R"({"version": 1})";
  EXPECT_THAT(VersionOf(res).error().message(), StartsWith("the answer is no version: "));
  // The body still holds the version of the wrong type from the step before. That the message now
  // speaks of the status shows that the status is judged before the body is decoded.
  res.status_code = 404;
  res.status = "404 Not Found";
  EXPECT_EQ(VersionOf(res).error().message(), "status 404 Not Found");
}

// A GitHub hook's own URL is the API address of the hook record, while the address it delivers to
// stands in the config. Taking URL first would give ".../hooks/1" for the first row instead of the
// CI address. An empty "url" in the config counts as missing, and with neither value the result is
// empty.
TEST(Hook, TargetURLPrefersTheConfigsURL) {
  struct Case {
    std::map<std::string, std::string> config;
    std::string url, want;
  } cases[] = {
      {{{"url", "https://ci.example.com/hook"}}, "https://api.github.com/repos/a/b/hooks/1",
       "https://ci.example.com/hook"},
      {{{"url", ""}}, "https://own", "https://own"},
      {{}, "https://own", "https://own"},
      {{{"content_type", "json"}}, "", ""},
  };
  for (const auto& c : cases) {
    Hook h;
    h.Config = c.config;
    h.URL = c.url;
    EXPECT_EQ(h.TargetURL(), c.want);
  }
}

// Runs through the four combinations of the Gitea and the GitHub flag. The GitLab flag stays false
// here and is checked with the GitLab decoder. In the list, the one spelled-out std::pair gives
// the element type; the braced entries after it could not be deduced by themselves.
TEST(Repository, EitherFlagMeansAutoDelete) {
  for (auto [gitea, github] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    Repository r;
    r.DefaultDeleteBranchAfterMerge = gitea;
    r.DeleteBranchOnMerge = github;
    EXPECT_EQ(r.IsAutoDeleteBranch(), gitea || github);
  }
}

TEST(DecodeHooks, SettingsWrittenAsNumbersOrBooleansAreKeptAsText) {
  // GitHub documents config.insecure_ssl as a string or a number.
  std::vector<Hook> hooks;
  // The first hook has a full record, the second little more than an id and a config, so the call
  // also shows that missing members do no harm. The config map holds text, and scalars are turned
  // into it as JSON writes them: 0 becomes "0", true becomes "true" and 1.5 becomes "1.5".
  auto s = DecodeHooks(R"([{"id":1,"type":"Repository","name":"web","active":true,"events":["push"],
      "config":{"url":"https://ci.example.com","content_type":"json","insecure_ssl":0,"secret":"********"},
      "updated_at":"2019-06-03T00:57:16Z","created_at":"2019-06-03T00:57:16Z"},
      {"id":2,"config":{"url":"https://b","insecure_ssl":true,"weight":1.5}}])",
                          hooks);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].Config.at("insecure_ssl"), "0");
  EXPECT_EQ(hooks[0].TargetURL(), "https://ci.example.com");
  EXPECT_EQ(hooks[0].Events, std::vector<std::string>{"push"});
  EXPECT_EQ(FormatRFC3339(hooks[0].CreatedAt), "2019-06-03T00:57:16Z");
  EXPECT_EQ(hooks[1].Config.at("insecure_ssl"), "true");
  EXPECT_EQ(hooks[1].Config.at("weight"), "1.5");

  // Other wrong types still fail the whole answer.
  EXPECT_FALSE(DecodeHooks(R"([{"id":"1"}])", hooks).has_value());
  // The leniency towards config values ends at scalars: an object under "url" has no plain text
  // form and fails the answer.
  EXPECT_FALSE(DecodeHooks(R"([{"config":{"url":{"nested":1}}}])", hooks).has_value());
  EXPECT_FALSE(DecodeHooks(R"([{"updated_at":"yesterday"}])", hooks).has_value());
  // The vector held two hooks before the failing calls. A failed decode must leave it empty, so a
  // caller that overlooks the error cannot go on with hooks from an earlier answer.
  EXPECT_TRUE(hooks.empty());
}

TEST(DecodeGitLab, ProjectsAndHooksMapOntoTheSharedRecords) {
  std::vector<Repository> repos;
  // The first project differs from what a naive mapping would take: its "name" is "App", but Name
  // comes from "path" and is "app". Its visibility "internal" counts as private, since only
  // "public" does not, and the mere presence of forked_from_project makes it a fork. The second
  // project leaves most members out and has null for the branch setting, which must read as off
  // and not as an error.
  auto s = DecodeGitLabProjects(R"([{"id":12,"name":"App","path":"app","path_with_namespace":"grp/sub/app",
      "visibility":"internal","remove_source_branch_after_merge":true,"default_branch":"main",
      "namespace":{"id":4,"full_path":"grp/sub","kind":"group"},"forked_from_project":{"id":3},
      "web_url":"https://gl/grp/sub/app","last_activity_at":"2024-05-01T12:00:00.000Z"},
      {"id":13,"path":"pub","path_with_namespace":"alice/pub","visibility":"public",
       "namespace":{"id":1,"full_path":"alice"},"remove_source_branch_after_merge":null}])",
                                repos);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].ID, 12);
  EXPECT_EQ(repos[0].Name, "app");
  EXPECT_EQ(repos[0].FullName, "grp/sub/app");
  EXPECT_EQ(repos[0].Owner.UserName, "grp/sub");
  EXPECT_EQ(repos[0].Visibility, "internal");
  EXPECT_TRUE(repos[0].Private);
  EXPECT_TRUE(repos[0].Fork);
  EXPECT_TRUE(repos[0].IsAutoDeleteBranch());
  EXPECT_EQ(repos[0].HTMLURL, "https://gl/grp/sub/app");
  // The server writes the time with a fraction, "12:00:00.000Z". It has to parse as RFC 3339 and
  // is formatted without the zero fraction.
  EXPECT_EQ(FormatRFC3339(repos[0].UpdatedAt), "2024-05-01T12:00:00Z");
  EXPECT_FALSE(repos[1].Private);
  EXPECT_FALSE(repos[1].Fork);
  EXPECT_FALSE(repos[1].IsAutoDeleteBranch());
  EXPECT_FALSE(DecodeGitLabProjects(R"([{"visibility":true}])", repos));
  // As with the other decoders, a failure clears the two projects decoded before it.
  EXPECT_TRUE(repos.empty());

  std::vector<Hook> hooks;
  // Three hooks cover the activity rule: no alert_status and "executable" are active,
  // "temporarily_disabled" is not. They also cover the events: those switched on are kept without
  // the "_events" ending, so push_events and tag_push_events give "push" and "tag_push", while
  // push_events set to false is left out. enable_ssl_verification is true as well, but it is no
  // event and must not appear in the list.
  s = DecodeGitLabHooks(R"([{"id":1,"url":"https://k/listener/gitlab/stack/x/deploy","push_events":true,
      "tag_push_events":true,"enable_ssl_verification":true,"created_at":"2024-05-01T12:00:00Z"},
      {"id":2,"url":"https://b","alert_status":"temporarily_disabled","push_events":false,"merge_requests_events":true},
      {"id":3,"url":"https://c","alert_status":"executable","push_events_branch_filter":"^(main|dev)$",
       "branch_filter_strategy":"regex"}])",
                        hooks);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].TargetURL(), "https://k/listener/gitlab/stack/x/deploy");
  EXPECT_EQ(hooks[0].Events, (std::vector<std::string>{"push", "tag_push"}));
  EXPECT_TRUE(hooks[0].Active);
  EXPECT_EQ(FormatRFC3339(hooks[0].CreatedAt), "2024-05-01T12:00:00Z");
  EXPECT_FALSE(hooks[1].Active);
  EXPECT_EQ(hooks[1].Events, std::vector<std::string>{"merge_requests"});
  EXPECT_TRUE(hooks[2].Active);
  // A server without branch_filter_strategy has wildcard filters only.
  EXPECT_EQ(hooks[0].BranchFilter, "");
  EXPECT_EQ(hooks[0].BranchFilterStrategy, "wildcard");
  EXPECT_EQ(hooks[2].BranchFilter, "^(main|dev)$");
  EXPECT_EQ(hooks[2].BranchFilterStrategy, "regex");
}

// The three dialects, as a test table's rows name them.
struct Dialect {
  std::string name;  // the fake's seed part and the provider type
  std::string prefix;
  std::string auth;  // the Authorization value for token "tok"

  bool gitlab() const { return name == "gitlab"; }
  // The path of repository owner/repo, escaped as the client sends it.
  std::string repo(const std::string& owner, const std::string& name) const {
    // GitLab names a project by its whole path as one segment, so the slashes inside are escaped:
    // owner "Docker/sub" and name "authentik" give /api/v4/projects/Docker%2Fsub%2Fauthentik. The
    // other dialects' path is joined without escaping, so pass only plain names for them. The
    // parameter `name` hides the field of the same name here, which is why the dialect is asked
    // through gitlab().
    if (gitlab()) return prefix + "/projects/" + http::EscapePathSegment(owner + "/" + name);
    return prefix + "/repos/" + owner + "/" + name;
  }
  // The path of the repository listing, up to its query.
  std::string listing() const { return prefix + (gitlab() ? "/projects?" : "/user/repos?"); }
  // The query GitLab's hook listings begin with.
  std::string hooksQuery() const { return gitlab() ? "?per_page=100" : ""; }
  // The JSON member that carries the branch setting in a repository record. It differs per
  // dialect, so a test that seeds the setting must take the member from here; under another
  // dialect's name the client would not read it.
  std::string autoDeleteMember() const {
    return name == "github" ? "delete_branch_on_merge"
           : gitlab()       ? "remove_source_branch_after_merge"
                            : "default_delete_branch_after_merge";
  }
  // The update operation as the fake's faults name it, since GitLab changes a project with PUT and
  // the others with PATCH. A fault set for the wrong method would not be hit, and the test would
  // see the fake's ordinary answer.
  std::string updateOp() const { return gitlab() ? "PUT repo" : "PATCH repo"; }
};
// The order matters: tests take GitHub as index 0, the Gitea dialect as index 1, and kGitLab
// refers to index 2. GitLab's Authorization value is empty because its token travels in the
// PRIVATE-TOKEN header instead.
const Dialect kDialects[] = {
    {"github", "", "Bearer tok"}, {"gitea", "/api/v1", "token tok"}, {"gitlab", "/api/v4", ""}};
const Dialect& kGitLab = kDialects[2];

// Transport limit of the tests: long enough for loopback, short enough for stalls.
http::Options testOptions() {
  http::Options o;
  // The faults that stall use 2000 ms, well above this limit, so they end as timeouts. Raising
  // this value to 2000 or more would let those answers arrive and the tests that expect a failure
  // would break; each stalled request also costs about this much running time.
  o.timeout = std::chrono::milliseconds(800);
  return o;
}

// Builds n repositories named r0, r1 and so on under one owner. The number in the name is the
// position in the seed, so a listing test can check the order by comparing element i with "r" and
// i.
std::vector<json> repos(int n, const std::string& owner = "alice") {
  std::vector<json> out;
  for (int i = 0; i < n; ++i) out.push_back(GitRepo(owner, numbered("r", i)));
  return out;
}

// Fixture with one fake server and one transport per test. Tests with tables call seed() again for
// each row rather than starting a new server. The seeded account is "alice" with token "tok" and
// the organisation "Docker"; client() uses the same token unless told otherwise, so a test of a
// refusal passes another one.
class ForgeTest : public ::testing::Test {
 protected:
  FakeForge fake;
  // Members are destroyed in reverse order, so the transport goes before the server it is
  // connected to. It comes with the short test timeout, and the clients of a test share it.
  http::Transport transport{testOptions()};

  Client client(const Dialect& d, const std::string& token = "tok") {
    return NewClient(transport, "acct", fake.URL(), token, d.name);
  }
  // Replaces the server's state and then clears what it has recorded, so the log and counters
  // start at nothing for the calls that follow. The order is needed because Reset keeps the seeded
  // repositories. `options` carries further seed settings, such as faults, page size limits or
  // missing paging headers.
  void seed(const Dialect& d, std::vector<json> rs, json options = json::object()) {
    fake.Seed(GitSeed(d.name, {{"alice", "tok", {"Docker"}}}, std::move(rs), std::move(options)));
    fake.Reset();
  }
  // The REST requests as "METHOD target" lines in the order they were logged, query included, for
  // comparing a whole sequence of calls at once.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : restLog()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The log without the GraphQL requests that GitHub's listings add.
  std::vector<testing::LoggedRequest> restLog() {
    // Works on a copy, so the server's own log keeps the GraphQL requests. Tests that compare
    // positions across both kinds read fake.Log() directly.
    auto log = fake.Log();
    std::erase_if(log, [](const auto& r) { return r.path == "/graphql"; });
    return log;
  }
  std::vector<testing::LoggedRequest> graphqlLog() {
    auto log = fake.Log();
    std::erase_if(log, [](const auto& r) { return r.path != "/graphql"; });
    return log;
  }
};

// Makes one call of each kind and compares the log with the expected requests one by one. Since
// the comparison goes by position, a call added or moved here needs its entry at the same place in
// the list below. ListHooks is called twice, first for its success and then for the hook's id,
// which is why two equal GET lines are expected.
TEST_F(ForgeTest, EveryOperationSendsItsRequestLineAndHeaders) {
  for (const auto& d : kDialects) {
    if (d.gitlab()) continue;  // GitLab's paths and bodies differ throughout: GitLabOperationsSendItsShapes
    seed(d, {GitRepo("Docker", "authentik", {"https://ci.example.com/a"})});
    Client c = client(d);
    ASSERT_TRUE(c.ListRepositories()) << d.name;
    ASSERT_TRUE(c.ListHooks("Docker", "authentik")) << d.name;
    auto hooks = c.ListHooks("Docker", "authentik");
    ASSERT_TRUE(hooks && hooks->size() == 1) << d.name;
    ASSERT_TRUE(c.SetAutoDeleteBranch("Docker", "authentik", true)) << d.name;
    ASSERT_TRUE(c.DeleteHook("Docker", "authentik", (*hooks)[0].ID)) << d.name;
    ASSERT_TRUE(c.CreateRepository({"svc", "", true, false, "", ""})) << d.name;
    ASSERT_TRUE(c.CreateRepository({"svc2", "d", false, false, "main", "Docker"})) << d.name;
    auto log = restLog();  // GitHub's GraphQL request has its own test
    bool gitea = d.name == "gitea";
    // Seven calls give seven requests. The Gitea dialect has an eighth, as SetAutoDeleteBranch
    // reads the repository before it changes it. The assertion also guards the loop below, which
    // uses the log's size as the index limit for the wanted list.
    ASSERT_EQ(log.size(), gitea ? 8u : 7u) << d.name;
    std::string list = d.name == "github"
                           ? "/user/repos?per_page=100&page=1&affiliation=owner,collaborator,organization_member"
                           : "/api/v1/user/repos?limit=100&page=1";
    std::string hookID = std::to_string((*hooks)[0].ID);
    std::string flag = d.name == "github" ? "delete_branch_on_merge" : "default_delete_branch_after_merge";
    struct Want {
      std::string method, target, body;
    };
    std::vector<Want> want = {
        {"GET", list, ""},
        {"GET", d.prefix + "/repos/Docker/authentik/hooks", ""},
        {"GET", d.prefix + "/repos/Docker/authentik/hooks", ""},
    };
    // The Gitea dialect reads the record first: its pull requests decide the update's body.
    if (gitea) want.push_back({"GET", d.prefix + "/repos/Docker/authentik", ""});
    // The bodies are compared as text, so the order of the members and the lack of spaces count.
    // The first creation has an empty default branch, which must be left out and not sent as "";
    // the second has "main" and an organisation, which shows in the path and never in the body.
    want.insert(want.end(), {
        {"PATCH", d.prefix + "/repos/Docker/authentik",
         "{\"" + flag + "\":true" + (gitea ? ",\"has_pull_requests\":true" : "") + "}"},
        {"DELETE", d.prefix + "/repos/Docker/authentik/hooks/" + hookID, ""},
        {"POST", d.prefix + "/user/repos", R"({"name":"svc","description":"","private":true,"auto_init":false})"},
        {"POST", d.prefix + "/orgs/Docker/repos",
         R"({"name":"svc2","description":"d","private":false,"auto_init":false,"default_branch":"main"})"},
    });
    for (std::size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(d.name + " " + want[i].method + " " + want[i].target);
      EXPECT_EQ(log[i].method, want[i].method);
      EXPECT_EQ(log[i].target, want[i].target);
      EXPECT_EQ(log[i].body, want[i].body);
      EXPECT_EQ(log[i].Header("Authorization"), d.auth);
      EXPECT_EQ(log[i].Header("Accept"), "application/json");
      EXPECT_EQ(log[i].HasHeader("X-GitHub-Api-Version"), d.name == "github");
      if (d.name == "github") {
        EXPECT_EQ(log[i].Header("X-GitHub-Api-Version"), "2022-11-28");
      }
      // Header gives an empty text for a header that was not sent. A content type is thus expected
      // exactly where there is a body, and its absence is checked for GET and DELETE.
      EXPECT_EQ(log[i].Header("Content-Type"), want[i].body.empty() ? "" : "application/json");
    }
  }
}

// Runs the operations on a project inside a subgroup, since that is where GitLab's paths differ
// most from the other dialects: the owner "Docker/sub" holds a slash itself. The results are
// checked while the calls are made, the requests afterwards against the list below in the same
// order.
TEST_F(ForgeTest, GitLabOperationsSendItsShapes) {
  const Dialect& d = kGitLab;
  // One hook is given as a bare address and is active, the other is built as a disabled one.
  // Listing both shows that the disabled hook is kept in the result and only marked inactive.
  json hooks_seed = json::array({"https://ci.example.com/a", testing::GitHook("https://off.example.com", false)});
  fake.Seed(GitSeed("gitlab", {{"alice", "tok", {"Docker", "Docker/sub"}}},
                    {GitRepo("Docker/sub", "authentik", {}, {{"visibility", "internal"}, {"hooks", hooks_seed}})}));
  fake.Reset();
  Client c = client(d);
  auto listed = c.ListRepositories();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const Repository& r = (*listed)[0];
  EXPECT_EQ(r.FullName, "Docker/sub/authentik");
  EXPECT_EQ(r.Owner.UserName, "Docker/sub");
  EXPECT_EQ(r.Name, "authentik");
  EXPECT_EQ(r.Visibility, "internal");
  EXPECT_TRUE(r.Private);
  auto hooks = c.ListHooks("Docker/sub", "authentik");
  ASSERT_TRUE(hooks && hooks->size() == 2) << (hooks ? "" : hooks.error().message());
  EXPECT_TRUE((*hooks)[0].Active);
  EXPECT_EQ((*hooks)[0].Events, std::vector<std::string>{"push"});
  EXPECT_FALSE((*hooks)[1].Active) << "a disabled hook is inactive";
  auto on = c.SetAutoDeleteBranch("Docker/sub", "authentik", true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->IsAutoDeleteBranch());
  ASSERT_TRUE(c.DeleteHook("Docker/sub", "authentik", (*hooks)[0].ID));
  auto made = c.CreateHook("Docker/sub", "authentik", {"https://k.example.com/listener/gitlab/stack/x/deploy", "s3cret"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->TargetURL(), "https://k.example.com/listener/gitlab/stack/x/deploy");
  EXPECT_TRUE(made->Active);
  auto own = c.CreateRepository({"svc", "", true, false, "", ""});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->FullName, "alice/svc");
  EXPECT_EQ(own->Visibility, "private");
  // An organisation turns one call into two requests: the group's path is first looked up as a
  // namespace, and the project is then created with the id found. The project before it, without
  // an organisation, needs no lookup, and the wanted list shows the lookup only here.
  auto grouped = c.CreateRepository({"svc2", "d", false, false, "main", "Docker/sub"});
  ASSERT_TRUE(grouped) << grouped.error().message();
  EXPECT_EQ(grouped->FullName, "Docker/sub/svc2");
  EXPECT_EQ(grouped->Owner.UserName, "Docker/sub");
  EXPECT_FALSE(grouped->Private);
  auto id = c.AuthenticatedUser();
  ASSERT_TRUE(id.user) << id.error->message();
  EXPECT_EQ(id.user->UserName, "alice");

  const std::string project = "/api/v4/projects/Docker%2Fsub%2Fauthentik";
  struct Want {
    std::string method, target;
    json body;  // null: none
  };
  // The order is that of the calls above. The namespace_id of the second creation is compared with
  // the owner's id in the server's answer, so the number looked up must be the one sent.
  std::vector<Want> want = {
      {"GET", "/api/v4/projects?membership=true&per_page=100&page=1&order_by=path&sort=asc", nullptr},
      {"GET", project + "/hooks?per_page=100", nullptr},
      {"PUT", project, {{"remove_source_branch_after_merge", true}}},
      {"DELETE", project + "/hooks/" + std::to_string((*hooks)[0].ID), nullptr},
      {"POST", project + "/hooks",
       {{"url", "https://k.example.com/listener/gitlab/stack/x/deploy"}, {"push_events", true}, {"token", "s3cret"},
        {"enable_ssl_verification", true}}},
      {"POST", "/api/v4/projects",
       {{"name", "svc"}, {"path", "svc"}, {"visibility", "private"}, {"description", ""},
        {"initialize_with_readme", false}}},
      {"GET", "/api/v4/namespaces/Docker%2Fsub", nullptr},
      {"POST", "/api/v4/projects",
       {{"name", "svc2"}, {"path", "svc2"}, {"namespace_id", grouped->Owner.ID}, {"visibility", "public"},
        {"description", "d"}, {"initialize_with_readme", false}, {"default_branch", "main"}}},
      {"GET", "/api/v4/user", nullptr},
  };
  auto log = fake.Log();
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].target);
    EXPECT_EQ(log[i].method, want[i].method);
    EXPECT_EQ(log[i].target, want[i].target);
    // Bodies are parsed before the comparison, so unlike in the test of the other dialects the
    // order of the members is free. An empty body is turned into null to match the rows without
    // one.
    EXPECT_EQ(log[i].body.empty() ? json(nullptr) : json::parse(log[i].body), want[i].body);
    EXPECT_EQ(log[i].Header("PRIVATE-TOKEN"), "tok");
    EXPECT_FALSE(log[i].HasHeader("Authorization"));
    EXPECT_EQ(log[i].Header("Accept"), "application/json");
  }
  // The token is write-only: neither the answer nor a listing shows it.
  auto after = c.ListHooks("Docker/sub", "authentik");
  ASSERT_TRUE(after);
  for (const auto& e : fake.Log()) EXPECT_THAT(e.target, Not(HasSubstr("s3cret")));
  // The count comes out the same as at the start: two hooks seeded, one deleted and one created.
  // This listing is made after `log` was taken, so it is not part of the comparison above.
  EXPECT_EQ(after->size(), 2u);
}

// Covers a refused token, a project that does not exist, a missing namespace and a name already in
// use. The exact texts matter because a 404 gets a hint that the token may not see the repository,
// while the refused token and the missing namespace get none.
TEST_F(ForgeTest, GitLabRefusalsKeepTheServersMessage) {
  const Dialect& d = kGitLab;
  seed(d, {GitRepo("alice", "app")});
  auto wrong = client(d, "wrong");
  auto listed = wrong.ListRepositories();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "git api error (status 401 Unauthorized): 401 Unauthorized");
  Identity id = wrong.AuthenticatedUser();
  EXPECT_EQ(id.status, 401);
  EXPECT_FALSE(id.user);

  Client c = client(d);
  const std::string missing =
      "(status 404 Not Found): 404 Project Not Found (the repository does not exist, or the token cannot see it)";
  auto hooks = c.ListHooks("alice", "nope");
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().message(), "webhook api error " + missing);
  auto update = c.SetAutoDeleteBranch("alice", "nope", true);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "repository update failed " + missing);
  // The failure belongs to the namespace lookup, not to the creation, and the message says so by
  // naming the path that was asked for.
  auto made = c.CreateRepository({"x", "", false, false, "", "Nope/sub"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "failed to find the namespace 'Nope/sub': git api error (status 404 Not Found): 404 Namespace Not Found");
  auto taken = c.CreateRepository({"app", "", false, false, "", ""});
  ASSERT_FALSE(taken);
  // Here the error shows the JSON of the answer itself, as opposed to the cases above, where the
  // text of its message was taken out. The reason given by the server still reaches the user
  // within it.
  EXPECT_THAT(taken.error().message(), StartsWith("repository creation failed (status 400 Bad Request): {\"message\":"));
  EXPECT_THAT(taken.error().message(), HasSubstr("has already been taken"));
}

TEST_F(ForgeTest, WithoutATokenNoCredentialIsSent) {
  for (const auto& d : kDialects) {
    seed(d, {});
    auto listed = client(d, "").ListRepositories();
    ASSERT_FALSE(listed) << d.name;
    EXPECT_THAT(listed.error().message(), StartsWith("git api error (status 401 Unauthorized): ")) << d.name;
    auto log = fake.Log();
    // The first GraphQL query goes out together with the first page of the listing, before the
    // refusal of that page can be known. GitHub's log therefore has two requests, the other
    // dialects' logs have one.
    ASSERT_EQ(log.size(), d.name == "github" ? 2u : 1u) << d.name << ": GitHub asks GraphQL at the same time";
    for (const auto& r : log) {
      EXPECT_FALSE(r.HasHeader("Authorization")) << d.name << " " << r.path;
      EXPECT_FALSE(r.HasHeader("PRIVATE-TOKEN")) << d.name << " " << r.path;
      EXPECT_FALSE(r.HasHeader("X-GitHub-Api-Version")) << d.name << " " << r.path;
      EXPECT_EQ(r.Header("Accept"), "application/json") << d.name << " " << r.path;
    }
  }
}

// Each row gives a number of repositories and the pages that must be asked for. GitHub may need
// one request more than it has pages: 100 repositories fill page 1, so page 2 is asked for and
// comes back empty, whereas 99 end at once. With a limit of 50, 120 repositories come as 50, 50
// and 20, and the next link keeps the listing going although no page reaches the 100 asked for.
TEST_F(ForgeTest, ListingPagesUntilAShortPageWithoutANextLink) {
  struct Case {
    std::string name;
    const Dialect& d;
    int repos;
    json options;
    std::vector<std::string> pages;  // the page numbers asked for
  } cases[] = {
      {"100 then the next page", kDialects[0], 150, json::object(), {"1", "2"}},
      {"exactly 100", kDialects[0], 100, json::object(), {"1", "2"}},
      {"99 stops", kDialects[0], 99, json::object(), {"1"}},
      {"empty first page", kDialects[0], 0, json::object(), {"1"}},
      // Gitea answers 50 at most whatever is asked; its next link says there is more.
      {"gitea caps pages at 50", kDialects[1], 120, json::object(), {"1", "2", "3"}},
      {"gitea 50 exactly", kDialects[1], 50, json::object(), {"1"}},
      // The next page is asked of this server, whatever address the link names.
      {"link elsewhere", kDialects[1], 60, {{"link_base", "http://127.0.0.1:9"}}, {"1", "2"}},
      // GitLab says on each page whether another follows: a full last page ends the listing.
      {"gitlab past 100", kGitLab, 250, json::object(), {"1", "2", "3"}},
      {"gitlab 100 exactly", kGitLab, 100, json::object(), {"1"}},
      {"gitlab caps pages at 40", kGitLab, 90, {{"max_page_size", 40}}, {"1", "2", "3"}},
      {"gitlab link elsewhere", kGitLab, 120, {{"link_base", "http://127.0.0.1:9"}}, {"1", "2"}},
      // Without x-next-page (a proxy dropped it), the Link header or a full page says more may follow.
      {"gitlab without x-next-page", kGitLab, 100, {{"paging_headers", "link"}}, {"1", "2"}},
      {"gitlab without paging headers", kGitLab, 150, {{"paging_headers", "none"}}, {"1", "2"}},
      // Past its count limit (10 000 records) GitLab leaves out x-total, x-total-pages and rel="last"; the pages
      // still go by x-next-page.
      {"gitlab past its count limit", kGitLab, 250, {{"count_limit", 150}}, {"1", "2", "3"}},
      {"gitlab past its count limit, full pages", kGitLab, 200, {{"count_limit", 150}}, {"1", "2"}},
  };
  for (const auto& c : cases) {
    seed(c.d, repos(c.repos), c.options);
    auto listed = client(c.d).ListRepositories();
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message();
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(c.repos)) << c.name;
    std::vector<std::string> pages;
    for (const auto& r : restLog()) {
      // Cuts the page number out of the query. The leading "&" keeps "per_page=" from matching. In
      // the Gitea dialect nothing follows the number, so the second find gives npos; the count is
      // then far too large and substr simply runs to the end.
      auto at = r.target.find("&page=") + 6;
      pages.push_back(r.target.substr(at, r.target.find('&', at) - at));
      EXPECT_THAT(r.target, StartsWith(c.d.listing())) << c.name;
    }
    EXPECT_EQ(pages, c.pages) << c.name;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      // Checks that pages are joined in the order of their numbers, with no record lost or doubled
      // at a page boundary.
      EXPECT_EQ((*listed)[i].Name, numbered("r", i)) << c.name;
      EXPECT_EQ((*listed)[i].AccountName, "acct") << c.name;
    }
  }

  // The fake drops the totals as GitLab does, so the rows above list without them.
  seed(kGitLab, repos(151), {{"count_limit", 150}});
  // Asks the fake directly, without the client. 151 records are one above the limit of 150, so the
  // totals and the "last" link must be gone while the previous page is still named. This is page 2
  // of 2, hence the empty x-next-page.
  auto page = fake.Send("GET", "/api/v4/projects?membership=true&per_page=100&page=2", {{"PRIVATE-TOKEN", "tok"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("x-next-page"), "");
  EXPECT_EQ(page.Header("x-prev-page"), "1");
  EXPECT_EQ(page.Header("x-total"), "");
  EXPECT_EQ(page.Header("x-total-pages"), "");
  EXPECT_THAT(page.Header("Link"), Not(HasSubstr("rel=\"last\"")));
  // The boundary itself: with exactly 150 records the limit is not yet passed and the total is
  // still sent.
  seed(kGitLab, repos(150), {{"count_limit", 150}});
  EXPECT_EQ(fake.Send("GET", "/api/v4/projects?membership=true&per_page=100", {{"PRIVATE-TOKEN", "tok"}}).Header("x-total"),
            "150");
}

// The "/api/v3" ending is replaced only as a whole last segment, at whatever depth it stands:
// ".../ghe/api/v3" becomes ".../ghe/api/graphql", but "/api/v30" is an ordinary base and gets
// "/graphql" added. A plain prefix or substring test would turn v30 into a wrong address.
TEST(GraphQLURL, EnterpriseBasesUseTheirAPIGraphQLPath) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://api.github.com", "https://api.github.com/graphql"},
      {"https://ghe.corp/api/v3", "https://ghe.corp/api/graphql"},
      {"https://ghe.corp/api/v3/", "https://ghe.corp/api/graphql"},  // through NewClient, which cleans the URL
      {"https://corp.example/ghe/api/v3", "https://corp.example/ghe/api/graphql"},
      {"https://ghe.corp/api/v30", "https://ghe.corp/api/v30/graphql"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/graphql"},
  };
  http::Transport transport;
  for (const auto& c : cases) {
    EXPECT_EQ(GraphQLURL(NewClient(transport, "a", c.base, "t", "github").BaseURL), c.want) << c.base;
  }
}

// The same host comes out of an account's API base and of a Git provider as Komodo names it.
TEST(GitHost, NamesTheHostOfAnAPIBaseOrAProvider) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://api.github.com", "github.com"},
      {"github.com", "github.com"},
      {"https://ghe.corp/api/v3", "ghe.corp"},
      {"https://Git.Example.COM./", "git.example.com"},
      {"git.example.org:3000", "git.example.org:3000"},
      {"http://user:pw@127.0.0.1:8080/gitea?x#y", "127.0.0.1:8080"},
      {"http://[::1]:3000/", "[::1]:3000"},
      {"[::1]", "[::1]"},
      {" git.example.org ", "git.example.org"},
      {"", ""},
      {"https:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GitHost(c.url), c.want) << c.url;
}

// The owner's repositories r<i> and the organisation's d<i>, every third with the setting on.
std::vector<json> withSetting(int own, int org) {
  std::vector<json> out;
  // The index runs on through both groups while the names start again at 0 for the organisation.
  // With 160 own repositories, i = 160 is "d0", and 160 % 3 is 1, so its setting is off. Tests
  // must use the position in the whole listing, not the number in the name, to tell the wanted
  // setting.
  for (int i = 0; i < own + org; ++i) {
    bool mine = i < own;
    out.push_back(GitRepo(mine ? "alice" : "Docker", numbered(mine ? "r" : "d", mine ? i : i - own), {},
                          {{"delete_branch_on_merge", i % 3 == 0}}));
  }
  return out;
}

TEST_F(ForgeTest, GitHubsSettingComesFromGraphQLPagesWhileTheListingPages) {
  // The 250 repositories need three pages of 100, 100 and 50 both in REST and in GraphQL, so there
  // is an overlap between the two to look at and a cursor to pass on twice.
  const int own = 160, org = 90;  // three GraphQL pages, the organisation's only with ORGANIZATION_MEMBER
  for (bool withHooks : {false, true}) {
    seed(kDialects[0], withSetting(own, org));
    // Without the delay a loopback answer could come so fast that requests hardly overlap. The
    // delay is taken back after the call so that it does not slow down the rest of the test.
    fake.SetLatency(std::chrono::milliseconds(20));
    std::vector<Repository> listed;
    if (withHooks) {
      auto r = client(kDialects[0]).ListRepositoriesWithHooks();
      ASSERT_TRUE(r) << r.error().message();
      // Copies just the Repository part of each element and drops the hooks, so that one loop can
      // check both forms of the listing.
      listed.assign(r->begin(), r->end());
    } else {
      auto r = client(kDialects[0]).ListRepositories();
      ASSERT_TRUE(r) << r.error().message();
      listed = *r;
    }
    fake.SetLatency(std::chrono::milliseconds(0));
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(own + org)) << withHooks;
    for (int i = 0; i < own + org; ++i) {
      const Repository& r = listed[i];
      ASSERT_EQ(r.AutoDeleteBranch(), std::optional<bool>(i % 3 == 0)) << withHooks << " " << r.FullName;
      EXPECT_FALSE(r.AutoDeleteError) << withHooks << " " << r.FullName;
    }

    // Three queries, one after the other by cursor, each going out before the REST page it overlaps has come.
    auto log = fake.Log();
    // Positions in the log stand for the order of arrival. Comparing the first query's position
    // with that of the second REST page shows that the query did not wait for the listing to get
    // that far.
    std::vector<std::size_t> posts, restPages;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].path == "/graphql") posts.push_back(i);
      if (log[i].path == "/user/repos") restPages.push_back(i);
    }
    ASSERT_EQ(posts.size(), 3u) << withHooks;
    ASSERT_EQ(restPages.size(), 3u) << withHooks;
    EXPECT_LT(posts[0], restPages[1]) << withHooks << ": the first query goes out with the first page";
    const char* cursors[] = {nullptr, "cursor:100", "cursor:200"};
    for (std::size_t k = 0; k < posts.size(); ++k) {
      const auto& r = log[posts[k]];
      SCOPED_TRACE(std::to_string(k) + (withHooks ? " with hooks" : ""));
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/graphql");
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Accept"), "application/json");
      json body = json::parse(r.body);
      EXPECT_EQ(body["query"],
                "query($cursor: String) { viewer { repositories(first: 100, after: $cursor, ownerAffiliations: "
                "[OWNER, COLLABORATOR, ORGANIZATION_MEMBER]) { nodes { nameWithOwner deleteBranchOnMerge } "
                "pageInfo { hasNextPage endCursor } } } }");
      // The first query must send the cursor as an explicit null. The later ones send the cursor
      // of the answer before, which is why the queries cannot run side by side and at most one may
      // be in flight.
      EXPECT_EQ(body["variables"], (json{{"cursor", cursors[k] ? json(cursors[k]) : json(nullptr)}}));
    }
    auto counters = fake.GetCounters();
    EXPECT_EQ(counters.Route("POST graphql").max_in_flight, 1) << withHooks;
    // Pages, queries and hook listings draw on the same limit. Giving each kind its own ten would
    // still pass the other checks but could break this one.
    EXPECT_LE(counters.max_in_flight, 10) << withHooks << ": one bound for all";
  }

  // The Gitea dialect's listing carries the setting, and there is no GraphQL.
  seed(kDialects[1], {GitRepo("alice", "on", {}, {{"default_delete_branch_after_merge", true}}),
                      GitRepo("alice", "off")});
  auto gitea = client(kDialects[1]).ListRepositoriesWithHooks();
  ASSERT_TRUE(gitea);
  ASSERT_EQ(gitea->size(), 2u);
  EXPECT_EQ((*gitea)[0].AutoDeleteBranch(), std::optional<bool>(true));
  EXPECT_EQ((*gitea)[1].AutoDeleteBranch(), std::optional<bool>(false));
  EXPECT_TRUE(graphqlLog().empty());
}

TEST_F(ForgeTest, GitHubsSettingIsUnknownWhereGraphQLDoesNotGiveIt) {
  // Builds a GraphQL answer around a list of nodes; without a second argument it says that no page
  // follows. The rows then differ only in the part they are about.
  auto page = [](json nodes, json pageInfo = {{"hasNextPage", false}, {"endCursor", nullptr}}) {
    return json{{"data", {{"viewer", {{"repositories", {{"nodes", nodes}, {"pageInfo", pageInfo}}}}}}}};
  };
  // Takes the answer by value and adds the errors to that copy, which gives an answer with both
  // data and errors, as GraphQL allows.
  auto withErrors = [](json answer, json errors) {
    answer["errors"] = std::move(errors);
    return answer;
  };
  const std::string missing = "the graphql answer did not include ";
  struct Case {
    std::string name;
    json answer;  // of POST graphql, always
    // What AutoDeleteBranch must give for "alice/App" and "alice/b". nullopt means unknown, which
    // is not the same as false: a setting that the server left out must not be shown as off.
    std::optional<bool> a, b;
    std::string why;  // what the unknown ones' reason starts with
  } cases[] = {
      {"refused", {{"status", 403}, {"json", {{"message", "Resource not accessible by integration"}}}},
       std::nullopt, std::nullopt,
       "graphql api error (status 403 Forbidden): Resource not accessible by integration"},
      {"errors with status 200",
       {{"json", {{"data", nullptr},
                  {"errors", {{{"type", "INSUFFICIENT_SCOPES"}, {"message", "Your token has not been granted the "
                                                                            "required scopes."}},
                              {{"message", "and more"}}}}}}},
       std::nullopt, std::nullopt, "graphql api error: Your token has not been granted the required scopes.; and more"},
      // Values that came with errors are still the server's; the others stay unknown.
      {"errors beside partial data",
       {{"json", withErrors(page({{{"nameWithOwner", "alice/App"}, {"deleteBranchOnMerge", true}}, nullptr}),
                            {{{"message", "Resource protected by organization SAML enforcement."}}})}},
       true, std::nullopt, "graphql api error: Resource protected by organization SAML enforcement."},
      {"not JSON", {{"body", "<html>"}}, std::nullopt, std::nullopt, "failed to parse graphql response ("},
      {"wrong type",
       {{"json", page({{{"nameWithOwner", "alice/App"}, {"deleteBranchOnMerge", "yes"}}})}}, std::nullopt,
       std::nullopt,
       "failed to parse graphql response (cannot decode string into "
       "GraphQLAnswer.data.viewer.repositories.nodes[0].deleteBranchOnMerge of type bool)"},
      {"a repository left out", {{"json", page({{{"nameWithOwner", "alice/App"}, {"deleteBranchOnMerge", false}}})}},
       false, std::nullopt, missing + "alice/b"},
      {"names differ in case only",
       {{"json", page({{{"nameWithOwner", "ALICE/app"}, {"deleteBranchOnMerge", true}},
                       {{"nameWithOwner", "Alice/b"}, {"deleteBranchOnMerge", false}}})}},
       true, false, ""},
      {"the value missing or null",
       {{"json",
         page({{{"nameWithOwner", "alice/App"}}, {{"nameWithOwner", "alice/b"}, {"deleteBranchOnMerge", nullptr}}})}},
       std::nullopt, std::nullopt, missing},
      {"more without a cursor",
       {{"json", page({{{"nameWithOwner", "alice/App"}, {"deleteBranchOnMerge", true}}}, {{"hasNextPage", true}})}},
       true, std::nullopt, "graphql api error: more repositories follow, but no cursor was given"},
      // A server that always has more is given up on, as the listing would be.
      {"always more",
       {{"json", page({{{"nameWithOwner", "alice/App"}, {"deleteBranchOnMerge", true}}},
                      {{"hasNextPage", true}, {"endCursor", "again"}})}},
       true, std::nullopt, "graphql api error: still more repositories after 3 pages; no more were asked for"},
  };
  for (const auto& c : cases) {
    seed(kDialects[0], {GitRepo("alice", "App"), GitRepo("alice", "b")},
         {{"faults", {GitFault("POST graphql", "", c.answer)}}});
    // The limit of 3 applies to the GraphQL pages as well. The two repositories fit on one REST
    // page, so the "always more" row meets the limit in GraphQL alone, and the listing itself
    // still succeeds.
    auto listed = ClientTestPeer::ListRepositories(client(kDialects[0]), 3);
    ASSERT_TRUE(listed) << c.name << ": the listing itself succeeds";
    ASSERT_EQ(listed->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const Repository& r = (*listed)[i];
      std::optional<bool> want = i == 0 ? c.a : c.b;
      EXPECT_EQ(r.AutoDeleteBranch(), want) << c.name << " " << r.FullName;
      if (!want) {
        ASSERT_TRUE(r.AutoDeleteError) << c.name << " " << r.FullName;
        // Only the beginning is compared, since the reason for a missing value ends with the
        // repository's name and one row covers both repositories.
        EXPECT_THAT(r.AutoDeleteError->message(), StartsWith(c.why)) << c.name << " " << r.FullName;
        // The plain flag is false also where the setting is unknown. Code that has to tell the two
        // apart must use AutoDeleteBranch or look at AutoDeleteError.
        EXPECT_FALSE(r.IsAutoDeleteBranch()) << c.name;
      }
    }
    EXPECT_EQ(fake.GetCounters().Route("POST graphql").requests, c.name == "always more" ? 3 : 1) << c.name;
  }
}

// Both listings end with the same error; the one with hooks lists the hooks of the pages that came meanwhile.
Result<std::size_t> listedCount(const Client& c, bool withHooks, int maxPages) {
  // Reduces both listings to a count or an error, so a test can run the same checks for either
  // form. The two results have different types, so the error is wrapped anew for the returned one.
  if (withHooks) {
    auto r = ClientTestPeer::ListRepositoriesWithHooks(c, maxPages);
    if (!r) return std::unexpected(r.error());
    return r->size();
  }
  auto r = ClientTestPeer::ListRepositories(c, maxPages);
  if (!r) return std::unexpected(r.error());
  return r->size();
}

TEST_F(ForgeTest, AFailingPageFailsTheWholeListing) {
  const Dialect& d = kDialects[0];
  for (bool withHooks : {false, true}) {
    // The target text "&page=2&" matches the second page only: GitHub's query has the affiliation
    // after the page number, so the closing "&" is there and keeps page 20 or 21 from matching.
    seed(d, repos(150), {{"faults", {{{"op", "GET repos"}, {"target", "&page=2&"},
                                      {"answer", {{"status", 500}, {"body", "it broke"}}}}}}});
    auto listed = listedCount(client(d), withHooks, kMaxPages);
    ASSERT_FALSE(listed) << withHooks;
    EXPECT_EQ(listed.error().message(), "git api error (status 500 Internal Server Error): it broke") << withHooks;
    // Page 1 and the failing page 2 make two requests. The 500 is therefore not tried again, and
    // the 100 repositories already received are not returned as if they were the whole list.
    EXPECT_EQ(fake.GetCounters().Route("GET repos").requests, 2) << withHooks;
    // The request for page 2 takes one of the ten places while the hooks of page 1 are being
    // listed, which leaves nine for them.
    EXPECT_LE(fake.GetCounters().Route("GET hooks").max_in_flight, 9) << withHooks;
  }
}

TEST_F(ForgeTest, AServerThatAlwaysHasMoreIsGivenUpOn) {
  json page = json::array();
  // A full page of 100 records, sent for whichever page is asked for. A full page means that more
  // may follow, so without a limit the listing would never end.
  for (int i = 0; i < 100; ++i) page.push_back({{"id", i}, {"name", numbered("r", i)}, {"owner", {{"login", "a"}}}});
  for (bool withHooks : {false, true}) {
    seed(kDialects[0], {}, {{"faults", {GitFault("GET repos", "", {{"body", page.dump()}})}}});
    // The real bound is 10000 pages; three show the rule without ten thousand requests.
    auto listed = listedCount(client(kDialects[0]), withHooks, 3);
    ASSERT_FALSE(listed) << withHooks;
    EXPECT_EQ(listed.error().message(),
              "the server still had more repositories after 3 pages; the listing was stopped") << withHooks;
    // Exactly three requests: the limit stops the listing before a fourth page is asked for, not
    // after it.
    EXPECT_EQ(fake.GetCounters().Route("GET repos").requests, 3) << withHooks;
  }
}

TEST_F(ForgeTest, FailuresCarryTheOperationsWordsAndTheStage) {
  const Dialect& d = kDialects[1];
  seed(d, {GitRepo("alice", "app")});
  // With neither URL nor type the client has no address at all. It can still be made, and the
  // failure shows up at the first request, in the words of the operation that was called.
  Client none = NewClient(transport, "acct", "", "tok", "");
  auto listed = none.ListRepositories();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), StartsWith("failed to send request: "));
  auto hooks = none.ListHooks("a", "b");
  ASSERT_FALSE(hooks);
  EXPECT_THAT(hooks.error().message(), StartsWith("failed to retrieve webhooks: "));

  struct Case {
    std::string name;
    json fault;
    // Calls error() on the result straight away, so a row must describe a call that fails. To add
    // one that succeeds, the lambda would have to check the result first.
    std::function<std::string(const Client&)> call;
    std::string want;  // the message starts with this
  } cases[] = {
      {"listing not JSON", GitFault("GET repos", "", {{"body", "<html>"}}),
       [](const Client& c) { return c.ListRepositories().error().message(); },
       "failed to parse json response ("},
      {"listing wrong type", GitFault("GET repos", "", {{"body", R"([{"id":"7"}])"}}),
       [](const Client& c) { return c.ListRepositories().error().message(); },
       "failed to parse json response (element 0: cannot decode string into Repository.id of type int64): [{"},
      {"listing cut", GitFault("GET repos", "", {{"body", "[{}, {}]"}, {"body_stall_ms", 2000}}),
       [](const Client& c) { return c.ListRepositories().error().message(); }, "failed to read response: "},
      {"hooks status", GitFault("GET hooks", "alice/app", {{"status", 404}, {"body", "gone"}}),
       [](const Client& c) { return c.ListHooks("alice", "app").error().message(); },
       "webhook api error (status 404 Not Found): gone"},
      {"hooks not JSON", GitFault("GET hooks", "alice/app", {{"body", "nope"}}),
       [](const Client& c) { return c.ListHooks("alice", "app").error().message(); },
       "failed to parse webhook json response: "},
      {"hooks stall", GitFault("GET hooks", "alice/app", {{"stall_ms", 2000}, {"body", "[]"}}),
       [](const Client& c) { return c.ListHooks("alice", "app").error().message(); }, "failed to retrieve webhooks: "},
      {"hooks cut", GitFault("GET hooks", "alice/app", {{"body", "[{}, {}]"}, {"body_stall_ms", 2000}}),
       [](const Client& c) { return c.ListHooks("alice", "app").error().message(); },
       "failed to read webhook response: "},
      {"create refused", GitFault("POST repos", "", {{"status", 422}, {"body", "exists"}}),
       [](const Client& c) { return c.CreateRepository({"x", "", false, false, "", ""}).error().message(); },
       "repository creation failed (status 422 Unprocessable Entity): exists"},
      {"create answer not JSON", GitFault("POST repos", "", {{"status", 201}, {"body", "created"}}),
       [](const Client& c) { return c.CreateRepository({"x", "", false, false, "", ""}).error().message(); },
       "failed to parse created repository response: "},
      {"create stall", GitFault("POST repos", "", {{"stall_ms", 2000}, {"body", "{}"}}),
       [](const Client& c) { return c.CreateRepository({"x", "", false, false, "", ""}).error().message(); },
       "failed to execute create repository request: "},
      {"patch refused", GitFault("PATCH repo", "alice/app", {{"status", 403}, {"body", "no"}}),
       [](const Client& c) { return c.SetAutoDeleteBranch("alice", "app", true).error().message(); },
       "repository update failed (status 403 Forbidden): no"},
      {"patch answer not JSON", GitFault("PATCH repo", "alice/app", {{"body", "ok"}}),
       [](const Client& c) { return c.SetAutoDeleteBranch("alice", "app", true).error().message(); },
       "failed to parse response: "},
      {"patch stall", GitFault("PATCH repo", "alice/app", {{"stall_ms", 2000}, {"body", "{}"}}),
       [](const Client& c) { return c.SetAutoDeleteBranch("alice", "app", false).error().message(); },
       "failed to execute patch request: "},
      {"delete stall", GitFault("DELETE hook", "alice/app", {{"stall_ms", 2000}, {"status", 204}}),
       [](const Client& c) { return c.DeleteHook("alice", "app", 1).error().message(); },
       "failed to execute delete request: "},
  };
  // Two kinds of stall tell the stages apart. With stall_ms nothing arrives before the 800 ms
  // limit and sending fails; with body_stall_ms the answer begins but its body stops, so reading
  // fails. The faulty call is the one named by the row, and in the PATCH rows the read that comes
  // before it gets the fake's normal answer.
  for (const auto& c : cases) {
    seed(d, {GitRepo("alice", "app")}, {{"faults", {c.fault}}});
    EXPECT_THAT(c.call(client(d)), StartsWith(c.want)) << c.name;
  }
  // A bad token in a header is refused before anything is sent, and the message does not show it.
  seed(d, {});
  // The line break in the token would end the header and start a second one, so the request must
  // not be built at all.
  auto bad = client(d, "tok\r\nX-Evil: 1").ListRepositories();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to create http request: "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("Evil")));
  EXPECT_TRUE(fake.Log().empty());
}

TEST_F(ForgeTest, ARateLimitRefusalSaysWhenToTryAgain) {
  std::time_t reset = 1767268800;  // 2026-01-01T12:00:00Z
  std::tm local{};
  // The wanted text is formatted from the same instant in the zone of the machine, as the client
  // reports local time. A fixed text would hold in one time zone only.
  localtime_r(&reset, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local);
  const std::string refused = "git api error (status 403 Forbidden): API rate limit exceeded";
  struct Case {
    int status;
    json headers;
    std::string want;
    // How many requests the server must have seen. A reset time already in the past costs no
    // waiting, so there is a second try; with 90 or 61 seconds still to wait the client gives up
    // at once and tells the user the time instead.
    int tries;
  } cases[] = {
      // A reset in the past is waited out at once, and the second refusal stands.
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(reset)}},
       refused + "\nThe server's rate limit was reached: it resets at " + when + " (local time).", 2},
      {429, {{"retry-after", "90"}},
       "git api error (status 429 Too Many Requests): API rate limit exceeded"
       "\nThe server's rate limit was reached: wait 90 seconds before trying again.", 1},
      {403, {{"retry-after", "61"}, {"x-ratelimit-remaining", "12"}},
       refused + "\nThe server's rate limit was reached: wait 61 seconds before trying again.", 1},
      // GitLab's headers, without Retry-After.
      {429, {{"RateLimit-Remaining", "0"}, {"RateLimit-Reset", std::to_string(reset)}},
       "git api error (status 429 Too Many Requests): API rate limit exceeded\nThe server's rate limit was reached: "
       "it resets at " + std::string(when) + " (local time).", 2},
      {403, {{"x-ratelimit-remaining", "12"}}, refused, 1},  // a plain refusal stays as it is
      {403, json::object(), refused, 1},
      {500, {{"retry-after", "5"}},
       "git api error (status 500 Internal Server Error): API rate limit exceeded", 1},
  };
  for (const auto& c : cases) {
    // The fault has no count and so answers the second try as well. The rows vary status and
    // headers: a 403 is a rate limit when it has retry-after or no requests remaining, but a 403
    // with 12 remaining stays a plain refusal, and a 500 stays a server error even with
    // retry-after.
    seed(kDialects[0], {},
         {{"faults", {GitFault("GET repos", "", {{"status", c.status}, {"headers", c.headers},
                                                 {"body", R"({"message":"API rate limit exceeded"})"}})}}});
    auto listed = client(kDialects[0]).ListRepositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.want) << c.headers.dump();
    EXPECT_EQ(fake.GetCounters().Route("GET repos").requests, c.tries) << c.headers.dump();
  }
}

// Success depends on the status alone, not on the body, and not on the whole 2xx range: 201 and
// 202 are failures, since neither says that the hook is gone.
TEST_F(ForgeTest, DeleteSucceedsOnlyOn200And204) {
  struct Case {
    int status;
    std::string body;
    bool cut;          // the connection drops halfway through the body
    std::string want;  // empty: success
  } cases[] = {
      {204, "", false, ""},
      {200, "{}", false, ""},
      {200, "{\"long\":\"answer\"}", true, ""},  // the body of a success is not needed
      {202, "queued", false, "delete failed (status 202 Accepted): queued"},
      {201, "", false, "delete failed (status 201 Created)"},
      {404, R"({"message":"Not Found"})", false,
       "delete failed (status 404 Not Found) (the webhook or its repository does not exist, or the token cannot see "
       "it)"},
      {500, "0123456789", true, "delete failed (status 500 Internal Server Error): 01234"},  // what arrived
  };
  for (const auto& d : kDialects) {
    for (const auto& c : cases) {
      json answer = {{"status", c.status}, {"body", c.body}};
      // The body stops halfway and stalls past the transport's limit. For a 200 that makes no
      // difference; for the 500 the half that came, "01234" of "0123456789", goes into the
      // message. The failure to read must not hide the status.
      if (c.cut) answer["body_stall_ms"] = 2000;
      seed(d, {GitRepo("alice", "app")}, {{"faults", {GitFault("DELETE hook", "", answer)}}});
      auto s = client(d).DeleteHook("alice", "app", 5);
      EXPECT_EQ(s ? "" : s.error().message(), c.want) << d.name << " " << c.status;
    }
    // And against the fake's own state: the hook is gone afterwards, a second delete is 404.
    seed(d, {GitRepo("alice", "app", {"https://a", "https://b"})});
    Client c = client(d);
    auto hooks = c.ListHooks("alice", "app");
    ASSERT_TRUE(hooks && hooks->size() == 2);
    ASSERT_TRUE(c.DeleteHook("alice", "app", (*hooks)[0].ID)) << d.name;
    auto after = c.ListHooks("alice", "app");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].TargetURL(), "https://b");
    // A 404 on the first try is an error, because nothing shows that this call removed the hook.
    // It counts as done only when it follows an earlier try of the same call.
    auto again = c.DeleteHook("alice", "app", (*hooks)[0].ID);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), StartsWith("delete failed (status 404 Not Found)"));
  }
}

// A name of "." or ".." would be a step within the path rather than a name. The listing keeps such
// repositories and explains in HooksError why their hooks are missing, instead of dropping them or
// failing as a whole.
TEST_F(ForgeTest, ARepositoryNamedWithDotsIsListedButNeverAskedForHooks) {
  for (const auto& d : kDialects) {
    seed(d, {GitRepo("alice", "app", {"https://a"}), GitRepo("alice", ".."), GitRepo("alice", ".")});
    auto listed = client(d).ListRepositoriesWithHooks();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u) << d.name;
    EXPECT_FALSE((*listed)[0].HooksError) << d.name;
    for (std::size_t i : {1u, 2u}) {
      ASSERT_TRUE((*listed)[i].HooksError) << d.name << " " << i;
      EXPECT_THAT((*listed)[i].HooksError->message(), HasSubstr("whose webhooks cannot be asked for by that name"));
    }
    // Three repositories are listed but one request for hooks is sent, so the two dotted names are
    // turned away before sending. This holds for GitLab too, although its projects are otherwise
    // asked for by number.
    EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 1) << d.name;
    for (const auto& r : fake.Log()) EXPECT_THAT(r.target, Not(HasSubstr("%2E"))) << d.name;
  }
}

TEST_F(ForgeTest, ADeleteThatFindsNothingOnItsRetryIsDone) {
  // The proxy's 502 hid that the first try had deleted the hook: the retry's 404 confirms it is gone.
  for (const auto& d : kDialects) {
    // Each fault has a count of 1, so they are used up in turn: the first DELETE gets the 502, the
    // second the 404. Hook 5 is not in the seed, and the result depends on these two answers
    // alone.
    seed(d, {GitRepo("alice", "app")},
         {{"faults", {GitFault("DELETE hook", "", {{"status", 502}}, 1),
                      GitFault("DELETE hook", "", {{"status", 404}, {"body", "{}"}}, 1)}}});
    auto s = client(d).DeleteHook("alice", "app", 5);
    EXPECT_TRUE(s) << d.name << ": " << s.error().message();
    EXPECT_EQ(fake.GetCounters().Route("DELETE hook").requests, 2) << d.name;
  }
}

// A 2xx answer counts only when its record holds the value asked for.
TEST_F(ForgeTest, AnUpdateIsDoneOnlyWhenTheAnswerSaysSo) {
  const std::string unchanged = "the server accepted the request but did not change the setting";
  for (const auto& d : kDialects) {
    SCOPED_TRACE(d.name);
    std::string flag = d.autoDeleteMember();
    // Three repositories for three answers. "off" and "on" accept an update but keep their value,
    // so their records contradict the request in either direction. The answer for "app" is
    // replaced by a record without the setting, which is neither a yes nor a no and gets its own
    // message.
    seed(d, {GitRepo("alice", "off", {}, {{"ignores_updates", true}}),
             GitRepo("alice", "on", {}, {{"ignores_updates", true}, {flag, true}}), GitRepo("alice", "app")},
         {{"faults", {GitFault(d.updateOp(), "alice/app", {{"json", {{"id", 1}, {"full_name", "alice/app"}}}})}}});
    Client c = client(d);
    auto on = c.SetAutoDeleteBranch("alice", "off", true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), unchanged);
    auto off = c.SetAutoDeleteBranch("alice", "on", false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), unchanged);
    auto silent = c.SetAutoDeleteBranch("alice", "app", true);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "the server accepted the request but its answer does not show the setting");
  }
}

// Current Gitea ignores the setting unless the update also says "has_pull_requests": true, which would switch
// pull requests on; so it is sent only where they are on, and nothing is sent where they are off.
TEST_F(ForgeTest, GiteaUpdatesFollowTheRepositorysPullRequests) {
  const Dialect& d = kDialects[1];
  const std::string off = "pull requests are disabled in this repository; the setting takes effect only with them "
                          "on, and this command does not switch them on";
  struct Case {
    std::string name;
    // "_drop" makes the fake leave the named members out of the record. The client then finds
    // HasPullRequests unset, which it must treat differently from false: unset still sends an
    // update, false sends none.
    json members;  // of the repository
    json options;  // of the seed
    std::vector<std::string> log;
    std::string error;  // empty: done
  } cases[] = {
      {"pull requests on", json::object(), json::object(),
       {"GET", "PATCH {\"default_delete_branch_after_merge\":true,\"has_pull_requests\":true}"}, ""},
      {"pull requests off", {{"has_pull_requests", false}}, json::object(), {"GET"}, off},
      // A record that does not say gets the setting alone: current servers ignore it, which the answer shows.
      {"record silent, current server", {{"_drop", {"has_pull_requests"}}}, json::object(),
       {"GET", "PATCH {\"default_delete_branch_after_merge\":true}"},
       "the server accepted the request but did not change the setting"},
      {"record silent, older server", {{"_drop", {"has_pull_requests"}}}, {{"setting_alone_applies", true}},
       {"GET", "PATCH {\"default_delete_branch_after_merge\":true}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(d, {GitRepo("alice", "app", {}, c.members)}, c.options);
    auto r = client(d).SetAutoDeleteBranch("alice", "app", true);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    std::vector<std::string> log;
    // The method alone for requests without a body, else the method and the body. This shows in
    // one line both that the read comes first and what the update then sends.
    for (const auto& e : fake.Log()) log.push_back(e.method + (e.body.empty() ? "" : " " + e.body));
    EXPECT_EQ(log, c.log);
  }

  // The bulk form takes the listed records' word; a repository whose pull requests are off ends without a request.
  seed(d, {GitRepo("alice", "a"), GitRepo("alice", "b", {}, {{"has_pull_requests", false}})});
  Client c = client(d);
  // The last value of each job is what an earlier listing said about pull requests, so no read is
  // needed. The jobs hold a pointer to the client, which must therefore live until the call
  // returns.
  std::vector<RepoChange> jobs = {{&c, "alice", "a", true}, {&c, "alice", "b", false}};
  std::map<std::size_t, std::string> results;
  // The callback comes in the order in which jobs end, not in the order of the list. Storing by
  // index makes the comparison independent of that.
  SetAutoDeleteBranches(jobs, true, 8, [&](std::size_t i, Result<Repository> r) {
    results[i] = r ? r->FullName : r.error().message();
  });
  EXPECT_EQ(results, (std::map<std::size_t, std::string>{{0, "alice/a"}, {1, off}}));
  // One request for two jobs: "a" is updated without being read first, and "b" fails before
  // anything is sent.
  ASSERT_EQ(fake.Log().size(), 1u);
  EXPECT_EQ(fake.Log()[0].target, "/api/v1/repos/alice/a");
}

// Switches the setting on, lists, switches it off and creates a repository, checking that returned
// records carry the account name. The client must add that name to single records as it does to
// listings, since the server does not know it.
TEST_F(ForgeTest, WritesReturnTheServersRecordWithTheAccount) {
  for (const auto& d : kDialects) {
    // GitHub's listings leave the setting out; this fake can put it in, to see that it stays.
    seed(d, {GitRepo("alice", "app")}, {{"list_full", true}});
    Client c = client(d);
    auto on = c.SetAutoDeleteBranch("alice", "app", true);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(on->IsAutoDeleteBranch()) << d.name;
    EXPECT_EQ(on->AccountName, "acct");
    auto listed = c.ListRepositories();
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_TRUE((*listed)[0].IsAutoDeleteBranch()) << d.name << ": the setting stays";
    auto off = c.SetAutoDeleteBranch("alice", "app", false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->IsAutoDeleteBranch()) << d.name;

    auto made = c.CreateRepository({"new-svc", "My service", true, false, "trunk", ""});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->FullName, "alice/new-svc");
    EXPECT_TRUE(made->Private);
    EXPECT_EQ(made->AccountName, "acct");
    EXPECT_FALSE(made->CloneURL.empty());
    // The seeded repository and the new one make two. The creation thus changed the server's state
    // and did not just give a fitting answer.
    auto now = c.ListRepositories();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 2u) << d.name << ": a created repository is listed";
  }
}

TEST_F(ForgeTest, HooksOfEveryRepositoryTenAtATimeInListingOrder) {
  for (const auto& d : kDialects) {
    std::vector<json> rs;
    // Each repository gets a hook address with its own number, so a hook list that ends up at the
    // wrong repository is noticed even though the listings end in varying order.
    for (int i = 0; i < 25; ++i) {
      rs.push_back(GitRepo("alice", numbered("r", i), {numbered("https://ci.example.com/", i)}));
    }
    // Owner and name from the full name, whose rest holds a further "/"; in GitLab, a project of a subgroup.
    rs.push_back(d.gitlab() ? GitRepo("Docker/group", "sub", {"https://nested"})
                            : GitRepo("alice", "sub", {"https://nested"},
                                      {{"name", ""}, {"full_name", "alice/group/sub"}, {"_drop", {"owner.login"}}}));
    // A repository whose hooks cannot be listed keeps an empty list and says why.
    rs.push_back(GitRepo("alice", "locked", {"https://hidden"}));
    seed(d, rs,
         {{"faults", {GitFault("GET hooks", "alice/locked", {{"status", 403}, {"body", "forbidden"}})}}});
    // The delay keeps requests open long enough to overlap. The check below for at least five hook
    // listings in flight relies on it.
    fake.SetLatency(std::chrono::milliseconds(20));
    auto listed = client(d).ListRepositoriesWithHooks();
    fake.SetLatency(std::chrono::milliseconds(0));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 27u);
    for (int i = 0; i < 25; ++i) {
      const auto& r = (*listed)[i];
      EXPECT_EQ(r.Name, numbered("r", i)) << d.name;
      ASSERT_EQ(r.Hooks.size(), 1u) << d.name << " " << r.Name;
      EXPECT_EQ(r.Hooks[0].TargetURL(), numbered("https://ci.example.com/", i)) << d.name;
      EXPECT_EQ(r.AccountName, "acct");
    }
    // Index 26 is "locked", the last of the 27 seeded: 25 numbered ones, then the nested one at
    // 25. Its failure stays with it, and the loop after this checks that the other 26 have no
    // error.
    EXPECT_TRUE((*listed)[26].Hooks.empty()) << d.name;
    ASSERT_TRUE((*listed)[26].HooksError) << d.name;
    EXPECT_THAT((*listed)[26].HooksError->message(), HasSubstr("403")) << d.name;
    for (int i = 0; i < 26; ++i) EXPECT_FALSE((*listed)[i].HooksError) << d.name << " " << i;
    auto counters = fake.GetCounters();
    EXPECT_EQ(counters.Route("GET hooks").requests, 27) << d.name;
    EXPECT_LE(counters.Route("GET hooks").max_in_flight, 10) << d.name;
    EXPECT_GE(counters.Route("GET hooks").max_in_flight, 5) << d.name << ": the listings overlap";
    EXPECT_EQ((*listed)[25].Hooks.size(), 1u) << d.name;
    bool nested = false;
    for (const auto& r : fake.Log()) {
      // Outside GitLab the full name "alice/group/sub" is split at its first slash, giving the
      // owner "alice" and the name "group/sub", whose slash is then escaped. Splitting at the last
      // slash would ask for another repository.
      nested = nested || r.target == d.prefix + "/repos/alice/group%2Fsub/hooks";
      // GitLab's projects are named by the number the listing gave.
      if (d.gitlab() && r.path != "/api/v4/projects") {
        EXPECT_THAT(r.target, ::testing::MatchesRegex(R"(/api/v4/projects/[0-9]+/hooks\?per_page=100)"));
      }
    }
    EXPECT_EQ(nested, !d.gitlab()) << d.name;
  }
  // An account without repositories gives an empty list, not an error, and no request for hooks.
  seed(kDialects[0], {});
  auto none = client(kDialects[0]).ListRepositoriesWithHooks();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 0);
}

TEST_F(ForgeTest, HookListingsFollowTheirPages) {
  for (const auto& d : kDialects) {
    std::vector<std::string> urls;
    // 35 hooks need two pages in each dialect, so a client that read the first page alone would
    // come back with fewer.
    for (int i = 0; i < 35; ++i) urls.push_back("https://h/" + std::to_string(i));
    // GitLab is asked for 100 a page; this one gives 20 at most.
    seed(d, {GitRepo("alice", "many", urls), GitRepo("alice", "few", {"https://one"})},
         d.gitlab() ? json{{"max_page_size", 20}} : json::object());
    Client c = client(d);
    auto hooks = c.ListHooks("alice", "many");
    ASSERT_TRUE(hooks) << hooks.error().message();
    ASSERT_EQ(hooks->size(), 35u) << d.name;
    EXPECT_EQ(hooks->back().TargetURL(), "https://h/34");
    std::string first = "GET " + d.repo("alice", "many") + "/hooks" + d.hooksQuery();
    // The first request has no page number. The second adds one with "?" or, where GitLab's query
    // already begins with per_page, with "&".
    EXPECT_EQ(targets(), (std::vector<std::string>{first, first + (d.gitlab() ? "&" : "?") + "page=2"}));
    // Clears the log but keeps the repositories, so the second listing runs on the same data.
    fake.Reset();
    auto all = c.ListRepositoriesWithHooks();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].Hooks.size(), 35u) << d.name;
    EXPECT_EQ((*all)[1].Hooks.size(), 1u) << d.name;
  }
}

TEST_F(ForgeTest, NamesCannotReachAnotherEndpoint) {
  for (const auto& d : kDialects) {
    seed(d, {GitRepo("alice", "app")});
    // The results of the calls below are dropped, as many of them fail; what counts is the path
    // each sent. Unescaped, "/repos/../admin/hooks" would resolve to "/admin/hooks", and "c?x=1#y"
    // would lose its end to a query and a fragment.
    Client c = client(d);
    (void)c.ListHooks("..", "admin");
    (void)c.ListHooks("a", "..");
    (void)c.DeleteHook("a/b", "c?x=1#y", 3);
    (void)c.SetAutoDeleteBranch("..", "..", true);
    (void)c.CreateRepository({"x", "", false, false, "", "../../admin"});
    if (d.gitlab()) {
      // The whole path is one segment: its "/" and dots go as "%2F" inside it. The namespace is not found, so
      // nothing is created.
      EXPECT_EQ(targets(), (std::vector<std::string>{
                               "GET /api/v4/projects/..%2Fadmin/hooks?per_page=100",
                               "GET /api/v4/projects/a%2F../hooks?per_page=100",
                               "DELETE /api/v4/projects/a%2Fb%2Fc%3Fx%3D1%23y/hooks/3",
                               "PUT /api/v4/projects/..%2F..",
                               "GET /api/v4/namespaces/..%2F..%2Fadmin",
                           }));
      continue;
    }
    // A segment made of dots alone has them escaped as "%2E%2E". In "../../admin" the escaped
    // slashes already make one ordinary segment, so its dots stay as they are.
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "GET " + d.prefix + "/repos/%2E%2E/admin/hooks",
                             "GET " + d.prefix + "/repos/a/%2E%2E/hooks",
                             "DELETE " + d.prefix + "/repos/a%2Fb/c%3Fx%3D1%23y/hooks/3",
                             // The Gitea dialect's read of the record is refused, so no update follows.
                             (d.name == "gitea" ? "GET " : "PATCH ") + d.prefix + "/repos/%2E%2E/%2E%2E",
                             "POST " + d.prefix + "/orgs/..%2F..%2Fadmin/repos",
                         }))
        << d.name;
  }
}

TEST_F(ForgeTest, RealShapedAnswersDecode) {
  for (const auto& d : kDialects) {
    // The same two facts in each server's own words: GitLab has no "private" or "fork" member and
    // says it through the visibility and the project forked from. Both forms must lead to the same
    // fields, which is why the checks below do not depend on the dialect except for the pull
    // requests.
    json members = d.gitlab() ? json{{"visibility", "private"}, {"forked_from_project", {{"id", 99}}}}
                              : json{{"private", true}, {"fork", true}};
    seed(d, {GitRepo("Docker", "authentik", {"https://komodo.example.com/listener/github/stack/x/refresh"}, members)});
    auto listed = client(d).ListRepositoriesWithHooks();
    ASSERT_TRUE(listed) << d.name << ": " << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    const auto& r = (*listed)[0];
    EXPECT_EQ(r.FullName, "Docker/authentik");
    EXPECT_EQ(r.Owner.UserName, "Docker");
    EXPECT_TRUE(r.Private);
    EXPECT_TRUE(r.Fork);
    EXPECT_EQ(r.DefaultBranch, "main");
    // Gitea's record says whether pull requests are on; GitHub's does not, and stays unset.
    EXPECT_EQ(r.HasPullRequests, d.name == "gitea" ? std::optional<bool>(true) : std::nullopt) << d.name;
    // A time that was never decoded equals Time{}, so this shows that the date was found under the
    // dialect's own member name. The value itself is the fake's choice and is not compared.
    EXPECT_NE(r.UpdatedAt, Time{}) << d.name;
    EXPECT_FALSE(r.CloneURL.empty());
    ASSERT_EQ(r.Hooks.size(), 1u);
    EXPECT_EQ(r.Hooks[0].TargetURL(), "https://komodo.example.com/listener/github/stack/x/refresh");
    EXPECT_NE(r.Hooks[0].CreatedAt, Time{});
  }
}

}  // namespace
}  // namespace ostrel::git
