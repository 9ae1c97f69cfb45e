// `git pr-autodel` through the built binary against the fake, in both dialects: a change counts only when the
// server's answer shows it, refusals come before any request, and a run that could not do everything ends with 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitRepo;
using testing::GitSeed;
using testing::RunOptions;
using testing::TempDir;

// Drives the built binary as a child process, with a temporary home whose config points at an
// in-process fake server, and judges each run by exit code, output and the requests the fake
// logged. The dialect parameter sets both how the fake is seeded and which provider type the
// config names, so the shared tests hold for either. A test calls seed() first, because that fills
// the fake and writes the config that ostrel() relies on. The last test builds its own setup,
// since it pins a Gitea path and request body.
struct Dialect {
  std::string name;  // seed part and provider type
};

void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class PrAutodelE2E : public ::testing::TestWithParam<Dialect> {
 protected:
  const Dialect& d() const { return GetParam(); }
  // Account "main" sees ops's repositories; account "other" has a token the server refuses.
  void seed(const std::vector<json>& repos, const json& options = json::object()) {
    fake.Seed(GitSeed(d().name, {{"ops", "t-ops", {}}}, repos, options));
    // Clears the request log but keeps the seeded repositories, so a later Log() holds only what
    // the binary sent.
    fake.Reset();
    std::string yaml = "default_git_account: main\ngit_accounts:\n";
    for (const char* n : {"main", "other"}) {
      // Both accounts use the same URL and type, so only their tokens, set in ostrel(), make one
      // work and the other fail.
      yaml += std::string("    ") + n + ":\n        type: " + d().name + "\n        url: " + fake.URL() + "\n";
    }
    testing::WriteFile(home / ".ostrel.yaml", yaml);
  }
  // With the default empty input, standard input ends at once, which is how a test plays an
  // unanswered question.
  testing::RunResult ostrel(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions o;
    o.env = testing::BaseEnv(home.path());
    o.env["OSTREL_GIT_MAIN_TOKEN"] = "t-ops";
    o.env["OSTREL_GIT_OTHER_TOKEN"] = "t-wrong";
    o.cwd = home.path();
    o.stdin_text = input;
    std::vector<std::string> argv{OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, o);
  }
  // Picks the updates out of the log, one "path body" string per PATCH in log order, so that
  // listing requests do not count as changes.
  std::vector<std::string> patchBodies() {
    std::vector<std::string> out;
    for (const auto& r : fake.Log()) {
      if (r.method == "PATCH") out.push_back(r.path + " " + r.body);
    }
    return out;
  }

  TempDir home;
  FakeForge fake;
};

TEST_P(PrAutodelE2E, AnAnswerWithoutTheChangeFailsTheRepositoryAndTheRun) {
  const std::string unchanged = "the server accepted the request but did not change the setting";
  // The fake accepts an update of ops/b but leaves the setting as it was; ops/a behaves normally.
  // One failure must not stop the bulk run, hence 1 of 2 and exit code 1.
  seed({GitRepo("ops", "a"), GitRepo("ops", "b", {}, {{"ignores_updates", true}})});
  auto bulk = ostrel({"git", "pr-autodel", "enable", "--all", "-y"});
  EXPECT_EQ(bulk.exit_code, 1) << bulk.err;
  EXPECT_THAT(bulk.out, HasSubstr("❌ Error updating [main] ops/b: " + unchanged + "\n"));
  EXPECT_THAT(bulk.out, HasSubstr("✅ [main] ops/a"));
  EXPECT_THAT(bulk.out, EndsWith("\nDone: 1 of 2 repositories successfully updated.\n"));

  // Without an account flag the default account main is used. A single update reports its failure
  // on stderr, while the bulk run lists it on stdout.
  auto single = ostrel({"git", "pr-autodel", "enable", "ops/b"});
  EXPECT_EQ(single.exit_code, 1);
  EXPECT_EQ(single.err, "Error: failed to update ops/b (main): " + unchanged + "\n");
}

