// The fake's Gitea and GitHub dialects: paging caps, auth rules and state changes that client tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fake_forge.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// What differs between the two servers under test. The TEST_P bodies build paths, headers and
// expected statuses from these fields, so they name a server just where the behaviour itself
// differs. kGitHub and kGitea fill the struct by position, so a new or moved field means changing
// both.
struct DialectCase {
  std::string name;    // seed part
  std::string prefix;  // of every path
  std::string scheme;  // the Authorization scheme the server documents
  // The fake takes this scheme as well: TokensDecideWhatIsSeen expects 200 for a known token under
  // either one.
  std::string other_scheme;
  std::string size_param;
  // A larger page size is cut to this, not refused: asking for 1000 gives 100 entries from GitHub
  // and 50 from Gitea.
  int max_page;
  int conflict;  // status for a name that exists
  // The member's name both in a PATCH body and in the repository answers.
  std::string auto_delete;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of DialectCase.
void PrintTo(const DialectCase& c, std::ostream* os) { *os << c.name; }

const DialectCase kGitHub{"github", "", "Bearer", "token", "per_page", 100, 422, "delete_branch_on_merge"};
const DialectCase kGitea{"gitea", "/api/v1", "token", "Bearer", "limit", 50, 409, "default_delete_branch_after_merge"};

class FakeGitTest : public ::testing::TestWithParam<DialectCase> {
 protected:
  const DialectCase& d() const { return GetParam(); }
  // Starts a new fake with two fixed users: alice, who belongs to the organisation Docker, and
  // bob, who belongs to none. Call it before call(), which dereferences the fake. A second call
  // replaces the fake and the state it held.
  void serve(const std::vector<json>& repos, const json& options = json::object()) {
    fake = std::make_unique<FakeForge>(GitSeed(
        d().name, {{"alice", "t-alice", {"Docker"}}, {"bob", "t-bob", {}}}, repos, options));
  }
  // Sends one request in the current dialect. The path is given without the prefix. An empty token
  // leaves out the Authorization header altogether, which differs from sending a wrong one, and an
  // empty body leaves out the Content-Type.
  FakeResponse call(const std::string& method, const std::string& path, const std::string& token = "t-alice",
                    const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", d().scheme + " " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return fake->Send(method, d().prefix + path, headers, body);
  }
  // The full names in the order of the listing, so comparisons also check the order. It expects an
  // array of repositories; an error object makes the JSON library throw, so check the status first
  // where a refusal is possible.
  static std::vector<std::string> names(const FakeResponse& r) {
    std::vector<std::string> out;
    for (const auto& repo : json::parse(r.body)) out.push_back(repo["full_name"]);
    return out;
  }

