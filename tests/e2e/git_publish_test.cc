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
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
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
    // A folder that is no repository yet is listed through a scratch repository made here, which must not stay.
    env["TMPDIR"] = scratch.path();
  }
  void seed(const std::vector<json>& repos = {}, const json& faults = json::array()) {
    fake.Seed(GitSeed("gitea", {{"ops", "t-ops", {}}}, repos, {{"clone_root", remotes.path()}, {"faults", faults}}));
    fake.Reset();
  }
  // A folder under work/ with these files; with `commit`, a repository whose one commit holds them.
  std::string project(const std::string& rel, const std::map<std::string, std::string>& files, bool commit = false) {
    std::string dir = work / rel;
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
      testing::WriteFile(dir + "/" + name, text);
    }
    if (commit) {
      EXPECT_EQ(git({"init", "-q", "-b", "trunk"}, dir), "");
      EXPECT_EQ(git({"add", "-A"}, dir), "");
      EXPECT_EQ(git({"commit", "-q", "-m", "earlier work"}, dir), "");
    }
    return dir;
  }
  // An empty bare repository where the fake's answer for ops/<name> points.
  std::string bare(const std::string& name) {
    std::string dir = remotes / ("ops/" + name + ".git");
    std::filesystem::create_directories(dir);
    EXPECT_EQ(git({"init", "-q", "--bare"}, dir), "");
    return dir;
  }
  // Everything of a repository init-repo could change: its remotes, branch, commits, index and work tree state.
  std::string snapshot(const std::string& dir) {
    return git({"remote", "-v"}, dir) + git({"symbolic-ref", "HEAD"}, dir) + git({"log", "--format=%H %s"}, dir) +
           git({"ls-files", "--stage"}, dir) + git({"status", "--porcelain", "--untracked-files=all"}, dir);
  }
  std::vector<std::string> scratchLeft() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) left.push_back(e.path());
    return left;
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

  TempDir home, work, remotes, scratch;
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

TEST_F(GitPublishE2E, InitRepoRefusesASubfolderOfAnotherRepositoryAndChangesNothing) {
  seed();
  std::string outer = project("infra", {{"README.md", "infra\n"}, {"stacks/app/compose.yaml", "services: {}\n"}}, true);
  ASSERT_EQ(git({"remote", "add", "origin", "/srv/git/infra.git"}, outer), "");
  testing::WriteFile(outer + "/README.md", "changed, not committed\n");
  testing::WriteFile(outer + "/stacks/app/staged.txt", "staged\n");
  ASSERT_EQ(git({"add", "stacks/app/staged.txt"}, outer), "");
  std::string before = snapshot(outer);
  std::string sub = outer + "/stacks/app";
  bare("app");
  // --force covers an origin and secrets, never a folder inside another repository.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
    SCOPED_TRACE(extra.empty() ? "plain" : "--force");
    std::vector<std::string> args{"git", "init-repo"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = ostrel(args, sub);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: refusing to publish " + sub + ": it is a subfolder of the git repository " + outer +
                         ", whose origin, branch and whole history init-repo would change and push\n"
                         "Run it at the top level of that repository or in a folder of its own\n");
    EXPECT_THAT(fake.Log(), IsEmpty());
    EXPECT_EQ(snapshot(outer), before);
    EXPECT_FALSE(std::filesystem::exists(sub + "/.git"));
  }
}

TEST_F(GitPublishE2E, InitRepoRefusesAnOriginElsewhereUnlessForcedAndThenShowsTheOldOne) {
  seed();
  std::string dir = project("moved", {{"compose.yaml", "services: {}\n"}}, true);
  ASSERT_EQ(git({"remote", "add", "origin", "git@old.example.org:ops/moved.git"}, dir), "");
  std::string before = snapshot(dir);
  std::string remote = bare("moved");

  auto refused = ostrel({"git", "init-repo"}, dir);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: refusing to replace remote origin: this repository's origin already points at "
            "git@old.example.org:ops/moved.git\nPass --force to point it at the new repository instead\n");
  EXPECT_THAT(fake.Log(), IsEmpty());
  EXPECT_EQ(snapshot(dir), before);

  auto forced = ostrel({"git", "init-repo", "--force"}, dir);
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_THAT(forced.out, HasSubstr("📦 Setting up local git repository in " + dir +
                                    "...\n🔁 Replacing remote origin (was git@old.example.org:ops/moved.git)...\n"));
  EXPECT_EQ(git({"remote", "get-url", "origin"}, dir), remote + "\n");
  EXPECT_EQ(git({"log", "--format=%s", "main"}, remote), "earlier work\n");
}