TEST_P(PrAutodelE2E, ARepositoryWithOwnerOrAllIsRefusedBeforeAnyRequest) {
  seed({GitRepo("ops", "a")});
  // The first element of each set is also the flag name expected in the message; "--owner" brings
  // its value along as a second argument.
  for (const auto& flags : std::vector<std::vector<std::string>>{{"--owner", "ops"}, {"--all"}}) {
    std::vector<std::string> args = {"git", "pr-autodel", "enable", "ops/a", "-y"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = ostrel(args);
    EXPECT_EQ(r.exit_code, 1) << flags[0];
    EXPECT_THAT(r.err, StartsWith("Error: a repository argument and " + flags[0] + " cannot be used together\n"));
  }
  // Nothing resets the log between the two runs, so one check covers both.
  EXPECT_TRUE(fake.Log().empty());
}

TEST_P(PrAutodelE2E, AnAccountThatCannotBeListedEndsTheRunWith1) {
  seed({GitRepo("ops", "a")});
  const std::string warning = "⚠️  Warning retrieving account 'other': git api error (status 401 Unauthorized): ";
  // The count is 1 because only main's repository could be listed; the refused account adds none.
  const std::string question = "Do you really want to enable PR Auto-Delete for all 1 repositories? [y/N]: \n";
  std::vector<std::string> args = {"git", "pr-autodel", "enable", "--all", "--all-accounts"};

  // The repository that could be listed is still updated, yet the run ends with 1 because the
  // other account was left out.
  auto yes = ostrel({"git", "pr-autodel", "enable", "--all", "--all-accounts", "-y"});
  EXPECT_EQ(yes.exit_code, 1);
  EXPECT_THAT(yes.err, StartsWith(warning));
  EXPECT_THAT(yes.out, EndsWith("\nDone: 1 of 1 repositories successfully updated.\n"));
  EXPECT_EQ(patchBodies().size(), 1u);

  // Drops the PATCH of the confirmed run, so the final check speaks for the declined and the
  // unanswered run alone.
  fake.Reset();
  auto no = ostrel(args, "n\n");
  EXPECT_EQ(no.exit_code, 1);
  EXPECT_EQ(no.out, question + "Cancelled.\n");
  // No input at all differs from "n": the question is printed, but an error on stderr takes the
  // place of "Cancelled."
  auto closed = ostrel(args);
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.out, question);
  EXPECT_THAT(closed.err,
              EndsWith("\nError: no answer to the question: standard input ended; pass --yes to go on without asking\n"));
  EXPECT_TRUE(patchBodies().empty());
}

// The name becomes the test suffix, which googletest wants unique and made of letters, digits or
// underscores. It must also be accepted by GitSeed and as a config type.
INSTANTIATE_TEST_SUITE_P(Dialects, PrAutodelE2E,
                         ::testing::Values(Dialect{"gitea"}, Dialect{"github"}),
                         [](const auto& info) { return info.param.name; });

// The fake ignores the setting without "has_pull_requests": true, as current Gitea does.
TEST(PrAutodelGiteaE2E, TheUpdateCarriesHasPullRequestsOnlyWhereTheyAreOn) {
  TempDir home;
  FakeForge fake(GitSeed("gitea", {{"ops", "t-ops", {}}},
                         {GitRepo("ops", "a"), GitRepo("ops", "b", {}, {{"has_pull_requests", false}})}));
  testing::WriteFile(home / ".ostrel.yaml", "default_git_account: main\ngit_accounts:\n    main:\n        type: gitea\n"
                                            "        url: " + fake.URL() + "\n");
  RunOptions o;
  o.env = testing::BaseEnv(home.path());
  o.env["OSTREL_GIT_MAIN_TOKEN"] = "t-ops";
  o.cwd = home.path();
  // Both repositories are tried: ops/a is updated, and ops/b fails with a reason of its own,
  // giving 1 of 2.
  auto r = testing::Run({OSTREL_BIN, "git", "pr-autodel", "enable", "--all", "-y"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("✅ [main] ops/a"));
  EXPECT_THAT(r.out, HasSubstr("❌ Error updating [main] ops/b: pull requests are disabled in this repository"));
  EXPECT_THAT(r.out, EndsWith("\nDone: 1 of 2 repositories successfully updated.\n"));
  std::vector<std::string> patches;
  for (const auto& e : fake.Log()) {
    if (e.method == "PATCH") patches.push_back(e.path + " " + e.body);
  }
  // Comparing the whole list shows that ops/b got no PATCH at all, and that the body for ops/a
  // holds exactly these two keys.
  EXPECT_EQ(patches, std::vector<std::string>{
                         R"(/api/v1/repos/ops/a {"default_delete_branch_after_merge":true,"has_pull_requests":true})"});
  // Reads ops/b back from the fake, so the check rests on the stored state and not on the binary's
  // report.
  auto b = json::parse(fake.Send("GET", "/api/v1/repos/ops/b", {{"Authorization", "token t-ops"}}).body);
  EXPECT_EQ(b["has_pull_requests"], false);
  EXPECT_EQ(b["default_delete_branch_after_merge"], false);
}

}  // namespace
}  // namespace ostrel