  std::unique_ptr<FakeForge> fake;
};

TEST_P(FakeGitTest, PagesAreCappedAndLinked) {
  std::vector<json> repos;
  // With 120 repositories both caps are exceeded: GitHub needs two pages (100 and 20), Gitea three
  // (50, 50 and 20).
  for (int i = 0; i < 120; ++i) repos.push_back(GitRepo("alice", std::string("r").append(std::to_string(i))));
  serve(repos);
  struct Case {
    std::string query;
    std::size_t count;
    std::string first;
    // Whether the Link header must offer a next page.
    bool next;
  };
  const std::size_t max = d().max_page;
  // The third row depends on the cap. For GitHub, page 2 starts at r100, holds min(100, 20) = 20
  // entries and is the last, as 200 is not below 120. For Gitea it starts at r50, holds min(50,
  // 70) = 50 and has a successor, as 100 is below 120. With size 7, seventeen pages cover 119
  // entries, so page 18 holds just r119, and page 19 is an empty list with status 200, not an
  // error.
  const std::vector<Case> cases = {
      {"", 30, "alice/r0", true},
      {"?" + d().size_param + "=1000&page=1", max, "alice/r0", true},
      {"?" + d().size_param + "=100&page=2", std::min(max, 120 - max), "alice/r" + std::to_string(max), 2 * max < 120},
      {"?" + d().size_param + "=7&page=18", 1, "alice/r119", false},
      {"?" + d().size_param + "=7&page=19", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call("GET", "/user/repos" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = names(r);
    ASSERT_EQ(got.size(), c.count);
    // The page past the end is empty, and front() on an empty vector is undefined.
    if (!got.empty()) {
      EXPECT_EQ(got.front(), c.first);
    }
    std::string link = r.Header("Link");
    EXPECT_EQ(link.find("rel=\"next\"") != std::string::npos, c.next) << link;
    // A page may come without links. Where there are some, they must be absolute and lead back to
    // the fake under the dialect's prefix, because a client follows them as they stand.
    if (!link.empty()) {
      EXPECT_THAT(link, HasSubstr(std::string("<").append(fake->URL(d().prefix + "/user/repos?"))));
    }
    // The total is a Gitea header; for GitHub the lookup must give an empty string.
    EXPECT_EQ(r.Header("X-Total-Count"), d().name == "gitea" ? "120" : "");
  }
}

TEST_P(FakeGitTest, PagingFollowsTheSeedAndLinkBase) {
  std::vector<json> repos;
  for (int i = 0; i < 5; ++i) repos.push_back(GitRepo("alice", std::string("r").append(std::to_string(i))));
  // The seed's max_page_size takes the place of the dialect's cap, so a request for 100 gets 2.
  // Page 2 of the five repositories is then r2 and r3, with a page on either side. link_base
  // changes the addresses in the Link header; the request itself still goes to the fake.
  serve(repos, {{"max_page_size", 2}, {"link_base", "http://127.0.0.1:1"}});
  auto r = call("GET", "/user/repos?" + d().size_param + "=100&page=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names(r), (std::vector<std::string>{"alice/r2", "alice/r3"}));
  EXPECT_THAT(r.Header("Link"), HasSubstr("<http://127.0.0.1:1" + d().prefix + "/user/repos?"));
  // The closing bracket right after the number pins the page parameter to the end of the link's
  // query.
  EXPECT_THAT(r.Header("Link"), HasSubstr("page=3>; rel=\"next\""));
  EXPECT_THAT(r.Header("Link"), HasSubstr("page=1>; rel=\"prev\""));
}

TEST_P(FakeGitTest, TokensDecideWhatIsSeen) {
  // One repository for each kind of access: alice sees Docker's through her membership and notes
  // as its owner, while bob sees nothing but his own.
  serve({GitRepo("Docker", "authentik", {"https://a"}), GitRepo("alice", "notes"), GitRepo("bob", "dots")});
  struct Case {
    std::string header;
    std::string path;
    int status;
  };
  // A missing, unknown or Basic credential gives 401. A valid token without access gives 404, the
  // same answer as for a repository that does not exist, so the status does not tell bob that
  // Docker/authentik is there.
  const std::vector<Case> cases = {
      {"", "/user/repos", 401},
      {d().scheme + " wrong", "/user/repos", 401},
      {"Basic dDp0", "/user/repos", 401},
      {d().scheme + " t-alice", "/user/repos", 200},
      {d().other_scheme + " t-alice", "/user/repos", 200},
      {"", "/repos/Docker/authentik/hooks", 401},
      {d().scheme + " t-alice", "/repos/Docker/authentik/hooks", 200},
      {d().scheme + " t-bob", "/repos/Docker/authentik/hooks", 404},
      {d().scheme + " t-alice", "/repos/Docker/missing/hooks", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " " + c.path);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("Authorization", c.header);
    // Sent directly and not through call(), which would always put the documented scheme before
    // the token.
    auto r = fake->Send("GET", d().prefix + c.path, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Parsed before the status is looked at, so refusals must be JSON too, with a message that a
    // client can show.
    json body = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_TRUE(body.contains("message")) << r.body;
    }
  }
  EXPECT_EQ(names(call("GET", "/user/repos")), (std::vector<std::string>{"Docker/authentik", "alice/notes"}));
  EXPECT_EQ(names(call("GET", "/user/repos", "t-bob")), (std::vector<std::string>{"bob/dots"}));
}

TEST_P(FakeGitTest, WritesChangeWhatLaterAnswersSay) {
  serve({GitRepo("Docker", "authentik", {"https://a", "https://b"}), GitRepo("alice", "notes")});
  auto hooks = json::parse(call("GET", "/repos/Docker/authentik/hooks").body);
  ASSERT_EQ(hooks.size(), 2u);
  // The id is taken from the listing, so the test does not depend on how the fake numbers its
  // hooks.
  std::string first = std::to_string(hooks[0]["id"].get<long long>());

  EXPECT_EQ(call("DELETE", "/repos/Docker/authentik/hooks/" + first).status, 204);
  // The same deletion again must find nothing, which shows that the first one changed the state
  // and did not merely answer 204.
  EXPECT_EQ(call("DELETE", "/repos/Docker/authentik/hooks/" + first).status, 404);
  hooks = json::parse(call("GET", "/repos/Docker/authentik/hooks").body);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["config"]["url"], "https://b");

  json on = {{d().auto_delete, true}};
  // Gitea's dialect ignores the setting when it comes alone; the FakeGitea test below goes through
  // the combinations.
  if (d().name == "gitea") on["has_pull_requests"] = true;
  auto patched = call("PATCH", "/repos/alice/notes", "t-alice", on.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json::parse(patched.body)[d().auto_delete], true);
  // A separate read, since the PATCH answer could echo the request without anything being stored.
  EXPECT_EQ(json::parse(call("GET", "/repos/alice/notes").body)[d().auto_delete], true);
  // A string where a boolean belongs is refused, and a repository that does not exist gives 404.
  // Both requests still count as PATCH requests in the counters below.
  EXPECT_EQ(call("PATCH", "/repos/alice/notes", "t-alice", json{{d().auto_delete, "yes"}}.dump()).status, 422);
  EXPECT_EQ(call("PATCH", "/repos/alice/other", "t-alice", json{{d().auto_delete, true}}.dump()).status, 404);

  json create = {{"name", "fresh"}, {"description", ""}, {"private", true}, {"auto_init", false}};
  auto created = call("POST", "/user/repos", "t-alice", create.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(json::parse(created.body)["full_name"], "alice/fresh");
  // The clone address has no API prefix, even for Gitea.
  EXPECT_EQ(json::parse(created.body)["clone_url"], fake->URL("/alice/fresh.git"));
  // The name is now taken for alice: 422 from GitHub, 409 from Gitea. The same name under Docker
  // is still free, and bob, who is no member there, gets 403.
  EXPECT_EQ(call("POST", "/user/repos", "t-alice", create.dump()).status, d().conflict);
  EXPECT_EQ(call("POST", "/orgs/Docker/repos", "t-alice", create.dump()).status, 201);
  EXPECT_EQ(call("POST", "/orgs/Docker/repos", "t-bob", json{{"name", "x"}}.dump()).status, 403);
  // New repositories are appended in the order of creation, and the two refused requests have left
  // nothing behind.
  EXPECT_EQ(names(call("GET", "/user/repos")),
            (std::vector<std::string>{"Docker/authentik", "alice/notes", "alice/fresh", "Docker/fresh"}));
  if (d().name == "gitea") {
    EXPECT_EQ(json::parse(call("GET", "/user/repos").body)[1][d().auto_delete], true);
  } else {
    // GitHub's listings do not carry the setting.
    EXPECT_FALSE(json::parse(call("GET", "/user/repos").body)[1].contains(d().auto_delete));
  }

  // Refused requests count as well. The three updates ended with 200, 422 and 404; the four
  // creations with 201, the conflict, 201 and 403, where the user's and the organisation's path
  // share one route.
  auto c = fake->GetCounters();
  EXPECT_EQ(c.Route("DELETE hook").requests, 2);
  EXPECT_EQ(c.Route("PATCH repo").requests, 3);
  EXPECT_EQ(c.Route("POST repos").requests, 4);
  EXPECT_EQ(c.Route("GET repos").in_flight, 0);
}

TEST_P(FakeGitTest, SeedMembersReplaceTheTemplateAndFaultsAnswerFirst) {
  // insecure_ssl is a number here, and the fake has to hand it back as one, so that a client can
  // be tested against that form.
  json hook = {{"config", {{"url", "https://k"}, {"insecure_ssl", 1}}}};
  // Members given in the seed override the template's: hooks is replaced as a whole and
  // description becomes null. _drop removes a member by its dotted path, so owner loses login but
  // keeps id.
  serve({GitRepo("alice", "odd", {}, {{"hooks", {hook}}, {"description", nullptr}, {"_drop", {"owner.login"}}}),
         GitRepo("alice", "flaky", {"https://f"})},
        {{"faults", {GitFault("GET hooks", "alice/flaky", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, 1)}}});
  auto repos = json::parse(call("GET", "/user/repos").body);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_TRUE(repos[0]["description"].is_null());
  EXPECT_FALSE(repos[0]["owner"].contains("login"));
  EXPECT_TRUE(repos[0]["owner"].contains("id"));
  EXPECT_EQ(json::parse(call("GET", "/repos/alice/odd/hooks").body)[0]["config"]["insecure_ssl"], 1);

  // The fault is bound to alice/flaky and, by the 1 that ends GitFault's arguments, to one
  // request. The read of alice/odd above neither met it nor used it up, and the repeated request
  // gets the ordinary answer.
  auto failed = call("GET", "/repos/alice/flaky/hooks");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "<html>bad gateway</html>");
  EXPECT_EQ(call("GET", "/repos/alice/flaky/hooks").status, 200);
}

TEST_P(FakeGitTest, ARepositoryCanIgnoreUpdates) {
  serve({GitRepo("alice", "notes", {}, {{"ignores_updates", true}})});
  // has_pull_requests goes along so that Gitea's rule cannot be the reason why the setting stays
  // off. The fake answers 200 and changes nothing, a case that a client can detect just by reading
  // the answer.
  json on = {{d().auto_delete, true}, {"has_pull_requests", true}};
  auto r = call("PATCH", "/repos/alice/notes", "t-alice", on.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)[d().auto_delete], false);
  // The switch steers the fake and must not show in what a client receives.
  EXPECT_FALSE(json::parse(r.body).contains("ignores_updates"));
  EXPECT_EQ(json::parse(call("GET", "/repos/alice/notes").body)[d().auto_delete], false);
}

// Current Gitea applies the pull-request settings only beside "has_pull_requests": true; older servers apply each
// setting alone. has_pull_requests itself is a setting like the others.
TEST(FakeGitea, PullRequestSettingsNeedHasPullRequestsUnlessTheSeedSaysOtherwise) {
  struct Case {
    std::string name;
    json options;
    json body;
    bool setting, pulls;  // what the answer and a later read say
  } cases[] = {
      {"alone, current", json::object(), {{"default_delete_branch_after_merge", true}}, false, false},
      {"with pulls, current", json::object(),
       {{"default_delete_branch_after_merge", true}, {"has_pull_requests", true}}, true, true},
      {"with pulls false, current", json::object(),
       {{"default_delete_branch_after_merge", true}, {"has_pull_requests", false}}, false, false},
      {"alone, older", {{"setting_alone_applies", true}}, {{"default_delete_branch_after_merge", true}}, true, false},
  };
  // Each row gets its own fake, because a setting turned on by one row would otherwise still be on
  // in the next. has_pull_requests starts as false, so the second row also shows it being turned
  // on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge fake(GitSeed("gitea", {{"alice", "t-alice", {}}},
                           {GitRepo("alice", "notes", {}, {{"has_pull_requests", false}})}, c.options));
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "token t-alice"},
                                                                {"Content-Type", "application/json"}};
    auto r = fake.Send("PATCH", "/api/v1/repos/alice/notes", headers, c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["default_delete_branch_after_merge"], c.setting);
    auto later = json::parse(fake.Send("GET", "/api/v1/repos/alice/notes", headers).body);
    EXPECT_EQ(later["default_delete_branch_after_merge"], c.setting);
    EXPECT_EQ(later["has_pull_requests"], c.pulls);
  }
}