TEST_F(GitPublishE2E, InitRepoRefusesFilesThatLookLikeSecretsBeforeCreatingAnything) {
  const std::string kRefusal =
      "Error: refusing to publish files that look like secrets:\n  .env\n  id_rsa\n"
      "Add them to .gitignore, or pass --force to publish them anyway\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool committed;  // a repository whose commit already holds them
    std::vector<std::string> args;
    std::string err;     // empty: published
    std::string pushed;  // the published tree
    std::string warning;
  } cases[] = {
      {"a stack folder with .env and a key", {{"compose.yaml", "x"}, {".env", "TOKEN=1"}, {"id_rsa", "k"}}, false,
       {}, kRefusal, "", ""},
      {"the same, already committed", {{"compose.yaml", "x"}, {".env", "TOKEN=1"}, {"id_rsa", "k"}}, true, {},
       kRefusal, "", ""},
      {"only a template", {{"compose.yaml", "x"}, {".env.example", "TOKEN="}}, false, {}, "",
       ".env.example\ncompose.yaml\n", ""},
      {"ignored", {{"compose.yaml", "x"}, {".env", "TOKEN=1"}, {"id_rsa", "k"}, {".gitignore", ".env\nid_rsa\n"}},
       false, {}, "", ".gitignore\ncompose.yaml\n", ""},
      {"forced", {{"compose.yaml", "x"}, {".env", "TOKEN=1"}, {"id_rsa", "k"}}, false, {"--force"}, "",
       ".env\ncompose.yaml\nid_rsa\n", "⚠️  Publishing files that look like secrets, as --force allows: .env id_rsa\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    std::string name = "stack" + std::to_string(n++);
    std::string dir = project(name, c.files, c.committed);
    std::string before = c.committed ? snapshot(dir) : "";
    std::string remote = bare(name);
    std::vector<std::string> args{"git", "init-repo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = ostrel(args, dir);
    EXPECT_THAT(scratchLeft(), IsEmpty());
    if (!c.err.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_THAT(fake.Log(), IsEmpty());
      if (c.committed) {
        EXPECT_EQ(snapshot(dir), before);
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir + "/.git"));
      }
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.warning + "🔨 Creating remote repository"));
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "main"}, remote), c.pushed);
  }
}

TEST_F(GitPublishE2E, InitRepoNeverWaitsOnTheTerminalForCredentials) {
  // The created repository's address answers 401, as a server over HTTP does when git has no credentials for it.
  std::string url = fake.URL("/private/ops/locked.git");
  json answer = {{"id", 1},           {"name", "locked"}, {"full_name", "ops/locked"},
                 {"html_url", fake.URL("/ops/locked")}, {"ssh_url", url}, {"clone_url", url}};
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background job" : "foreground");
    seed({}, json::array({GitFault("POST repos", "", {{"status", 201}, {"json", answer}})}));
    std::string dir = project(background ? "locked-bg" : "locked-fg", {{"compose.yaml", "x"}});
    testing::TerminalOptions o;
    o.env = env;
    o.env["TERM"] = "xterm";
    o.cwd = dir;
    o.background = background;
    o.timeout = std::chrono::seconds(20);
    auto r = testing::RunOnTerminal({OSTREL_BIN, "git", "init-repo"}, o);
    EXPECT_FALSE(r.timed_out) << r.seen;
    EXPECT_EQ(r.exit_code, 1) << r.seen;
    EXPECT_THAT(r.seen, HasSubstr("fatal: could not read Username for '" + fake.URL() +
                                  "': terminal prompts disabled"));
    EXPECT_THAT(r.seen, HasSubstr("The remote repository exists now: " + fake.URL("/ops/locked")));
    bool asked = false;
    for (const auto& req : fake.Log()) asked = asked || req.path.starts_with("/private/ops/locked.git/");
    EXPECT_TRUE(asked) << "git did not reach the address";
  }
}

TEST_F(GitPublishE2E, InitRepoAfterARefusedPushNamesTheRepositoryAndTheCommandThatRetries) {
  seed();
  std::string dir = project("site", {{"index.html", "<h1>hi</h1>\n"}});
  std::string remote = bare("site");
  testing::WriteFile(remote + "/hooks/pre-receive", "#!/bin/sh\necho 'quota exceeded' >&2\nexit 1\n", 0755);
  auto r = ostrel({"git", "init-repo"}, dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: failed to push to remote repository (" + remote + "): remote: quota exceeded"));
  EXPECT_THAT(r.err, EndsWith("\nThe remote repository exists now: " + fake.URL("/ops/site") +
                              "\nMake sure your SSH key or Git credentials are configured for remote access, then "
                              "retry the push with:\n  git push -u origin main\n"));
  EXPECT_EQ(fake.Send("GET", "/api/v1/repos/ops/site", {{"Authorization", "token t-ops"}}).status, 200);
  // The command it names does the rest once the server takes the push.
  std::filesystem::remove(remote + "/hooks/pre-receive");
  EXPECT_THAT(git({"push", "-u", "origin", "main"}, dir), Not(HasSubstr("<exit")));
  EXPECT_EQ(git({"log", "--format=%s", "main"}, remote), "Initial commit created by ostrel\n");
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
