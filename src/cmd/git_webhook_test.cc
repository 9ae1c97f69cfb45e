// The repository listing and the webhook commands, run through the command tree against the dialects of the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/forge_app_test.h"
#include "pkg/http/transport.h"
#include "support/daemon.h"

namespace ostrel::cmd {
namespace {

// `prefix` followed by `i` (GCC 12 warns falsely on a literal + std::to_string in release builds).
std::string numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitRepo;
using testing::GitSeed;


// Shared by all tests here. A test seeds the fake server, configures accounts, runs a command line
// and compares exit code, stdout and stderr; the fake's log and counters then tell which requests
// arrived. Seeding has to come before reading ids, and a `fake.Reset()` after that keeps the
// test's own requests out of what it checks.
class GitCommandTest : public ForgeAppTest {
 protected:
  // Asks the fake directly and not through a command, so the ids do not depend on the code under
  // test. The path follows the dialect: GitLab takes the whole name as one escaped segment, so
  // "Docker/sub/app" becomes "Docker%2Fsub%2Fapp", while the others keep the slashes.
  std::vector<std::int64_t> hookIDs(const std::string& dialect, const std::string& repo) {
    std::string at = dialect == "gitea"    ? "/api/v1/repos/" + repo
                     : dialect == "gitlab" ? "/api/v4/projects/" + http::EscapePathSegment(repo)
                                           : "/repos/" + repo;
    std::string token = dialect == "gitea" ? "t-gitea" : dialect == "gitlab" ? "t-gitlab" : "t-github";
    auto res = fake.Send("GET", at + "/hooks", {{"Authorization", "Bearer " + token}});
    std::vector<std::int64_t> ids;
    // The ids keep the order of the answer. The tests count on that being the order of seeding, so
    // that `ids[0]` belongs to the first hook listed in `GitRepo`.
    for (const auto& h : json::parse(res.body)) ids.push_back(h["id"]);
    return ids;
  }
  // Counts the delete requests that reached the fake, including those it answered with an error.
  int deletes() { return fake.GetCounters().Route("DELETE hook").requests; }
};

// Two repositories that between them fill the cells both ways: one public with two hooks and
// auto-delete on, the other a private fork with an empty default branch and no hooks, which must
// show as "-" twice.
std::vector<json> giteaRepos() {
  return {
      GitRepo("Docker", "authentik", {"https://ci.example.com/a", "https://old.example.com/b"},
              {{"default_delete_branch_after_merge", true}}),
      GitRepo("Docker", "fork", {}, {{"private", true}, {"fork", true}, {"default_branch", ""}}),
  };
}

// Compares the entire output, so padding, header and row order are all fixed. A change to the
// column layout has to be made in each expected text.
TEST_F(GitCommandTest, ListsRepositoriesInFiveOrSixColumns) {
  seed(giteaRepos(), {GitRepo("octo", "site", {"https://ci.example.com/gh"})});
  // A column is as wide as its longest cell plus three spaces: "Docker/authentik" has 16
  // characters, so STATUS starts after 19. The last column is not padded. The first three cases
  // share this text, which shows that "repos" is optional and that further words are ignored.
  const std::string five =
      "REPOSITORY         STATUS           BRANCH   PR AUTO-DEL   WEBHOOKS\n"
      "----------         ------           ------   -----------   --------\n"
      "Docker/authentik   public           main     yes           https://ci.example.com/a (active), "
      "https://old.example.com/b (active)\n"
      "Docker/fork        private (fork)   -        no            -\n";
  // Only gitea is configured at first. The GitHub repository seeded above must therefore not
  // appear in any of these cases.
  accounts({"gitea"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"git", "list", "repos"}, five},
      {{"git", "list"}, five},
      {{"git", "list", "repos", "extra", "words"}, five},
      // Without the header the columns are as wide as the data alone.
      {{"git", "list", "--no-header"},
       "Docker/authentik   public           main   yes   https://ci.example.com/a (active), "
       "https://old.example.com/b (active)\n"
       "Docker/fork        private (fork)   -      no    -\n"},
      // Six columns with --all-accounts, also for one account; --account is not looked at then.
      {{"git", "list", "repos", "--all-accounts", "--account", "nope"},
       "ACCOUNT   REPOSITORY         STATUS           BRANCH   PR AUTO-DEL   WEBHOOKS\n"
       "-------   ----------         ------           ------   -----------   --------\n"
       "gitea     Docker/authentik   public           main     yes           https://ci.example.com/a (active), "
       "https://old.example.com/b (active)\n"
       "gitea     Docker/fork        private (fork)   -        no            -\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
  }

  // With a second account the rows come grouped by account, in the order configured here. "gitea"
  // gets four spaces because "github" is one letter longer.
  accounts({"gitea", "github"});
  Outcome both = run({"git", "list", "--all-accounts", "--no-header"});
  EXPECT_EQ(both.out,
            "gitea    Docker/authentik   public           main   yes   https://ci.example.com/a (active), "
            "https://old.example.com/b (active)\n"
            "gitea    Docker/fork        private (fork)   -      no    -\n"
            "github   octo/site          public           main   no    https://ci.example.com/gh (active)\n");
  // Naming an account limits the listing to it and brings back the layout without the ACCOUNT
  // column.
  Outcome named = run({"git", "list", "--account", "github", "--no-header"});
  EXPECT_EQ(named.out, "octo/site   public   main   no   https://ci.example.com/gh (active)\n");
}

// One unreadable account must not hide the others: it becomes a warning on stderr and exit code 1,
// while stdout holds what could be read.
TEST_F(GitCommandTest, AFailingAccountIsAWarningAndTheOthersAreListed) {
  // The third argument of `seed` holds Gitea's options and the fourth GitHub's, so this fault hits
  // the repository listing of the github account only.
  seed(giteaRepos(), {}, json::object(),
       {{"faults", {GitFault("GET repos", "", {{"status", 500}, {"body", "boom"}})}}});
  accounts({"gitea", "github"});
  Outcome r = run({"git", "list", "--all-accounts"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "⚠️  Warning retrieving account 'github': git api error (status 500 Internal Server Error): boom\n");
  EXPECT_THAT(r.out, HasSubstr("gitea     Docker/authentik"));
  // The trailing space matters: a row of that account would begin with its name and padding.
  EXPECT_THAT(r.out, Not(HasSubstr("github ")));

  // The same failure, but now gitea has no repositories either. The "nothing found" sentence is
  // printed and the exit code is still 1, so an empty result after a failed read can be told from
  // a real one.
  seed({}, {}, json::object(), {{"faults", {GitFault("GET repos", "", {{"status", 500}, {"body", "boom"}})}}});
  Outcome none = run({"git", "list", "--all-accounts"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "No repositories found.\n");

  // Choosing the accounts fails before any request.
  fake.Reset();
  Outcome unknown = run({"git", "list", "--account", "work"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "Error: Git account 'work' not found. View configured accounts with 'ostrel git accounts'\n");
  EXPECT_TRUE(fake.Log().empty());
}

// Covers the table with and without its header, the empty result, an unknown repository, a wrong
// number of arguments and a malformed name.
TEST_F(GitCommandTest, WebhookListShowsOneRepositorysHooks) {
  // The first hook is given as a plain target and takes the fake's defaults. The second has an
  // empty type, no events, no target and is inactive, so one row exercises the fallbacks of the
  // table.
  seed({GitRepo("Docker", "authentik", {},
                {{"hooks", {"https://ci.example.com/a",
                            {{"type", ""}, {"name", "named-only"}, {"events", json::array()}, {"active", false},
                             {"config", {{"url", ""}}}}}}})},
       {GitRepo("octo", "empty")});
  accounts({"gitea", "github"});
  auto ids = hookIDs("gitea", "Docker/authentik");
  ASSERT_EQ(ids.size(), 2u);
  Outcome r = run({"git", "webhook", "list", "Docker/authentik"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The second hook has no target in its config: Gitea's own answer has no top-level url either.
  std::string row1 = std::to_string(ids[0]) + "    gitea        active     push     https://ci.example.com/a\n";
  // The row ends in spaces because the target cell is empty: "-" is padded to the nine places of
  // EVENTS plus the gap. The four spaces after the id hold for one-digit ids only, since the ID
  // column is two wide plus three.
  std::string row2 = std::to_string(ids[1]) + "    named-only   inactive   -        \n";
  EXPECT_EQ(r.out, "Webhooks for Docker/authentik (Account: gitea):\n"
                   "ID   TYPE         STATUS     EVENTS   TARGET URL\n"
                   "--   ----         ------     ------   ----------\n" +
                       row1 + row2);
  // Without the header the columns shrink to the data: the id is followed by three spaces, and the
  // events column is the four letters of "push" plus three.
  Outcome bare = run({"git", "webhook", "list", "Docker/authentik", "--no-header"});
  EXPECT_EQ(bare.out, std::to_string(ids[0]) + "   gitea        active     push   https://ci.example.com/a\n" +
                          std::to_string(ids[1]) + "   named-only   inactive   -      \n");

  // Also goes through the alias `hooks` and the short `-A`. The sentence must appear despite
  // `--no-header`.
  Outcome empty = run({"git", "hooks", "list", "octo/empty", "-A", "github", "--no-header"});
  EXPECT_EQ(empty.out, "No webhooks found in repository octo/empty (github).\n");

  Outcome missing = run({"git", "webhook", "list", "Docker/nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: failed to retrieve webhooks for Docker/nope (gitea): webhook api error (status 404 "
                         "Not Found): The target couldn't be found. (the repository does not exist, or the token "
                         "cannot see it)\n");
  for (auto args : std::vector<std::vector<std::string>>{{"git", "webhook", "list"},
                                                         {"git", "webhook", "list", "a/b", "c/d"}}) {
    // The first three words are the command itself, so the number of arguments received is the
    // size minus three: 0 for the first line and 2 for the second.
    Outcome wrong = run(args);
    EXPECT_EQ(wrong.code, 1);
    EXPECT_THAT(wrong.err, HasSubstr("accepts 1 arg(s), received " + std::to_string(args.size() - 3)));
  }
  // A name that climbs out with ".." is refused as malformed, with the same hint as other bad
  // names.
  Outcome bad = run({"git", "webhook", "list", "../admin"});
  EXPECT_EQ(bad.err,
            "Error: invalid repository format '../admin'. Please specify 'owner/repo' (e.g. 'Docker/authentik')\n");
}

// The table runs each way of choosing hooks together with each kind of answer. Declining and
// matching nothing are successes with exit code 0; what tells them from a deletion is the request
// count.
TEST_F(GitCommandTest, WebhookDeleteModesAndQuestions) {
  // Three hooks chosen for the filter cases: the second differs from the first in the case of its
  // host, so the lower-case filter finds one hook, while the shared domain finds all three.
  std::vector<json> repo = {GitRepo("Docker", "app", {"https://ci.example.com/1", "https://CI.example.com/2",
                                                      "https://other.example.com/3"})};
  accounts({"gitea"});
  // One run of `webhook delete`. "#1" among the flags stands for the first hook's id, which is
  // known only after seeding. An empty `input` is enough where no question is asked, and "j" is
  // accepted as a yes just like "y".
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    int deletes;          // requests sent
    std::string contains;  // a part of the output
  } cases[] = {
      {"single asks", {"--id", "#1"}, "y\n", 1, " (https://ci.example.com/1) in Docker/app? [y/N]: "},
      {"single declined", {"--id", "#1"}, "n\n", 0, "Cancelled.\n"},
      {"all", {"--all"}, "j\n", 3, "Successfully deleted 3 of 3 webhook(s).\n"},
      {"all with yes still lists", {"--all", "-y"}, "", 3, "will be deleted:\n - ID "},
      {"url is case-sensitive", {"--url", "ci.example.com", "-y"}, "", 1, "Successfully deleted 1 of 1 webhook(s).\n"},
      {"url declined", {"--url", "example.com"}, "no\n", 0, "Confirm deletion of 3 webhook(s)? [y/N]: \nCancelled.\n"},
      {"url without match", {"--url", "nowhere"}, "", 0, "No matching webhooks found to delete.\n"},
  };
  for (const auto& c : cases) {
    // Seeded anew for every case, since the case before may have deleted some of the hooks.
    seed(repo);
    auto ids = hookIDs("gitea", "Docker/app");
    // Clears the recorded requests but keeps the seeded repositories, so `deletes()` counts this
    // run alone.
    fake.Reset();
    std::vector<std::string> args = {"git", "webhook", "delete", "Docker/app"};
    for (auto f : c.flags) args.push_back(f == "#1" ? std::to_string(ids[0]) : f);
    Outcome r = run(args, c.input);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.contains)) << c.name;
    EXPECT_EQ(deletes(), c.deletes) << c.name;
  }

  // Input that ends before an answer is no "no": nothing is deleted and the run fails.
  for (std::vector<std::string> flags : {std::vector<std::string>{"--id", "#1"}, {"--all"}}) {
    seed(repo);
    auto ids = hookIDs("gitea", "Docker/app");
    fake.Reset();
    std::vector<std::string> args = {"git", "webhook", "delete", "Docker/app"};
    for (auto f : flags) args.push_back(f == "#1" ? std::to_string(ids[0]) : f);
    // Empty input means that standard input ends at once. Both the single mode and a batch have to
    // treat this as an error, unlike a typed "n".
    Outcome r = run(args, "");
    EXPECT_EQ(r.code, 1) << flags[0];
    EXPECT_EQ(r.err, "Error: no answer to the question: standard input ended; pass --yes to go on without asking\n");
    // The prompt's line is closed with a line break even without an answer, so the error does not
    // continue on it.
    EXPECT_THAT(r.out, EndsWith("[y/N]: \n"));
    EXPECT_EQ(deletes(), 0);
  }

  seed(repo);
  auto ids = hookIDs("gitea", "Docker/app");
  fake.Reset();
  // With `-y` the single mode prints its result line and nothing else; the comparison of the whole
  // output would catch a stray question.
  Outcome single = run({"git", "webhook", "delete", "Docker/app", "-i", std::to_string(ids[1]), "-y"});
  EXPECT_EQ(single.out, "✅ Webhook #" + std::to_string(ids[1]) + " in Docker/app successfully deleted.\n");
  // A failed deletion of the single mode is the run's error.
  seed(repo, {}, {{"faults", {GitFault("DELETE hook", "Docker/app", {{"status", 500}, {"body", "locked"}})}}});
  // The hooks were seeded again, so their ids are read again instead of being carried over.
  ids = hookIDs("gitea", "Docker/app");
  Outcome failed = run({"git", "webhook", "delete", "Docker/app", "-i", std::to_string(ids[0]), "-y"});
  EXPECT_EQ(failed.code, 1);
  // The failure of a single deletion goes to stderr as the error of the run, in contrast to a
  // batch, which reports on stdout.
  EXPECT_EQ(failed.err, "Error: failed to delete webhook #" + std::to_string(ids[0]) +
                            ": delete failed (status 500 Internal Server Error): locked\n");

  // --id 0 counts as missing: help, an empty line, the error; nothing is asked of the server.
  fake.Reset();
  Outcome nothing = run({"git", "webhook", "delete", "Docker/app", "--id", "0"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_THAT(nothing.out, HasSubstr("Deletes webhooks from a repository by ID, URL filter, or all at once."));
  EXPECT_EQ(nothing.err,
            "\nError: Specify what to delete:\n  --id <id> (single webhook)\n  --all (all webhooks in repo)\n"
            "  --url <url> (webhooks matching target URL)\n");
  EXPECT_TRUE(fake.Log().empty());
}

// A batch must try every hook. Here the first deletion fails and the second has to follow; the
// failure appears on stdout and in the exit code, and stderr stays empty.
TEST_F(GitCommandTest, WebhookDeleteGoesOnAfterAFailure) {
  seed({GitRepo("Docker", "app", {"https://a.example.com", "https://b.example.com"})});
  // The fault below needs the first hook's id, so the repository is seeded once to learn it and
  // then again with the fault. This works only while equal seeds hand out equal ids.
  auto ids = hookIDs("gitea", "Docker/app");
  seed({GitRepo("Docker", "app", {"https://a.example.com", "https://b.example.com"})}, {},
       {{"faults", {{{"op", "DELETE hook"}, {"target", "/hooks/" + std::to_string(ids[0]) + "$"},
                     {"answer", {{"status", 500}, {"body", "locked"}}}}}}});
  accounts({"gitea"});
  Outcome r = run({"git", "webhook", "rm", "Docker/app", "--all", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]);
  // The full text can be compared because this command deletes one hook after the other, in the
  // order of the list it printed.
  EXPECT_EQ(r.out, "The following webhooks in Docker/app (gitea) will be deleted:\n"
                   " - ID " + a + ": https://a.example.com\n"
                   " - ID " + b + ": https://b.example.com\n"
                   "❌ Failed to delete webhook #" + a + " (https://a.example.com): delete failed (status 500 "
                   "Internal Server Error): locked\n"
                   "✅ Deleted webhook #" + b + " (https://b.example.com)\n"
                   "\nSuccessfully deleted 1 of 2 webhook(s).\n");
}

// A project of a nested group, named by its full path: one escaped segment on the way out; a prune names the
// projects by the numbers the listing gave.
TEST_F(GitCommandTest, GitLabWebhooksOfANestedGroupsProject) {
  // The fifth argument of `seed` holds GitLab's projects; the empty ones before it leave the other
  // two dialects without repositories and options.
  seed({}, {}, json::object(), json::object(),
       {GitRepo("Docker/sub", "app", {"https://old-ci.example.com/1", "https://keep.example.com/2"}),
        GitRepo("gl", "site", {"https://old-ci.example.com/3"})});
  accounts({"gitlab"});
  auto ids = hookIDs("gitlab", "Docker/sub/app");
  ASSERT_EQ(ids.size(), 2u);
  Outcome list = run({"git", "webhook", "list", "Docker/sub/app", "--no-header"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The type cell is empty because these hooks have neither type nor name. Six spaces follow the
  // id: three that end the ID column and three for the empty one.
  EXPECT_EQ(list.out, std::to_string(ids[0]) + "      active   push   https://old-ci.example.com/1\n" +
                          std::to_string(ids[1]) + "      active   push   https://keep.example.com/2\n");
  // Shows that the nested name went out as a single segment, its slashes escaped.
  EXPECT_EQ(fake.Log().back().target, "/api/v4/projects/Docker%2Fsub%2Fapp/hooks?per_page=100");
  // A clone address works in place of the name: the host and the ".git" ending are dropped, and
  // the record shows the plain path.
  Outcome j = run({"git", "webhook", "list", "https://gitlab.example.com/Docker/sub/app.git", "-o", "json"});
  ASSERT_EQ(j.code, 0) << j.err;
  json records = json::parse(j.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["account"], "gitlab");
  EXPECT_EQ(records[0]["repository"], "Docker/sub/app");
  EXPECT_EQ(records[0]["url"], "https://old-ci.example.com/1");
  EXPECT_EQ(records[0]["active"], true);

  // The filter matches only the second hook, so the last request in the log must be its deletion,
  // again with the escaped path.
  Outcome del = run({"git", "webhook", "delete", "Docker/sub/app", "--url", "keep", "-y"});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(fake.Log().back().method, "DELETE");
  EXPECT_EQ(fake.Log().back().target, "/api/v4/projects/Docker%2Fsub%2Fapp/hooks/" + std::to_string(ids[1]));

  fake.Reset();
  // Two hooks are left that match, one in each project. The prune reaches both without being told
  // their names.
  Outcome prune = run({"git", "webhook", "prune", "--url", "old-ci", "-y"});
  EXPECT_EQ(prune.code, 0) << prune.err;
  EXPECT_THAT(prune.out, HasSubstr("✅ Deleted: [gitlab] Docker/sub/app -> Webhook #" + std::to_string(ids[0])));
  EXPECT_THAT(prune.out, EndsWith("\nDone: 2 of 2 webhook(s) successfully deleted.\n"));
  // The total of two deletions checked above guarantees that this loop has something to look at;
  // with no DELETE in the log it would pass unnoticed.
  for (const auto& r : fake.Log()) {
    if (r.method == "DELETE") {
      EXPECT_THAT(r.target, ::testing::MatchesRegex("/api/v4/projects/[0-9]+/hooks/[0-9]+"));
    }
  }
  EXPECT_TRUE(hookIDs("gitlab", "Docker/sub/app").empty());
  EXPECT_TRUE(hookIDs("gitlab", "gl/site").empty());

  // Deeper paths are allowed for GitLab, but an empty segment between two slashes is still
  // malformed.
  Outcome bad = run({"git", "webhook", "list", "Docker//app"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid repository format 'Docker//app'"));
}

// Follows a prune through its stages on one seeding: previews, no match, declined, accepted, and a
// second run that finds nothing. The order matters, as the accepted run removes the hooks that the
// earlier ones count.
TEST_F(GitCommandTest, PruneSearchesShowsAsksAndDeletes) {
  // Two of the three Gitea repositories match. "typeless" has a hook without a type, on another
  // scheme and port, which a substring filter still finds; "upper" differs only in letter case and
  // must be left alone.
  std::vector<json> gitea = {
      GitRepo("Docker", "authentik", {"https://old-ci.example.com/x", "https://keep.example.com"}),
      GitRepo("Docker", "typeless", {},
              {{"hooks", {{{"type", ""}, {"config", {{"url", "http://old-ci.example.com:8080/y"}}}}}}}),
      GitRepo("Docker", "upper", {"https://OLD-CI.example.com/z"}),
  };
  std::vector<json> github = {GitRepo("octo", "site", {"https://old-ci.example.com/gh"})};
  accounts({"gitea", "github"});

  seed(gitea, github);
  // `--yes` is given along with `--dry-run` to show that the preview wins. No account is named, so
  // only the default one, gitea, is searched: two matches and no ACCOUNT column.
  Outcome dry = run({"git", "webhook", "prune", "--url", "old-ci.example.com", "--dry-run", "--yes"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_THAT(dry.out, StartsWith("🔍 Searching repositories for webhooks matching 'old-ci.example.com'...\n"
                                  "\nMatching Webhooks (2):\nREPOSITORY         ID   TYPE    STATUS   TARGET URL\n"));
  // The table of a prune shows "-" for a missing type and does not fall back to the hook's name as
  // `webhook list` does.
  EXPECT_THAT(dry.out, HasSubstr("   -       active   http://old-ci.example.com:8080/y\n"));
  EXPECT_THAT(dry.out, ::testing::EndsWith("\n\nℹ️  Dry-run mode active. No webhooks were deleted.\n"));
  EXPECT_EQ(deletes(), 0);

  Outcome bare = run({"git", "webhook", "prune", "-u", "old-ci.example.com", "--dry-run", "--no-header",
                      "--all-accounts"});
  // `--no-header` drops the title with its blank line as well as the column heads, so the first
  // row directly follows the searching line, which stays.
  EXPECT_THAT(bare.out, StartsWith("🔍 Searching repositories for webhooks matching 'old-ci.example.com'...\n"
                                   "gitea    Docker/authentik   "));
  EXPECT_THAT(bare.out, HasSubstr("\ngithub   octo/site          "));
  EXPECT_THAT(bare.out, ::testing::EndsWith("old-ci.example.com/gh\n\nℹ️  Dry-run mode active. No webhooks were deleted.\n"));

  Outcome none = run({"git", "webhook", "prune", "--url", "nowhere", "--all-accounts"});
  EXPECT_EQ(none.out, "🔍 Searching repositories for webhooks matching 'nowhere'...\n"
                      "No webhooks found matching URL filter 'nowhere'.\n");

  // Both accounts together give three matches, two from Gitea and one from GitHub, and the
  // question has to name that number.
  Outcome declined = run({"git", "webhook", "prune", "--url", "old-ci", "--all-accounts"}, "n\n");
  EXPECT_THAT(declined.out,
              ::testing::EndsWith("\nDo you really want to delete all 3 matching webhook(s)? [y/N]: \nCancelled.\n"));
  EXPECT_EQ(deletes(), 0);

  Outcome done = run({"git", "webhook", "prune", "--url", "old-ci", "--all-accounts"}, "y\n");
  EXPECT_EQ(done.code, 0);
  // Deletions finish in no fixed order, so only the beginning of the first result line is checked,
  // without the account in the brackets.
  EXPECT_THAT(done.out, HasSubstr("\nDeleting webhooks...\n✅ Deleted: ["));
  EXPECT_THAT(done.out, HasSubstr("✅ Deleted: [github] octo/site -> Webhook #"));
  EXPECT_THAT(done.out, ::testing::EndsWith("\nDone: 3 of 3 webhook(s) successfully deleted.\n"));
  EXPECT_EQ(deletes(), 3);
  // No input is supplied: with nothing left to match, the run has to end before the question.
  Outcome after = run({"git", "webhook", "prune", "--url", "old-ci", "--all-accounts"});
  EXPECT_THAT(after.out, HasSubstr("No webhooks found matching URL filter 'old-ci'."));

  // An empty filter is treated like a missing one. The help goes to stdout and the error to
  // stderr.
  Outcome missing = run({"git", "webhook", "prune", "--url", ""});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.out, HasSubstr("Searches repositories for webhooks with the given target URL"));
  EXPECT_EQ(missing.err, "\nError: The flag '--url' (or '-u') is required\n");
}

// Records that matches are counted per account and not per hook: the one shared hook is listed
// twice and two deletions are sent, of which the second finds it gone.
TEST_F(GitCommandTest, PruneDeletesAHookTwiceWhenTwoAccountsReachIt) {
  // gitea and gitea2 are two users of one server, both members of Docker.
  seed({GitRepo("Docker", "shared", {"https://old-ci.example.com/s"})});
  accounts({"gitea", "gitea2"});
  Outcome r = run({"git", "webhook", "prune", "--url", "old-ci", "--all-accounts", "-y"});
  EXPECT_EQ(r.code, 1);  // the second deletion fails
  EXPECT_THAT(r.out, HasSubstr("\nMatching Webhooks (2):\nACCOUNT   REPOSITORY      ID "));
  EXPECT_EQ(deletes(), 2);
  // The bracket is left open on purpose, since either account may be the one whose request comes
  // second.
  EXPECT_THAT(r.out, HasSubstr("❌ Error deleting [gitea"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\nDone: 1 of 2 webhook(s) successfully deleted.\n"));
}

// Checks both the limit on concurrent deletions and that the summary is printed after the last
// result.
TEST_F(GitCommandTest, PruneDeletesEightAtATimeAndSumsUpLast) {
  std::vector<json> rs;
  // One matching hook in each of 20 repositories, comfortably more than the eight deletions that
  // may run at once.
  for (int i = 0; i < 20; ++i) rs.push_back(GitRepo("ops", numbered("r", i), {"https://old-ci.example.com"}));
  seed(rs);
  accounts({"gitea"});
  // The delay keeps requests open long enough to overlap. With instant answers the measured
  // maximum might stay below eight.
  fake.SetLatency(std::chrono::milliseconds(20));
  Outcome r = run({"git", "webhook", "prune", "--url", "old-ci", "-y"});
  fake.SetLatency(std::chrono::milliseconds(0));
  EXPECT_EQ(r.code, 0);
  auto counters = fake.GetCounters();
  EXPECT_EQ(counters.Route("DELETE hook").requests, 20);
  // The exact value checks two things: more than eight would break the limit, fewer would mean
  // that the slots are not all used.
  EXPECT_EQ(counters.Route("DELETE hook").max_in_flight, 8);
  // 21 is the length of the searched text including its line break, so `tail` begins with the
  // first result line.
  std::string tail = r.out.substr(r.out.find("Deleting webhooks...\n") + 21);
  std::istringstream lines(tail);
  std::string line;
  int results = 0;
  // Stops at the blank line in front of the summary. The result lines may come in any order, so
  // only their common beginning is checked, and their number afterwards.
  while (std::getline(lines, line) && !line.empty()) {
    EXPECT_THAT(line, StartsWith("✅ Deleted: [gitea] ops/r"));
    ++results;
  }
  EXPECT_EQ(results, 20);
  std::getline(lines, line);
  EXPECT_EQ(line, "Done: 20 of 20 webhook(s) successfully deleted.");
}

// With JSON, stdout must hold one document. The tests parse all of it, so a stray title or
// progress line would make the parsing fail.
TEST_F(GitCommandTest, JsonOutputIsOneArrayOfRecordsAndNothingElse) {
  seed({GitRepo("Docker", "authentik", {"https://old-ci.example.com/a"},
                {{"default_delete_branch_after_merge", true}, {"updated_at", "2024-05-01T12:00:00Z"}})},
       {GitRepo("octo", "site", {})});
  accounts({"gitea", "github"});

  Outcome repos = run({"git", "list", "repos", "--all-accounts", "-o", "json"});
  EXPECT_EQ(repos.code, 0) << repos.err;
  auto r = nlohmann::ordered_json::parse(repos.out);
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["account"], "gitea");
  EXPECT_EQ(r[0]["repository"], "Docker/authentik");
  EXPECT_EQ(r[0]["private"], false);
  EXPECT_EQ(r[0]["auto_delete_branch"], true);
  EXPECT_EQ(r[0]["updated_at"], "2024-05-01T12:00:00Z");
  ASSERT_EQ(r[0]["webhooks"].size(), 1u);
  EXPECT_TRUE(r[0]["webhooks"][0]["id"].is_number_integer());
  EXPECT_EQ(r[0]["webhooks"][0]["url"], "https://old-ci.example.com/a");
  EXPECT_EQ(r[0]["webhooks"][0]["active"], true);
  EXPECT_EQ(r[1]["account"], "github");
  // A repository whose hooks were read and are none has an empty array; null is kept for hooks
  // that could not be read.
  EXPECT_EQ(r[1]["webhooks"], json::array());

  // Uses the long spelling with "=", and `-o json` elsewhere, so both ways of writing the flag are
  // covered.
  Outcome hooks = run({"git", "webhook", "list", "Docker/authentik", "--output=json"});
  json h = json::parse(hooks.out);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["url"], "https://old-ci.example.com/a");
  EXPECT_EQ(h[0]["events"], json::array({"push"}));

  Outcome dry = run({"git", "webhook", "prune", "-u", "old-ci", "--dry-run", "--all-accounts", "-o", "json"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  json d = json::parse(dry.out);  // no searching line, no title, no dry-run line
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["account"], "gitea");
  EXPECT_EQ(d[0]["repository"], "Docker/authentik");
  EXPECT_EQ(d[0]["url"], "https://old-ci.example.com/a");
  // `webhook list` and the preview of a prune must give the same hook the same id, so that a
  // record from one can be used with the other.
  EXPECT_EQ(d[0]["id"], h[0]["id"]);
  EXPECT_EQ(deletes(), 0);

  // Nothing found is an empty array, not a sentence.
  for (auto args : std::vector<std::vector<std::string>>{
           {"git", "webhook", "list", "octo/site", "-A", "github", "-o", "json"},
           {"git", "webhook", "prune", "-u", "nowhere", "--dry-run", "-o", "json"}}) {
    // Both commands have a sentence for an empty result in table form, and neither may print it
    // here.
    Outcome empty = run(args);
    EXPECT_EQ(empty.out, "[]\n") << ::testing::PrintToString(args);
  }

  // The table stays the table, with or without -o table; an unknown format is refused before any request.
  EXPECT_EQ(run({"git", "list", "-o", "table"}).out, run({"git", "list"}).out);
  fake.Reset();
  Outcome bad = run({"git", "list", "-o", "yaml"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: unknown output format \"yaml\": choose table or json\n");
  // A prune that would really delete is refused with JSON, even with `-y`. The log, cleared before
  // the previous run, must still be empty after both refusals.
  Outcome deleting = run({"git", "webhook", "prune", "-u", "old-ci", "-y", "-o", "json"});
  EXPECT_EQ(deleting.code, 1);
  EXPECT_EQ(deleting.err, "Error: --output json is only for a preview: add --dry-run\n");
  EXPECT_TRUE(fake.Log().empty());
}


// What could not be read, in each dialect: the account named by the dialect fails or one of its repositories does;
// the other dialect's account ("other" below) answers.
class PartialReadTest : public GitCommandTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The parameter is the dialect whose account is partly or wholly unreadable in the test.
  const std::string& dialect() const { return GetParam(); }
  // GitHub is the counterpart of Gitea, and Gitea that of both GitHub and GitLab, so the two
  // accounts of a test are never of the same dialect.
  std::string other() const { return dialect() == "gitea" ? "github" : "gitea"; }
  // The owner of the dialect's repositories: an organisation of ops on Gitea, the user octo on GitHub, a subgroup
  // of gl on GitLab.
  std::string owner() const { return dialect() == "gitea" ? "Docker" : dialect() == "gitlab" ? "Docker/sub" : "octo"; }
  // Has to agree with `other()`: "octo" is the owner used on GitHub and "Docker" the one on Gitea.
  std::string otherOwner() const { return dialect() == "gitea" ? "octo" : "Docker"; }
  // `repos` (named under owner()) and `options` for the dialect; one repository "other" for the other one.
  void seedDialect(const std::vector<std::pair<std::string, std::vector<std::string>>>& repos,
                   const json& options = json::object()) {
    std::vector<json> mine;
    for (const auto& [name, hooks] : repos) mine.push_back(GitRepo(owner(), name, hooks));
    std::vector<json> theirs = {GitRepo(otherOwner(), "other", {"https://old-ci.example.com/o"})};
    // `seed` takes, in this order, the repositories of Gitea and GitHub, the options of Gitea and
    // GitHub, then the repositories and options of GitLab. Each branch puts `mine` and `options`
    // in the places of the dialect under test.
    if (dialect() == "gitea") {
      seed(mine, theirs, options);
    } else if (dialect() == "gitlab") {
      seed(theirs, {}, json::object(), json::object(), mine, options);
    } else {
      seed(theirs, mine, json::object(), options);
    }
  }
  // The repository's hook listing is refused, as a secondary rate limit does.
  json refusedHooks(const std::string& name) const {
    // Only the hook listing of this one repository is refused. The repository still appears in the
    // account's listing, which is what makes the read partial.
    return {{"faults", {GitFault("GET hooks", owner() + "/" + name, {{"status", 403}, {"body", "slow down"}})}}};
  }
  // The verb is the only difference between the commands: "retrieving" for `git list` and
  // "searching" for a prune.
  std::string hooksWarning(const std::string& verb, const std::string& name) const {
    return "⚠️  Warning " + verb + " webhooks of '" + owner() + "/" + name + "' in account '" + dialect() +
           "': webhook api error (status 403 Forbidden): slow down\n";
  }
  // The line of `text` that begins with `start`, empty when none does.
  static std::string lineOf(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(start)) return line;
    }
    return "";
  }
};

// Three different reasons for an unreadable account must lead to the same behaviour in `git list`:
// one warning, exit code 1, and the rows of the account that answered.
TEST_P(PartialReadTest, AnAccountThatCannotBeReadEndsWithOneAfterTheRest) {
  struct Fault {
    std::string name;
    bool down;           // the account's server refuses connections
    std::string token;   // the account's token; empty: the right one
    json options;        // the dialect's seed options
    std::string reason;  // the start of the warning's reason
  } faults[] = {
      {"connection refused", true, "", json::object(), "failed to send request: Failed to connect"},
      {"wrong token", false, "t-wrong", json::object(), "git api error (status 401 Unauthorized): "},
      {"failing page", false, "",
       {{"faults", {GitFault("GET repos", "", {{"status", 500}, {"body", "boom"}})}}},
       "git api error (status 500 Internal Server Error): boom"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    seedDialect({{"mine", {"https://ci.example.com/m"}}}, f.options);
    std::map<std::string, std::string> elsewhere;
    // The account is pointed at a free port on the local machine. Nothing listens there, so the
    // connection is refused.
    if (f.down) elsewhere[dialect()] = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    accounts({dialect(), other()}, elsewhere);
    if (!f.token.empty()) {
      std::string key = "OSTREL_GIT_" + dialect() + "_TOKEN";
      // Builds the upper-case variable name: "gitea" ends up as OSTREL_GIT_GITEA_TOKEN. The cast
      // to `unsigned char` is needed because `toupper` is undefined for negative values.
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      app.env.Set(key, f.token);
    }
    // Only the beginning is fixed, because the rest of the message differs between dialects and
    // kinds of failure.
    const std::string warning = "⚠️  Warning retrieving account '" + dialect() + "': " + f.reason;

    // The first two runs ask the failing account alone, so the result is empty but well-formed.
    // The other two include the second account, and their empty `out` selects the checks further
    // down.
    struct Run {
      std::vector<std::string> args;
      std::string out;  // the whole output; empty: see below
    } runs[] = {
        {{"git", "list", "repos", "-A", dialect()}, "No repositories found.\n"},
        {{"git", "list", "-A", dialect(), "-o", "json"}, "[]\n"},
        {{"git", "list", "repos", "--all-accounts", "--no-header"}, ""},
        {{"git", "list", "repos", "--all-accounts", "-o", "json"}, ""},
    };
    for (const auto& r : runs) {
      Outcome o = run(r.args);
      SCOPED_TRACE(::testing::PrintToString(r.args));
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.err, StartsWith(warning));
      // One line break means one warning: the failure is reported once and not again as an error
      // of the run.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      if (!r.out.empty()) {
        EXPECT_EQ(o.out, r.out);
      } else if (r.args.back() == "json") {
        json records = json::parse(o.out);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["account"], other());
        EXPECT_EQ(records[0]["repository"], otherOwner() + "/other");
      } else {
        // Three spaces follow the account and the repository because this is the only row, so no
        // longer cell widens a column.
        EXPECT_THAT(o.out, StartsWith(other() + "   " + otherOwner() + "/other   public   main   "));
        EXPECT_THAT(o.out, EndsWith("   https://old-ci.example.com/o (active)\n"));
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
      }
    }
  }
}

// Hooks that could not be read must not look like no hooks: "?" against "-" in the table, null
// against an empty array in the records.
TEST_P(PartialReadTest, ARepositoryWhoseHooksCannotBeListedIsAQuestionMarkAndEndsWithOne) {
  seedDialect({{"a", {"https://ci.example.com/a"}}, {"b", {"https://ci.example.com/b"}}, {"c", {}}}, refusedHooks("b"));
  accounts({dialect(), other()});
  Outcome table = run({"git", "list", "repos", "--no-header"});
  EXPECT_EQ(table.code, 1);
  EXPECT_EQ(table.err, hooksWarning("retrieving", "b"));
  // The name is searched with its trailing space, so a longer name with the same beginning cannot
  // be taken for it.
  EXPECT_THAT(lineOf(table.out, owner() + "/a "), EndsWith("   https://ci.example.com/a (active)"));
  EXPECT_THAT(lineOf(table.out, owner() + "/b "), EndsWith("   ?"));  // unknown, not none
  EXPECT_THAT(lineOf(table.out, owner() + "/c "), EndsWith("   -"));

  Outcome records = run({"git", "list", "repos", "-o", "json"});
  EXPECT_EQ(records.code, 1);
  EXPECT_EQ(records.err, hooksWarning("retrieving", "b"));
  json r = json::parse(records.out);
  // All three repositories have a record, in the order seeded. The unreadable one is kept and not
  // dropped.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["webhooks"].size(), 1u);
  EXPECT_EQ(r[1]["repository"], owner() + "/b");
  EXPECT_TRUE(r[1]["webhooks"].is_null());
  EXPECT_EQ(r[2]["webhooks"], json::array());

  // Every account and repository read: 0.
  seedDialect({{"a", {"https://ci.example.com/a"}}});
  // The counterpart to the runs above: with everything readable the same command ends with 0, so
  // the 1 does come from the refused listing.
  EXPECT_EQ(run({"git", "list", "repos", "--all-accounts"}).code, 0);
}

// Whatever the user decides after a partial search, the exit code stays 1. Accepting, declining,
// previewing and JSON output each leave the handler at a different place, and each has to carry
// that status.
TEST_P(PartialReadTest, PruneShowsAndDeletesWhatItCouldReadAndEndsWithOne) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string input;
    int deletes;
    std::string ends;  // the end of the output; empty for JSON
    bool otherDown = false;  // the other account's token is wrong too
  } cases[] = {
      {"yes", {"-y"}, "", 2, "\nDone: 2 of 2 webhook(s) successfully deleted.\n"},
      {"asked", {}, "y\n", 2, "\nDone: 2 of 2 webhook(s) successfully deleted.\n"},
      {"declined", {}, "n\n", 0, "[y/N]: \nCancelled.\n"},
      {"dry run", {"--dry-run", "-y"}, "", 0, "\nℹ️  Dry-run mode active. No webhooks were deleted.\n"},
      {"records", {"--dry-run", "-o", "json"}, "", 0, ""},
      {"and an account", {"--all-accounts", "-y"}, "", 2, "\nDone: 2 of 2 webhook(s) successfully deleted.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repositories "a" and "c" give one match each, and the second hook of "c" does not fit the
    // filter. The hook of "b" would match but cannot be read, hence two matches.
    seedDialect({{"a", {"https://old-ci.example.com/a"}},
                 {"b", {"https://old-ci.example.com/b"}},
                 {"c", {"https://old-ci.example.com/c", "https://keep.example.com"}}},
                refusedHooks("b"));
    accounts({dialect(), other()});
    // Used with `--all-accounts`, where the other account's own matching hook would make it three.
    // Its wrong token keeps the count at two and adds a second warning.
    if (c.otherDown) app.env.Set(other() == "gitea" ? "OSTREL_GIT_GITEA_TOKEN" : "OSTREL_GIT_GITHUB_TOKEN", "t-wrong");
    std::vector<std::string> args = {"git", "webhook", "prune", "--url", "old-ci", "-A", dialect()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = run(args, c.input);
    EXPECT_EQ(r.code, 1);
    std::string warnings = hooksWarning("searching", "b");
    if (c.otherDown) {
      EXPECT_THAT(r.err, HasSubstr(warnings));
      EXPECT_THAT(r.err, HasSubstr("⚠️  Warning searching account '" + other() +
                                   "': git api error (status 401 Unauthorized): "));
    } else {
      EXPECT_EQ(r.err, warnings);
    }
    EXPECT_EQ(deletes(), c.deletes);
    // The unread repository may be named in the warning on stderr, but not among the results.
    EXPECT_THAT(r.out, Not(HasSubstr(owner() + "/b")));
    if (c.ends.empty()) {
      // The preview as JSON has no closing line to compare, so its records are checked and the
      // text checks below are skipped.
      json d = json::parse(r.out);
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(d[0]["repository"], owner() + "/a");
      EXPECT_EQ(d[1]["repository"], owner() + "/c");
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr("\nMatching Webhooks (2):\n"));
    EXPECT_THAT(r.out, EndsWith(c.ends));
  }

  // Nothing left to match after a partial read is no clean result either.
  seedDialect({{"b", {"https://old-ci.example.com/b"}}}, refusedHooks("b"));
  accounts({dialect()});
  Outcome none = run({"git", "webhook", "prune", "--url", "old-ci", "-y"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out, EndsWith("No webhooks found matching URL filter 'old-ci'.\n"));
  EXPECT_EQ(none.err, hooksWarning("searching", "b"));
}

// Wrong input has to be caught as early as possible: conflicting flags before any request, an
// unknown id after the listing but before the question.
TEST_P(PartialReadTest, WebhookDeleteRefusesConflictingFlagsAndUnknownIDsBeforeAsking) {
  seedDialect({{"app", {"https://ci.example.com/1", "https://ci.example.com/2"}}});
  accounts({dialect()});
  auto ids = hookIDs(dialect(), owner() + "/app");
  ASSERT_EQ(ids.size(), 2u);
  const std::string id = std::to_string(ids[0]);
  const std::string repo = owner() + "/app";

  // The message names just the flags that were given, so three conflicting flags are listed
  // together. Short and long spellings are mixed on purpose.
  struct Conflict {
    std::vector<std::string> flags;
    std::string error;
  } conflicts[] = {
      {{"--id", id, "--url", "ci"}, "flags --id and --url cannot be used together"},
      {{"--id", id, "--all"}, "flags --id and --all cannot be used together"},
      {{"-a", "-u", "ci", "-y"}, "flags --all and --url cannot be used together"},
      {{"-i", id, "-a", "-u", "ci", "-y"}, "flags --id, --all and --url cannot be used together"},
  };
  for (const auto& c : conflicts) {
    fake.Reset();
    std::vector<std::string> args = {"git", "webhook", "delete", repo};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // A "y" is waiting on standard input. If the command went as far as asking, the deletion would
    // go through and the checks below would notice.
    Outcome r = run(args, "y\n");
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n"));
    EXPECT_THAT(r.err, HasSubstr("Usage:\n  ostrel git webhook delete <owner/repo> [flags]"));
    // The usage text belongs to the error here and goes to stderr, unlike a missing requirement,
    // which prints its help to stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake.Log().empty());
  }

  // An id the repository does not have: one listing, no question, no deletion.
  const std::string absent = std::to_string(std::max(ids[0], ids[1]) + 1000);
  // The absent id lies 1000 above the larger of the two real ones, so it cannot belong to the
  // repository. It is tried with and without `-y`, since skipping the question must not skip the
  // check.
  for (const auto& flags : {std::vector<std::string>{"--id", absent}, {"-i", absent, "-y"}}) {
    fake.Reset();
    std::vector<std::string> args = {"git", "webhook", "delete", repo};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome r = run(args, "y\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: webhook #" + absent + " not found in " + repo + "\n");
    EXPECT_EQ(r.out, "");
    auto counters = fake.GetCounters();
    EXPECT_EQ(counters.Route("GET hooks").requests, 1);
    // Compared with the total of all requests, so the one hook listing is the only thing the run
    // may have sent.
    EXPECT_EQ(counters.requests, 1);
  }

  // An id it has: the question names the hook's target, and only that hook goes.
  fake.Reset();
  Outcome asked = run({"git", "webhook", "delete", repo, "--id", id}, "y\n");
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(asked.out, "Do you really want to delete webhook #" + id + " (https://ci.example.com/1) in " + repo +
                           "? [y/N]: \n✅ Webhook #" + id + " in " + repo + " successfully deleted.\n");
  EXPECT_EQ(deletes(), 1);
  // Read back from the server and not from the output: the other hook must still be there.
  EXPECT_EQ(hookIDs(dialect(), repo), std::vector<std::int64_t>{ids[1]});
}

// Runs every `TEST_P` above once per dialect. The second argument makes the dialect the suffix of
// the test's name, in place of a plain index.
INSTANTIATE_TEST_SUITE_P(Dialects, PartialReadTest, ::testing::Values("gitea", "github", "gitlab"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ostrel::cmd
