// `git pr-autodel enable` / `disable` through the command tree against every dialect of the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>

#include "cmd/app_test.h"
#include "pkg/http/transport.h"
#include "support/fake_forge.h"

namespace ostrel::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitRepo;
using testing::GitSeed;

struct Dialect {
  std::string name;    // seed part, account name and provider type
  std::string prefix;  // of every path
  std::string scheme;  // of the Authorization header
  std::string member;  // the setting in an update body
  std::string update = "PATCH";  // the update's method
  std::string updateOp = "PATCH repo";  // the fake's counter of updates
  bool gitlab() const { return name == "gitlab"; }
};

// GoogleTest finds this by argument lookup and prints the short name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

const Dialect kGitea{"gitea", "/api/v1", "token", "default_delete_branch_after_merge"};
const Dialect kGitHub{"github", "", "Bearer", "delete_branch_on_merge"};
const Dialect kGitLab{"gitlab", "/api/v4", "Bearer", "remove_source_branch_after_merge", "PUT", "PUT repo"};


class PrAutodelTest : public AppTest, public ::testing::WithParamInterface<Dialect> {
 protected:
  // Bounds each request, so a stuck one fails the test instead of hanging it.
  PrAutodelTest() { app.http_options.timeout = std::chrono::seconds(5); }

  const Dialect& d() const { return GetParam(); }
  // User ops (member of Docker) on the dialect's part; a second account "other" (user zed) on the same server.
  void seed(const std::vector<json>& repos, const json& options = json::object()) {
    fake.Seed(GitSeed(d().name, {{"ops", "t-ops", {"Docker", "Équipe"}}, {"zed", "t-zed", {}}}, repos, options));
    fake.Reset();
    std::string yaml = "default_git_account: " + d().name + "\ngit_accounts:\n";
    for (const std::string& n : {d().name, std::string("other")}) {
      yaml += "    " + n + ":\n        type: " + d().name + "\n        url: " + fake.URL() + "\n";
    }
    testing::WriteFile(path(), yaml);
    app.env.Set(upper("OSTREL_GIT_" + d().name + "_TOKEN"), "t-ops");
    app.env.Set("OSTREL_GIT_OTHER_TOKEN", "t-zed");
  }
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // The full names the updates went to, and the bodies they carried.
  std::multiset<std::string> patched(std::set<std::string>* bodies = nullptr) {
    std::multiset<std::string> names;
    for (const auto& r : fake.Log()) {
      if (r.method != d().update) continue;
      std::string named = r.path.substr(d().prefix.size() + std::string(d().gitlab() ? "/projects/" : "/repos/").size());
      // GitLab's projects go by number where a listing gave it.
      if (d().gitlab()) named = record(named).value("path_with_namespace", named);
      names.insert(named);
      if (bodies) bodies->insert(r.body);
    }
    return names;
  }
  // The repository's record as the server now describes it; GitLab's by number or full path.
  json record(const std::string& full) {
    std::string at = d().gitlab() ? "/projects/" + http::EscapePathSegment(full) : "/repos/" + full;
    auto res = fake.Send("GET", d().prefix + at, {{"Authorization", d().scheme + " t-ops"}});
    return json::parse(res.body);
  }
  // Whether the server now reports the setting of `full` as on.
  bool setting(const std::string& full) { return record(full).value(d().member, false); }
  // An update's body: the Gitea dialect's carries has_pull_requests too, without which current Gitea ignores it.
  std::string updateBody(bool state) const {
    json body = json::object();
    body[d().member] = state;
    if (d().name == "gitea") body["has_pull_requests"] = true;
    return body.dump();
  }

  FakeForge fake;
};