// Runs each TEST_P once per dialect. The lambda's result becomes part of the test's name, so a
// dialect's name must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, FakeGitTest, ::testing::Values(kGitHub, kGitea),
                         [](const auto& info) { return info.param.name; });

// A plain TEST has no fixture, so serve() and call() are not available here. The parameterised
// tests run as Dialects/FakeGitTest, which keeps the two suites apart.
TEST(FakeGitTest, OneFakeServesEveryDialect) {
  json seed = KomodoSeed({KomodoStack("immich", 1)});
  // update() replaces whole top-level members, so seeds can be combined as long as each server has
  // a key of its own.
  seed.update(GitSeed("gitea", {{"alice", "g-token", {}}}, {GitRepo("alice", "on-gitea")}));
  seed.update(GitSeed("github", {{"alice", "h-token", {}}}, {GitRepo("alice", "on-github")}));
  FakeForge fake(seed);
  // The path decides which server answers: /api/v1 leads to Gitea, the bare path to GitHub. The
  // star counter's name then shows whose template was used.
  auto gitea = fake.Send("GET", "/api/v1/user/repos", {{"Authorization", "token g-token"}});
  auto github = fake.Send("GET", "/user/repos", {{"Authorization", "Bearer h-token"}});
  ASSERT_EQ(gitea.status, 200);
  ASSERT_EQ(github.status, 200);
  EXPECT_EQ(json::parse(gitea.body)[0]["full_name"], "alice/on-gitea");
  EXPECT_TRUE(json::parse(gitea.body)[0].contains("stars_count"));
  EXPECT_EQ(json::parse(github.body)[0]["full_name"], "alice/on-github");
  EXPECT_TRUE(json::parse(github.body)[0].contains("stargazers_count"));
  // Tokens belong to one server; Gitea's means nothing to GitHub.
  EXPECT_EQ(fake.Send("GET", "/user/repos", {{"Authorization", "Bearer g-token"}}).status, 401);
}

