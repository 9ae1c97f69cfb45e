// `git init-repo` and `git pr-autodel` through the built binary, against the fake and the real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using nlohmann::json;
using testing::FakeForge;
using testing::GitRepo;
using testing::GitSeed;
using testing::RunOptions;
using testing::TempDir;

class GitPublishE2E : public ::testing::Test {
 protected:
  GitPublishE2E() {
    testing::WriteFile(home / ".ostrel.yaml",
                       "default_git_account: gitea\ngit_accounts:\n    gitea:\n        type: gitea\n        url: " +
                           fake.URL() + "\n");
    env = testing::BaseEnv(home.path());
    env["OSTREL_GIT_GITEA_TOKEN"] = "t-ops";
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Test Operator";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "ops@example.org";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
  }
  void seed(const std::vector<json>& repos = {}) {
    fake.Seed(GitSeed("gitea", {{"ops", "t-ops", {}}}, repos, {{"clone_root", remotes.path()}}));
    fake.Reset();
  }
  testing::RunResult ostrel(const std::vector<std::string>& args, const std::string& cwd) {
    RunOptions o;
    o.env = env;
    o.cwd = cwd;
    std::vector<std::string> argv{OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, o);
  }
  std::string git(const std::vector<std::string>& args, const std::string& cwd) {
    RunOptions o;
    o.env = env;
    o.cwd = cwd;
    std::vector<std::string> argv{"/usr/bin/env", "git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv, o);
    return r.exit_code == 0 ? r.out : "<exit " + std::to_string(r.exit_code) + "> " + r.err;
  }

  TempDir home, work, remotes;
  FakeForge fake;
  std::map<std::string, std::string> env;
};

TEST_F(GitPublishE2E, InitRepoPublishesTheWorkingFolder) {
  seed();
  std::string dir = work / "site";
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/index.html", "<h1>hi</h1>\n");
  std::string remote = remotes / "ops/site.git";
  std::filesystem::create_directories(remote);
  ASSERT_EQ(git({"init", "-q", "--bare"}, remote), "");

  auto r = ostrel({"git", "init-repo", "-m", "first page"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("📝 Creating commit (\"first page\")...\n🚀 Pushing branch 'main' to remote origin...\n"));
  EXPECT_THAT(r.out, EndsWith("   📡 Remote:  " + remote + "\n   🌿 Branch:  main\n"));
  EXPECT_EQ(git({"log", "--format=%s", "main"}, remote), "first page\n");
}

TEST_F(GitPublishE2E, InitRepoWithoutGitMakesNoRequest) {
  seed();
  std::string dir = work / "nogit";
  std::filesystem::create_directories(dir);
  env["PATH"] = "/nonexistent";
  auto r = ostrel({"git", "init-repo"}, dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: git binary not found in PATH. Please install git\n");
  EXPECT_TRUE(fake.Log().empty());
}

TEST_F(GitPublishE2E, PrAutodelAllUpdatesEveryRepository) {
  seed({GitRepo("ops", "a"), GitRepo("ops", "b")});
  auto r = ostrel({"git", "pr-autodel", "enable", "--all", "-y"}, work.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("\nDone: 2 of 2 repositories successfully updated.\n"));
  EXPECT_EQ(fake.GetCounters().Route("PATCH repo").requests, 2);
}

}  // namespace
}  // namespace ostrel