TEST_P(PrAutodelTest, SingleModeUpdatesOnlyTheNamedRepositoryWithoutAQuestion) {
  seed({GitRepo("Docker", "authentik"), GitRepo("Docker", "other"), GitRepo("ops", "mine")});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool state;
  } cases[] = {
      {{"git", "pr-autodel", "enable", "Docker/authentik", "--all-accounts", "-y"},
       "✅ PR Auto-Delete for 'Docker/authentik' (" + d().name + ") successfully enabled (Current value: true).\n",
       true},
      // Aliases; extra words are ignored; --account picks the one client.
      {{"git", "autodel", "off", "https://host.example/Docker/authentik.git", "extra", "-A", d().name},
       "✅ PR Auto-Delete for 'Docker/authentik' (" + d().name + ") successfully disabled (Current value: false).\n",
       false},
  };
  for (const auto& c : cases) {
    fake.Reset();
    std::set<std::string> bodies;
    Outcome r = run(c.args, "n\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(patched(&bodies), std::multiset<std::string>{"Docker/authentik"});
    EXPECT_EQ(bodies, std::set<std::string>{updateBody(c.state)});
    EXPECT_EQ(setting("Docker/authentik"), c.state);
    EXPECT_FALSE(setting("Docker/other"));
  }

  Outcome missing = run({"git", "pr-autodel", "enable", "Docker/nope"});
  EXPECT_EQ(missing.code, 1);
  // The Gitea dialect reads the repository before the update, and that read fails first.
  EXPECT_THAT(missing.err, StartsWith("Error: failed to update Docker/nope (" + d().name + "): " +
                                      (d().name == "gitea" ? "failed to read the repository: git api error"
                                                           : "repository update failed") +
                                      " (status 404 Not Found)"));
  EXPECT_THAT(missing.err, EndsWith(" (the repository does not exist, or the token cannot see it)\n"));
  Outcome bad = run({"git", "pr-autodel", "enable", "nope"});
  EXPECT_EQ(bad.err, "Error: invalid repository format 'nope'. Please specify 'owner/repo'" +
                         std::string(d().gitlab() ? " or 'group/subgroup/repo'" : "") + " (e.g. 'Docker/authentik')\n");
}

TEST_P(PrAutodelTest, OwnerSelectionIgnoresCaseAndFallsBackToTheFullName) {
  seed({
      GitRepo("Docker", "authentik"),
      GitRepo("ops", "site"),
      // An owner record without a login: the owner is the part of the full name before "/".
      GitRepo("ops", "nologin", {}, {{"_drop", {"owner.login"}}}),
      GitRepo("Docker", "nologin2", {}, {{"_drop", {"owner.login"}}}),
  });
  Outcome r = run({"git", "pr-autodel", "enable", "--owner", "OPS"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Do you really want to enable PR Auto-Delete for all 2 repositories of owner 'OPS'? "
                                "[y/N]: \n\nUpdating 2 repositories...\n"));
  EXPECT_THAT(r.out, EndsWith("\nDone: 2 of 2 repositories successfully updated.\n"));
  EXPECT_EQ(patched(), (std::multiset<std::string>{"ops/site", "ops/nologin"}));
  EXPECT_TRUE(setting("ops/nologin"));
  EXPECT_FALSE(setting("Docker/authentik"));

  fake.Reset();
  Outcome declined = run({"git", "pr-autodel", "disable", "--owner", "docker"}, "no\n");
  EXPECT_EQ(declined.code, 0);
  EXPECT_EQ(declined.out,
            "Do you really want to disable PR Auto-Delete for all 2 repositories of owner 'docker'? [y/N]: \n"
            "Cancelled.\n");
  EXPECT_TRUE(patched().empty());

  Outcome nobody = run({"git", "pr-autodel", "enable", "--owner", "nobody", "--all-accounts"});
  EXPECT_EQ(nobody.code, 0);
  EXPECT_EQ(nobody.out, "No repositories found for owner 'nobody'.\n");
  // Letters beyond ASCII fold too.
  seed({GitRepo("Équipe", "outils"), GitRepo("ops", "site")});
  Outcome accented = run({"git", "pr-autodel", "enable", "--owner", "éQUIPE", "-y"});
  EXPECT_EQ(accented.code, 0) << accented.err;
  EXPECT_EQ(patched(), std::multiset<std::string>{"Équipe/outils"});
  // No trimming: a blank makes another owner.
  Outcome blank = run({"git", "pr-autodel", "enable", "--owner", " ops"});
  EXPECT_EQ(blank.out, "No repositories found for owner ' ops'.\n");
}