// GitHub's GraphQL route answers the viewer's repositories page by page, and refuses what GitHub refuses.
TEST(FakeGitTest, GitHubsGraphQLPagesTheViewersRepositoriesByCursor) {
  std::vector<json> repos;
  // Only r1 has the setting on, so a mix-up of nodes shows in deleteBranchOnMerge as well as in
  // the names.
  for (int i = 0; i < 3; ++i) {
    repos.push_back(GitRepo("alice", std::string("r").append(std::to_string(i)), {},
                            {{"delete_branch_on_merge", i == 1}}));
  }
  repos.push_back(GitRepo("Docker", "shared"));
  FakeForge fake(GitSeed("github", {{"alice", "t-alice", {"Docker"}}}, repos));
  // connectionArgs is pasted into the query text, while the cursor travels as a variable;
  // arguments that do not mention $cursor simply leave it unused.
  auto ask = [&](const std::string& connectionArgs, const json& variables = json::object(),
                 const std::string& token = "t-alice") {
    json body = {{"query", "query($cursor: String) { viewer { repositories(" + connectionArgs +
                               ") { nodes { nameWithOwner deleteBranchOnMerge } pageInfo { hasNextPage endCursor } "
                               "} } }"},
                 {"variables", variables}};
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return fake.Send("POST", "/graphql", headers, body.dump());
  };
  const std::string all = "ownerAffiliations: [OWNER, COLLABORATOR, ORGANIZATION_MEMBER]";

  // A null cursor starts at the beginning. The order is the reverse of the seed's: Docker/shared,
  // r2 and r1 fill the first page of three and r0 is left for the second.
  auto first = ask("first: 3, after: $cursor, " + all, {{"cursor", nullptr}});
  ASSERT_EQ(first.status, 200) << first.body;
  json conn = json::parse(first.body)["data"]["viewer"]["repositories"];
  EXPECT_EQ(conn["nodes"], json::parse(R"([{"nameWithOwner":"Docker/shared","deleteBranchOnMerge":false},
      {"nameWithOwner":"alice/r2","deleteBranchOnMerge":false},
      {"nameWithOwner":"alice/r1","deleteBranchOnMerge":true}])"));
  EXPECT_EQ(conn["pageInfo"]["hasNextPage"], true);
  auto second = ask("first: 3, after: $cursor, " + all, {{"cursor", conn["pageInfo"]["endCursor"]}});
  conn = json::parse(second.body)["data"]["viewer"]["repositories"];
  EXPECT_EQ(conn["nodes"], json::parse(R"([{"nameWithOwner":"alice/r0","deleteBranchOnMerge":false}])"));
  EXPECT_EQ(conn["pageInfo"]["hasNextPage"], false);

  // Without ORGANIZATION_MEMBER (the default is OWNER and COLLABORATOR) the organisation's repository stays out.
  auto own = json::parse(ask("first: 100").body)["data"]["viewer"]["repositories"]["nodes"];
  EXPECT_EQ(own.size(), 3u);

  // A refused query still comes with HTTP 200; the failure is in errors and data is missing, so a
  // client cannot go by the status. A missing or wrong token, in contrast, gives a real 401. Also,
  // first: 101 is refused here, where the REST listing would cut it to the cap.
  struct Refusal {
    std::string args;
    json variables;
    std::string message;
  } refusals[] = {
      {"first: 101", json::object(), "exceeds the `first` limit of 100 records"},
      {all, json::object(), "You must provide a `first` or `last` value"},
      {"first: 10, after: $cursor", {{"cursor", "elsewhere"}}, "`elsewhere` does not appear to be a valid cursor."},
  };
  for (const auto& r : refusals) {
    auto res = ask(r.args, r.variables);
    EXPECT_EQ(res.status, 200) << r.args;
    json answer = json::parse(res.body);
    EXPECT_FALSE(answer.contains("data")) << r.args;
    EXPECT_THAT(answer["errors"][0]["message"].get<std::string>(), HasSubstr(r.message)) << r.args;
  }
  EXPECT_EQ(ask("first: 10", json::object(), "").status, 401);
  EXPECT_EQ(ask("first: 10", json::object(), "wrong").status, 401);
  // Two pages, one query for own repositories, three refusals and two without a valid token make
  // eight.
  EXPECT_EQ(fake.GetCounters().Route("POST graphql").requests, 8);
}

}  // namespace
}  // namespace ostrel::testing
