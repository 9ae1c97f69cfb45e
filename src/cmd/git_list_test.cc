// The PR AUTO-DEL column of the repository listing: GitHub's setting comes from GraphQL and is "?" where unknown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmd/forge_app_test.h"

namespace ostrel::cmd {
namespace {

using nlohmann::json;
using testing::GitFault;
using testing::GitRepo;

// `prefix` followed by `i` (GCC 12 warns falsely on a literal + std::to_string in release builds).
std::string numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

// Lists repositories through the fake forge and reads the auto-delete setting back from the table
// and the JSON output. seedGitHub() has to run before the listing; cells() then turns the printed
// rows into a map by full name, so its size also tells whether a row is missing or a name
// repeated.
class ListAutoDeleteTest : public ForgeAppTest {
 protected:
  // GitHub's octo/on and octo/off with the setting on and off, and enough others for two GraphQL pages.
  void seedGitHub(json options = json::object()) {
    std::vector<json> github = {GitRepo("octo", "on", {}, {{"delete_branch_on_merge", true}}),
                                GitRepo("octo", "off", {}, {{"delete_branch_on_merge", false}})};
    // With octo/on and octo/off this makes 122 repositories, more than the 100 nodes GitHub's
    // GraphQL gives in a page. Only x119 of the added ones has the setting on, so its "yes" cannot
    // come from a default.
    for (int i = 0; i < 120; ++i) {
      github.push_back(GitRepo("octo", numbered("x", i), {}, {{"delete_branch_on_merge", i == 119}}));
    }
    seed({GitRepo("Docker", "tea", {}, {{"default_delete_branch_after_merge", true}})}, github, json::object(),
         std::move(options));
    accounts({"github", "gitea"});
  }
  // The PR AUTO-DEL cell of each row of `git list --all-accounts --no-header` by full name.
  std::map<std::string, std::string> cells(const std::string& out) {
    std::map<std::string, std::string> by;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string account, name, status, branch, autodel;
      // Splits at white space, so it needs a one-word status: a cell such as "public (fork)" would
      // move the later columns by one. With `--all-accounts` the account name stands first.
      words >> account >> name >> status >> branch >> autodel;
      by[name] = autodel;
    }
    return by;
  }
};

TEST_F(ListAutoDeleteTest, GitHubsSettingIsShownAsGraphQLGivesIt) {
  seedGitHub();
  Outcome table = run({"git", "list", "repos", "--all-accounts", "--no-header"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  auto c = cells(table.out);
  // 122 repositories of octo and the one of Docker.
  ASSERT_EQ(c.size(), 123u);
  EXPECT_EQ(c["octo/on"], "yes");
  EXPECT_EQ(c["octo/off"], "no");
  EXPECT_EQ(c["octo/x0"], "no");
  EXPECT_EQ(c["octo/x119"], "yes") << "from the second GraphQL page";
  EXPECT_EQ(c["Docker/tea"], "yes") << "the Gitea dialect's listing carries it";
  // Counted before the JSON run below, which lists again and would add its own requests.
  EXPECT_EQ(fake.GetCounters().Route("POST graphql").requests, 2);

  Outcome j = run({"git", "list", "repos", "--all-accounts", "-o", "json"});
  ASSERT_EQ(j.code, 0) << j.err;
  std::map<std::string, json> values;
  for (const auto& r : json::parse(j.out)) values[r["repository"]] = r["auto_delete_branch"];
  EXPECT_EQ(values["octo/on"], true);
  EXPECT_EQ(values["octo/off"], false);
  EXPECT_EQ(values["octo/x119"], true);
  EXPECT_EQ(values["Docker/tea"], true);
}

TEST_F(ListAutoDeleteTest, AnUnknownSettingIsAQuestionMarkAndNullNeverNo) {
  // A valid answer that names octo/on and says no page follows. octo/off is therefore not reported
  // at all, which must not be taken for "off".
  json page = {{"data",
                {{"viewer",
                  {{"repositories",
                    {{"nodes", {{{"nameWithOwner", "octo/on"}, {"deleteBranchOnMerge", true}}}},
                     {"pageInfo", {{"hasNextPage", false}, {"endCursor", "c1"}}}}}}}}}};
  struct Case {
    std::string name;
    json answer;        // of every GraphQL request
    std::string on;     // octo/on's cell; octo/off's is always "?"
  } cases[] = {
      {"refused with 403",
       {{"status", 403},
        {"json", {{"message", "Resource not accessible by personal access token"}, {"status", "403"}}}},
       "?"},
      {"errors with status 200",
       {{"json", {{"data", nullptr}, {"errors", {{{"type", "FORBIDDEN"}, {"message", "no access"}}}}}}}, "?"},
      {"a repository left out", {{"json", page}}, "yes"},
  };
  for (const auto& c : cases) {
    // Seeds again for each case, so the fault of the case before is gone. It replaces the answer
    // to GraphQL requests, while the ordinary listing still works and supplies the rows.
    seedGitHub({{"faults", {GitFault("POST graphql", "", c.answer)}}});
    Outcome table = run({"git", "list", "--all-accounts", "--no-header"});
    // What could not be read is said once for the account, and the run ends with 1.
    EXPECT_EQ(table.code, 1) << c.name;
    EXPECT_THAT(table.err, ::testing::StartsWith("⚠️  Warning retrieving the branch auto-delete setting of "))
        << c.name;
    EXPECT_THAT(table.err, ::testing::HasSubstr(" repositories in account 'github': ")) << c.name;
    // One line break means one warning for the account, although more than a hundred settings
    // could not be read.
    EXPECT_EQ(std::count(table.err.begin(), table.err.end(), '\n'), 1) << c.name << ": " << table.err;
    auto cell = cells(table.out);
    ASSERT_EQ(cell.size(), 123u) << c.name << ": every row is still listed";
    EXPECT_EQ(cell["octo/on"], c.on) << c.name;
    EXPECT_EQ(cell["octo/off"], "?") << c.name;
    // The failure stays with GitHub: the Gitea account gets its setting from the listing and needs
    // no GraphQL.
    EXPECT_EQ(cell["Docker/tea"], "yes") << c.name;

    Outcome j = run({"git", "list", "--all-accounts", "-o", "json"});
    EXPECT_EQ(j.code, 1) << c.name;
    std::map<std::string, json> values;
    for (const auto& r : json::parse(j.out)) values[r["repository"]] = r["auto_delete_branch"];
    // The "?" of the table is null in JSON, so a reader of the records can tell unknown from
    // false.
    EXPECT_EQ(values["octo/on"], c.on == "?" ? json(nullptr) : json(true)) << c.name;
    // at() throws when the record is missing, whereas operator[] would insert a null value and
    // this check would pass without one.
    EXPECT_TRUE(values.at("octo/off").is_null()) << c.name;
    EXPECT_EQ(values["Docker/tea"], true) << c.name;
  }

  // The whole row, in the five-column layout.
  seedGitHub({{"faults", {GitFault("POST graphql", "", {{"status", 502}, {"body", "bad gateway"}})}}});
  // With a single account the ACCOUNT column is left out. The line break on both sides of the
  // expected text pins the complete row, and the body of this 502 is not even JSON.
  Outcome one = run({"git", "list", "--account", "github"});
  EXPECT_THAT(one.out, ::testing::HasSubstr("\nocto/on      public   main     ?             -\n"));
}

// GitLab's rows: STATUS from its visibility, "internal" included, PR AUTO-DEL from remove_source_branch_after_merge,
// projects of nested groups by their full path; the JSON records carry them in the members the others use.
TEST_F(ListAutoDeleteTest, GitLabRowsShowVisibilityAndItsSetting) {
  // The three projects differ in what the columns depend on: a nested group with "internal", a
  // fork that is public, and one without a visibility, which is listed as private.
  seed({}, {}, json::object(), json::object(),
       {GitRepo("Docker/sub", "app", {"https://ci.example.com/a"},
                {{"visibility", "internal"}, {"remove_source_branch_after_merge", true}}),
        GitRepo("gl", "pub", {}, {{"visibility", "public"}, {"forked_from_project", {{"id", 1}}}}),
        GitRepo("Docker", "secret", {}, {{"hooks", {testing::GitHook("https://off.example.com", false)}}})});
  accounts({"gitlab"});
  Outcome table = run({"git", "list", "repos"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // Columns are as wide as their longest cell plus three spaces: "Docker/sub/app" has 14
  // characters, so STATUS starts after 17. The dashes follow the length of the heading, not of the
  // column.
  EXPECT_EQ(table.out,
            "REPOSITORY       STATUS          BRANCH   PR AUTO-DEL   WEBHOOKS\n"
            "----------       ------          ------   -----------   --------\n"
            "Docker/sub/app   internal        main     yes           https://ci.example.com/a (active)\n"
            "gl/pub           public (fork)   main     no            -\n"
            "Docker/secret    private         main     no            https://off.example.com (inactive)\n");

  Outcome j = run({"git", "list", "repos", "-o", "json"});
  ASSERT_EQ(j.code, 0) << j.err;
  json records = json::parse(j.out);
  ASSERT_EQ(records.size(), 3u);
  const json& app_record = records[0];
  EXPECT_EQ(app_record["account"], "gitlab");
  // The host is the server's address without the scheme, so a port stays part of it.
  EXPECT_EQ(app_record["host"], fake.URL().substr(std::string("http://").size()));
  EXPECT_EQ(app_record["repository"], "Docker/sub/app");
  // An internal project counts as private here, since the record has just true or false; the table
  // keeps the exact word.
  EXPECT_EQ(app_record["private"], true);
  EXPECT_EQ(app_record["fork"], false);
  EXPECT_EQ(app_record["auto_delete_branch"], true);
  EXPECT_EQ(app_record["html_url"], fake.URL() + "/Docker/sub/app");
  EXPECT_EQ(app_record["clone_url"], fake.URL() + "/Docker/sub/app.git");
  ASSERT_EQ(app_record["webhooks"].size(), 1u);
  EXPECT_EQ(app_record["webhooks"][0]["url"], "https://ci.example.com/a");
  EXPECT_EQ(app_record["webhooks"][0]["active"], true);
  // The seed gave this webhook nothing but an address, so "push" and the active state come from
  // the fake's defaults.
  EXPECT_EQ(app_record["webhooks"][0]["events"], json::array({"push"}));
  EXPECT_EQ(records[1]["fork"], true);
  EXPECT_EQ(records[1]["private"], false);
  EXPECT_EQ(records[2]["webhooks"][0]["active"], false);
}

}  // namespace
}  // namespace ostrel::cmd