TEST_P(PrAutodelTest, AllWithAnOwnerUpdatesOnlyThatOwnersRepositories) {
  // One repository belongs to another owner, which makes the narrowed count of 2 differ from the
  // full count of 3.
  seed({GitRepo("Docker", "authentik"), GitRepo("ops", "site"), GitRepo("ops", "blog")});
  Outcome r = run({"git", "pr-autodel", "enable", "--all", "--owner", "ops"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The question counts what it names.
  EXPECT_THAT(r.out, StartsWith("Do you really want to enable PR Auto-Delete for all 2 repositories of owner 'ops'?"));
  EXPECT_EQ(patched(), (std::multiset<std::string>{"ops/site", "ops/blog"}));

  fake.Reset();
  // Without an owner the same flag covers all three, and the question drops the owner part.
  Outcome all = run({"git", "pr-autodel", "enable", "--all"}, "y\n");
  EXPECT_THAT(all.out, StartsWith("Do you really want to enable PR Auto-Delete for all 3 repositories? [y/N]: "));
  EXPECT_EQ(patched().size(), 3u);

  // An unknown owner is not widened to everything by --all; it selects nothing.
  Outcome none = run({"git", "pr-autodel", "enable", "--all", "--owner", "nobody"});
  EXPECT_EQ(none.out, "No repositories found for owner 'nobody'.\n");
}

TEST_P(PrAutodelTest, ResultLinesPadTheFullNameByCodePoints) {
  const std::string accented = "ops/café-ñandú";  // 14 code points, 17 bytes
  // At 40 code points this name is past the column width of 30, so it gets no padding and is not
  // cut.
  const std::string longName = "ops/a-repository-name-longer-than-thirty";
  seed({GitRepo("ops", "café-ñandú"), GitRepo("ops", "a-repository-name-longer-than-thirty")});
  Outcome r = run({"git", "pr-autodel", "disable", "--all", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  // 30 - 14 = 16 spaces. Counting the 17 bytes would give 13 and shift the arrow.
  const std::string a = "✅ [" + d().name + "] " + accented + std::string(16, ' ') + " -> PR Auto-Delete disabled\n";
  const std::string b = "✅ [" + d().name + "] " + longName + " -> PR Auto-Delete disabled\n";
  EXPECT_THAT(r.out, StartsWith("\nUpdating 2 repositories...\n"));
  // Lines come in the order the requests finish, so both orders are accepted, while the heading
  // and the summary stay in place.
  EXPECT_TRUE(r.out == "\nUpdating 2 repositories...\n" + a + b + "\nDone: 2 of 2 repositories successfully updated.\n" ||
              r.out == "\nUpdating 2 repositories...\n" + b + a + "\nDone: 2 of 2 repositories successfully updated.\n")
      << r.out;
}

TEST_P(PrAutodelTest, OneFailingUpdateIsALineAndTheRunEndsWith1) {
  seed({GitRepo("ops", "a"), GitRepo("ops", "b"), GitRepo("ops", "c")},
       {{"faults", {GitFault(d().updateOp, "ops/b", {{"status", 500}, {"body", "locked"}})}}});
  Outcome r = run({"git", "pr-autodel", "enable", "--all", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("❌ Error updating [" + d().name +
                               "] ops/b: repository update failed (status 500 Internal Server Error): locked\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ [" + d().name + "] ops/a"));
  EXPECT_THAT(r.out, HasSubstr("✅ [" + d().name + "] ops/c"));
  EXPECT_THAT(r.out, EndsWith("\nDone: 2 of 3 repositories successfully updated.\n"));
  EXPECT_TRUE(setting("ops/c"));
}

// A server may answer 200 and leave the setting as it was: that repository's line is a failure, counted.
TEST_P(PrAutodelTest, AnAnswerWithTheSettingUnchangedIsAFailure) {
  const std::string unchanged = "the server accepted the request but did not change the setting";
  seed({GitRepo("ops", "a"), GitRepo("ops", "b", {}, {{"ignores_updates", true}}), GitRepo("ops", "c")});
  Outcome r = run({"git", "pr-autodel", "enable", "--all", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("❌ Error updating [" + d().name + "] ops/b: " + unchanged + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("✅ [" + d().name + "] ops/b ")));
  EXPECT_THAT(r.out, EndsWith("\nDone: 2 of 3 repositories successfully updated.\n"));
  EXPECT_EQ(patched().size(), 3u);
  EXPECT_FALSE(setting("ops/b"));

  fake.Reset();
  Outcome single = run({"git", "pr-autodel", "enable", "ops/b"});
  EXPECT_EQ(single.code, 1);
  EXPECT_EQ(single.out, "");
  EXPECT_EQ(single.err, "Error: failed to update ops/b (" + d().name + "): " + unchanged + "\n");
  EXPECT_EQ(patched(), std::multiset<std::string>{"ops/b"});
}

// A repository argument names one repository, --owner and --all choose many: together they stop the run before
// any request, with the usage.
TEST_P(PrAutodelTest, ARepositoryWithOwnerOrAllFailsBeforeAnyRequest) {
  seed({GitRepo("ops", "a")});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"git", "pr-autodel", "enable", "ops/a", "--owner", "ops"}, "a repository argument and --owner"},
      {{"git", "pr-autodel", "disable", "-a", "ops/a", "-y"}, "a repository argument and --all"},
      {{"git", "pr-autodel", "enable", "ops/a", "-o", "ops", "--all"}, "a repository argument, --owner and --all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + " cannot be used together\n"));
    EXPECT_THAT(r.err + r.out, HasSubstr("Usage:"));
  }
  EXPECT_TRUE(fake.Log().empty());
  // --owner with --all stays allowed: the owner narrows.
  Outcome both = run({"git", "pr-autodel", "enable", "--owner", "ops", "--all", "-y"});
  EXPECT_EQ(both.code, 0) << both.err;
}

// An account whose repositories could not be listed leaves the run incomplete: the rest is previewed and changed,
// and the run ends with 1 on every path.
TEST_P(PrAutodelTest, AFailingAccountIsAWarningTheRestGoesOnAndTheRunEndsWith1) {
  seed({GitRepo("ops", "a"), GitRepo("zed", "z")});
  app.env.Set("OSTREL_GIT_OTHER_TOKEN", "t-wrong");
  const std::string warning = "⚠️  Warning retrieving account 'other': git api error (status 401 Unauthorized): ";
  const std::string question = "Do you really want to enable PR Auto-Delete for all 1 repositories? [y/N]: \n";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    std::string out;  // whole, or the start when `updates`
    std::string err_tail;  // after the warning line
    bool updates;
  } cases[] = {
      {"yes", {"-y"}, "", "\nUpdating 1 repositories...\n✅ [" + d().name + "] ops/a", "", true},
      {"an explicit no", {}, "n\n", question + "Cancelled.\n", "", false},
      {"no answer", {}, "", question,
       "Error: no answer to the question: standard input ended; pass --yes to go on without asking\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    std::vector<std::string> args = {"git", "pr-autodel", "enable", "--all", "--all-accounts"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith(warning));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err_tail.empty() ? 1 : 2) << r.err;
    EXPECT_THAT(r.err, EndsWith(c.err_tail));
    if (c.updates) {
      EXPECT_THAT(r.out, StartsWith(c.out));
      EXPECT_THAT(r.out, EndsWith("\nDone: 1 of 1 repositories successfully updated.\n"));
      EXPECT_EQ(patched(), std::multiset<std::string>{"ops/a"});
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(patched().empty());
    }
  }
  // Nothing found among the accounts that answered is no proof that there is nothing.
  Outcome none = run({"git", "pr-autodel", "enable", "--owner", "zed", "--all-accounts", "-y"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No repositories found for owner 'zed'.\n");
  EXPECT_THAT(none.err, StartsWith(warning));
  app.env.Set("OSTREL_GIT_" + upper(d().name) + "_TOKEN", "t-wrong");
  Outcome all = run({"git", "pr-autodel", "enable", "--all", "--all-accounts"});
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(all.out, "No repositories found.\n");
}

TEST_P(PrAutodelTest, TwentyTargetsEightAtATimeAndTheSummaryLast) {
  std::vector<json> repos;
  for (int i = 0; i < 20; ++i) repos.push_back(GitRepo("ops", std::string("r").append(std::to_string(i))));
  seed(repos);
  fake.SetLatency(std::chrono::milliseconds(20));
  Outcome r = run({"git", "pr-autodel", "enable", "--all", "-y"});
  fake.SetLatency(std::chrono::milliseconds(0));
  EXPECT_EQ(r.code, 0) << r.err;
  auto counters = fake.GetCounters().Route(d().updateOp);
  EXPECT_EQ(counters.requests, 20);
  EXPECT_EQ(counters.max_in_flight, 8);
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "");
  std::getline(lines, line);
  EXPECT_EQ(line, "Updating 20 repositories...");
  std::set<std::string> seen;
  while (std::getline(lines, line) && !line.empty()) {
    EXPECT_THAT(line, StartsWith("✅ [" + d().name + "] ops/r"));
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 20u);
  std::getline(lines, line);
  EXPECT_EQ(line, "Done: 20 of 20 repositories successfully updated.");
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_P(PrAutodelTest, NoScopeIsTheMissingScopeError) {
  seed({GitRepo("ops", "a")});
  for (auto args : std::vector<std::vector<std::string>>{{"git", "pr-autodel", "enable", "--all-accounts"},
                                                         {"git", "pr-autodel", "disable", "-y"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, ::testing::AnyOf(HasSubstr("Enable automatic deletion"), HasSubstr("Disable automatic deletion")));
    EXPECT_THAT(r.out, HasSubstr("--all-accounts"));
    EXPECT_EQ(r.err,
              "\nError: Specify a repository (e.g. 'Docker/authentik') or use '--owner <name>' / '--all'\n");
  }
  EXPECT_TRUE(fake.Log().empty());
}

// Current Gitea applies the setting only beside "has_pull_requests": true, which would also switch pull requests
// on: it goes with the setting where they are on, and nothing is sent where they are off. The fake ignores an update
// without it, as current Gitea does, so a body without it fails these tests.
class PrAutodelGiteaTest : public PrAutodelTest {};

TEST_P(PrAutodelGiteaTest, PullRequestsDecideTheUpdate) {
  const std::string off = "pull requests are disabled in this repository; the setting takes effect only with them "
                          "on, and this command does not switch them on";
  seed({GitRepo("ops", "a"), GitRepo("ops", "b", {}, {{"has_pull_requests", false}})});
  Outcome r = run({"git", "pr-autodel", "enable", "--all", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("✅ [gitea] ops/a"));
  EXPECT_THAT(r.out, HasSubstr("❌ Error updating [gitea] ops/b: " + off + "\n"));
  EXPECT_THAT(r.out, EndsWith("\nDone: 1 of 2 repositories successfully updated.\n"));
  std::set<std::string> bodies;
  EXPECT_EQ(patched(&bodies), std::multiset<std::string>{"ops/a"});
  EXPECT_EQ(bodies, std::set<std::string>{R"({"default_delete_branch_after_merge":true,"has_pull_requests":true})"});
  EXPECT_TRUE(setting("ops/a"));
  EXPECT_EQ(record("ops/b")["has_pull_requests"], false);

  // The single form reads the record first.
  fake.Reset();
  Outcome single = run({"git", "pr-autodel", "disable", "ops/b"});
  EXPECT_EQ(single.code, 1);
  EXPECT_EQ(single.err, "Error: failed to update ops/b (gitea): " + off + "\n");
  ASSERT_EQ(fake.Log().size(), 1u);
  EXPECT_EQ(fake.Log()[0].method, "GET");

  // Older servers that apply the setting alone take the same body.
  seed({GitRepo("ops", "a")}, {{"setting_alone_applies", true}});
  Outcome older = run({"git", "pr-autodel", "enable", "ops/a"});
  EXPECT_EQ(older.code, 0) << older.err;
  EXPECT_TRUE(setting("ops/a"));
}

// GitLab's groups nest: an owner that is a group is asked for as one, and its subgroups' projects count too; an
// owner that is no group (a user's namespace) is found in the membership listing, as in the other dialects.
class PrAutodelGitLabTest : public PrAutodelTest {
 protected:
  // The listings the run asked for: the path and query of each, in order.
  std::vector<std::string> listings() {
    std::vector<std::string> out;
    for (const auto& r : fake.Log()) {
      if (r.method == "GET" && (r.path.starts_with("/api/v4/groups/") || r.path == "/api/v4/projects")) {
        out.push_back(r.target);
      }
    }
    return out;
  }
};

TEST_P(PrAutodelGitLabTest, AGroupOwnerTakesTheProjectsOfItsSubgroups) {
  const std::string query = "/projects?include_subgroups=true&with_shared=false&per_page=100&page=1&order_by=path"
                            "&sort=asc";
  seed({GitRepo("Docker", "authentik"), GitRepo("Docker/sub", "web"), GitRepo("Docker/sub/deep", "api"),
        GitRepo("ops", "site"), GitRepo("Équipe", "outils")});
  Outcome r = run({"git", "pr-autodel", "enable", "--owner", "Docker"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Do you really want to enable PR Auto-Delete for all 3 repositories of owner "
                                "'Docker'? [y/N]: \n\nUpdating 3 repositories...\n"));
  std::set<std::string> bodies;
  EXPECT_EQ(patched(&bodies), (std::multiset<std::string>{"Docker/authentik", "Docker/sub/web", "Docker/sub/deep/api"}));
  EXPECT_EQ(bodies, std::set<std::string>{updateBody(true)});
  EXPECT_EQ(listings(), std::vector<std::string>{"/api/v4/groups/Docker" + query});
  EXPECT_TRUE(setting("Docker/sub/deep/api"));
  EXPECT_FALSE(setting("ops/site"));

  // A subgroup by its full path, as one segment.
  fake.Reset();
  r = run({"git", "pr-autodel", "disable", "--owner", "Docker/sub", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(patched(), (std::multiset<std::string>{"Docker/sub/web", "Docker/sub/deep/api"}));
  EXPECT_EQ(listings(), std::vector<std::string>{"/api/v4/groups/Docker%2Fsub" + query});

  // A user's namespace is no group: GitLab answers 404, and the membership listing gives its projects.
  auto notFound = fake.Send("GET", "/api/v4/groups/ops/projects", {{"PRIVATE-TOKEN", "t-ops"}});
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, R"({"message":"404 Group Not Found"})");
  fake.Reset();
  r = run({"git", "pr-autodel", "enable", "--owner", "OPS", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(patched(), std::multiset<std::string>{"ops/site"});
  EXPECT_EQ(listings(), (std::vector<std::string>{"/api/v4/groups/OPS" + query,
                                                  "/api/v4/projects?membership=true&per_page=100&page=1&order_by=path"
                                                  "&sort=asc"}));

  // Neither a group nor a namespace with projects.
  r = run({"git", "pr-autodel", "enable", "--owner", "nobody", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No repositories found for owner 'nobody'.\n");
}

TEST_P(PrAutodelGitLabTest, AGroupListingIsPagedAndARefusalOtherThan404FailsTheAccount) {
  std::vector<json> repos = {GitRepo("Docker", "authentik")};
  for (int i = 0; i < 120; ++i) repos.push_back(GitRepo("Docker/many", "p" + std::to_string(i)));
  seed(repos);
  Outcome r = run({"git", "pr-autodel", "enable", "--owner", "docker"}, "n\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Do you really want to enable PR Auto-Delete for all 121 repositories of owner 'docker'? [y/N]: \n"
                   "Cancelled.\n");
  EXPECT_EQ(fake.GetCounters().Route("GET group projects").requests, 2);
  EXPECT_EQ(fake.GetCounters().Route("GET repos").requests, 0);

  // Only "no such group" sends the run to the membership listing; another refusal is the account's failure.
  seed({GitRepo("Docker", "authentik")},
       {{"faults", {GitFault("GET group projects", "", {{"status", 500}, {"body", "boom"}})}}});
  r = run({"git", "pr-autodel", "enable", "--owner", "Docker", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "No repositories found for owner 'Docker'.\n");
  EXPECT_EQ(r.err, "⚠️  Warning retrieving account 'gitlab': git api error (status 500 Internal Server Error): boom\n");
  EXPECT_EQ(fake.GetCounters().Route("GET repos").requests, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PrAutodelGitLabTest, ::testing::Values(kGitLab),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Dialects, PrAutodelGiteaTest, ::testing::Values(kGitea),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Dialects, PrAutodelTest, ::testing::Values(kGitea, kGitHub, kGitLab),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::cmd
