// `git init-repo` through the command tree, with the real git and bare repositories where the fake's answers point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "cmd/app_test.h"
#include "cmd/git_local.h"
#include "support/fake_forge.h"

namespace ostrel::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitSeed;

const std::string kMessage = "Initial commit created by ostrel";


// Runs in `dir` as the current directory and goes back after.
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    char buf[PATH_MAX];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~InDir() { (void)chdir(old_.c_str()); }

 private:
  std::string old_;
};

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

class InitRepoTest : public AppTest {
 protected:
  InitRepoTest() {
    app.http_options.timeout = std::chrono::seconds(5);
    auto found = findGit(Env::FromProcess());
    EXPECT_TRUE(found) << "these tests need git on PATH";
    realGit = found ? found->path : "/usr/bin/git";
    // A git on PATH that notes each call and its standard input, then is the real one.
    testing::WriteFile(tools / "git",
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tools.path() + "/calls'\n"
                       "readlink /proc/$$/fd/0 >> '" + tools.path() + "/stdin' 2>/dev/null\n"
                       "exec '" + realGit + "' \"$@\"\n",
                       0755);
    app.env.Set("PATH", tools.path() + ":/usr/bin:/bin");
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) app.env.Set(k, "Test Operator");
    for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) app.env.Set(k, "ops@example.org");
    app.env.Set("GIT_CONFIG_NOSYSTEM", "1");
    // The scratch repository that lists a new folder's files goes here, where the tests see it is gone again.
    app.env.Set("TMPDIR", scratch.path());
    seed();
    testing::WriteFile(path(), "default_git_account: gitea\ngit_accounts:\n    gitea:\n        type: gitea\n"
                               "        url: " + fake.URL() + "\n    github:\n        type: github\n"
                               "        url: " + fake.URL() + "\n    gitlab:\n        type: gitlab\n"
                               "        url: " + fake.URL() + "/api/v4\n");
    app.env.Set("OSTREL_GIT_GITEA_TOKEN", "t-ops");
    app.env.Set("OSTREL_GIT_GITHUB_TOKEN", "t-octo");
    app.env.Set("OSTREL_GIT_GITLAB_TOKEN", "t-gl");
  }

  // Created repositories point under `remotes`; `faults` replace the Gitea create answer.
  void seed(const json& faults = json::array()) {
    json s = GitSeed("gitea", {{"ops", "t-ops", {"Docker"}}}, {}, {{"clone_root", remotes.path()}, {"faults", faults}});
    s.update(GitSeed("github", {{"octo", "t-octo", {}}}, {}, {{"clone_root", remotes.path()}}));
    s.update(GitSeed("gitlab", {{"gl", "t-gl", {"Docker", "Docker/sub"}}}, {}, {{"clone_root", remotes.path()}}));
    fake.Seed(s);
    fake.Reset();
  }
  // A new project folder under work/.
  std::string project(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    std::string dir = work / name;
    std::filesystem::create_directories(dir);
    for (const auto& [f, text] : files) testing::WriteFile(dir + "/" + f, text);
    return realPath(dir);
  }
  // A bare repository at remotes/<rel>.
  std::string bare(const std::string& rel) {
    std::string dir = remotes / rel;
    std::filesystem::create_directories(dir);
    EXPECT_EQ(git(dir, {"init", "-q", "--bare"}), "");
    return dir;
  }
  // The real git's trimmed output; "<exit N>" when it fails.
  std::string git(const std::string& dir, const std::vector<std::string>& args) {
    testing::RunOptions o;
    for (const auto& [k, v] : app.env.vars()) o.env[k] = v;
    o.cwd = dir;
    std::vector<std::string> argv{realGit};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv, o);
    if (r.exit_code != 0) return "<exit " + std::to_string(r.exit_code) + "> " + r.err;
    return std::string(TrimSpace(r.out));
  }
  Outcome runIn(const std::string& dir, std::vector<std::string> args) {
    std::filesystem::remove(tools / "calls");
    std::filesystem::remove(tools / "stdin");
    InDir in(dir);
    std::istringstream input("y\n");
    std::ostringstream out, err;
    app.io = cli::IO{&input, &out, &err};
    auto root = NewRootCommand(app);
    args.insert(args.begin(), {"git", "init-repo"});
    int code = cli::Execute(*root, args, app.io);
    return {code, out.str(), err.str()};
  }
  // The git calls of the last run, one line of arguments each.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(tools / "calls").value_or(""));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<testing::LoggedRequest> creations() {
    std::vector<testing::LoggedRequest> out;
    for (auto& r : fake.Log()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // The calls that ask git, before anything is created, what a folder that is no repository yet would publish.
  std::vector<::testing::Matcher<std::string>> listingOfNewFolder(const std::string& dir) {
    return {"rev-parse --is-inside-work-tree", "init -q --bare .",
            ::testing::MatchesRegex("--git-dir=" + scratch.path() + "/ostrel-scratch-[A-Za-z0-9]+ --work-tree=" + dir +
                                    " ls-files -z --cached --others --exclude-standard")};
  }
  std::vector<std::string> scratchLeft() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) left.push_back(e.path());
    return left;
  }

  testing::TempDir work, remotes, tools, scratch;
  std::string realGit;
  FakeForge fake;
};

TEST_F(InitRepoTest, ADirectoryWithFilesIsInitialisedCommittedAndPushed) {
  std::string dir = project("my-project", {{"README.md", "hello\n"}, {"app.py", "print(1)\n"}});
  std::string remote = bare("ops/my-project.git");
  Outcome r = runIn(dir, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🔨 Creating remote repository 'my-project' on gitea (" + fake.URL() + ")...\n"
                   "📦 Setting up local git repository in " + dir + "...\n"
                   "📝 Staging files...\n"
                   "📝 Creating commit (\"" + kMessage + "\")...\n"
                   "🚀 Pushing branch 'main' to remote origin...\n"
                   "\n✅ Repository successfully created and published!\n"
                   "   🔗 Web URL: " + fake.URL() + "/ops/my-project\n"
                   "   📡 Remote:  " + remote + "\n"
                   "   🌿 Branch:  main\n");
  EXPECT_EQ(r.err, "");
  auto expected = listingOfNewFolder(dir);
  for (const std::string& c : std::vector<std::string>{"init", "branch -m -- main", "remote add -- origin " + remote,
                                                       "add -A", "status --porcelain", "commit -m " + kMessage,
                                                       "push -u -- origin main"}) {
    expected.push_back(c);
  }
  EXPECT_THAT(calls(), ::testing::ElementsAreArray(expected));
  EXPECT_THAT(scratchLeft(), IsEmpty());
  // Every child read the null device.
  if (auto in = testing::ReadFile(tools / "stdin")) {
    std::istringstream lines(*in);
    for (std::string l; std::getline(lines, l);) EXPECT_EQ(l, "/dev/null");
  }
  auto posts = creations();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v1/user/repos");
  EXPECT_EQ(posts[0].body,
            R"({"name":"my-project","description":"","private":false,"auto_init":false,"default_branch":"main"})");
  EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", "main"}), kMessage);
  EXPECT_EQ(git(remote, {"ls-tree", "-r", "--name-only", "main"}), "README.md\napp.py");
  EXPECT_EQ(git(dir, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
}

TEST_F(InitRepoTest, EmptyDirectoriesCleanRepositoriesAndOldOrigins) {
  // An empty folder: nothing to stage and no commit yet, so an empty commit is made.
  {
    std::string dir = project("empty");
    std::string remote = bare("ops/empty.git");
    Outcome r = runIn(dir, {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("📝 Staging files...\n📝 Creating initial commit (\"" + kMessage + "\")...\n"));
    EXPECT_THAT(calls(), ::testing::Contains("commit --allow-empty -m " + kMessage));
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", "main"}), kMessage);
  }
  // A repository with commits and a clean work tree: no init and no commit; its branch is renamed and pushed.
  {
    std::string dir = project("clean", {{"a.txt", "a\n"}});
    git(dir, {"init", "-q", "-b", "trunk"});
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "existing work"});
    std::string remote = bare("ops/clean.git");
    Outcome r = runIn(dir, {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("📝 Staging files...\n🚀 Pushing branch 'main' to remote origin...\n"));
    EXPECT_THAT(calls(), ElementsAre("rev-parse --is-inside-work-tree", "rev-parse --show-toplevel",
                                     "remote get-url -- origin", "ls-files -z --cached --others --exclude-standard",
                                     "branch -m -- main", "remote add -- origin " + remote, "add -A",
                                     "status --porcelain", "rev-parse --verify HEAD", "push -u -- origin main"));
    EXPECT_EQ(git(remote, {"log", "--format=%s", "main"}), "existing work");
  }
  // With --force an existing origin is pointed at the new repository, and the old address is shown first.
  {
    std::string dir = project("moved", {{"a.txt", "a\n"}});
    git(dir, {"init", "-q"});
    git(dir, {"remote", "add", "origin", "/nowhere/old.git"});
    std::string remote = bare("ops/moved.git");
    Outcome r = runIn(dir, {"--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("📦 Setting up local git repository in " + dir +
                                 "...\n🔁 Replacing remote origin (was /nowhere/old.git)...\n📝 Staging files...\n"));
    EXPECT_THAT(calls(), ::testing::Contains("remote set-url -- origin " + remote));
    EXPECT_THAT(calls(), Not(::testing::Contains(HasSubstr("remote add"))));
    EXPECT_EQ(git(dir, {"remote", "get-url", "origin"}), remote);
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", "main"}), kMessage);
  }
}

TEST_F(InitRepoTest, NameOwnerBranchAndMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string folder;
    std::string path;    // of the creation request
    std::string remote;  // under remotes/
    std::string branch, message;
  } cases[] = {
      {"org over owner", {"--org", "Docker", "--owner", "nobody"}, "svc1", "/api/v1/orgs/Docker/repos",
       "Docker/svc1.git", "main", kMessage},
      {"owner alone", {"--owner", "Docker"}, "svc2", "/api/v1/orgs/Docker/repos", "Docker/svc2.git", "main", kMessage},
      {"name argument trimmed, extra words ignored", {"  named  ", "extra"}, "folder", "/api/v1/user/repos",
       "ops/named.git", "main", kMessage},
      {"blank name argument", {"   "}, "svc3", "/api/v1/user/repos", "ops/svc3.git", "main", kMessage},
      {"empty branch and message fall back", {"--branch", "", "--message", ""}, "svc4", "/api/v1/user/repos",
       "ops/svc4.git", "main", kMessage},
      {"own branch and message", {"-b", "trunk", "-m", "--amend"}, "svc5", "/api/v1/user/repos", "ops/svc5.git",
       "trunk", "--amend"},
      // A GitLab group's namespace id is asked for first; subgroups nest.
      {"gitlab subgroup", {"-A", "gitlab", "--org", "Docker/sub"}, "svc7", "/api/v4/projects", "Docker/sub/svc7.git",
       "main", kMessage},
      {"gitlab own namespace", {"-A", "gitlab", "-b", "trunk"}, "svc8", "/api/v4/projects", "gl/svc8.git", "trunk",
       kMessage},
      {"github account", {"-A", "github", "-p", "-d", "my service"}, "svc6", "/user/repos", "octo/svc6.git", "main",
       kMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    std::string dir = project(c.folder, {{"f.txt", c.name}});
    std::string remote = bare(c.remote);
    Outcome r = runIn(dir, c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto posts = creations();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, c.path);
    EXPECT_THAT(posts[0].body, HasSubstr("\"default_branch\":\"" + c.branch + "\""));
    if (c.name == "gitlab subgroup") {
      EXPECT_THAT(posts[0].body, HasSubstr(R"("namespace_id":)"));
    }
    EXPECT_THAT(r.out, HasSubstr("   📡 Remote:  " + remote + "\n   🌿 Branch:  " + c.branch + "\n"));
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", c.branch}), c.message);
  }
  EXPECT_THAT(creations()[0].body, HasSubstr(R"("description":"my service","private":true,"auto_init":false)"));
}

TEST_F(InitRepoTest, TheRemoteURLFollowsTheAnswer) {
  // "ssh", "clone" and "web" stand for bare repositories of each case; other texts are sent as they are.
  struct Case {
    std::string name;
    bool https;
    std::map<std::string, std::string> members;  // of the create answer
    std::string remote;
    bool webLine;
  } cases[] = {
      {"ssh by default", false, {{"ssh_url", "ssh"}, {"clone_url", "clone"}, {"html_url", "https://h/x"}}, "ssh", true},
      {"https", true, {{"ssh_url", "ssh"}, {"clone_url", "clone"}, {"html_url", "https://h/x"}}, "clone", true},
      {"no ssh url", false, {{"ssh_url", ""}, {"clone_url", "clone"}, {"html_url", "https://h/x"}}, "clone", true},
      {"https without clone url", true, {{"ssh_url", "ssh"}, {"html_url", "web"}}, "web", true},
      {"no web url", false, {{"ssh_url", "ssh"}, {"clone_url", "clone"}, {"html_url", ""}}, "ssh", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "p" + std::to_string(n++);
    std::map<std::string, std::string> repos;
    for (const char* role : {"ssh", "clone", "web"}) repos[role] = bare("answer/" + name + "/" + role + ".git");
    json answer = {{"id", 1}, {"name", name}, {"full_name", "ops/" + name}};
    for (const auto& [k, v] : c.members) answer[k] = repos.contains(v) ? repos[v] : v;
    seed(json::array({GitFault("POST repos", "", {{"status", 201}, {"json", answer}})}));
    std::string dir = project(name, {{"f.txt", c.name}});
    std::vector<std::string> args;
    if (c.https) args.push_back("--https");
    Outcome r = runIn(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string remote = repos[c.remote];
    EXPECT_EQ(git(dir, {"remote", "get-url", "origin"}), remote);
    EXPECT_EQ(r.out.find("🔗 Web URL: ") != std::string::npos, c.webLine);
    EXPECT_THAT(r.out, EndsWith("   📡 Remote:  " + remote + "\n   🌿 Branch:  main\n"));
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", "main"}), kMessage);
  }
}

TEST_F(InitRepoTest, ARemoteURLGitCouldTakeForAnOptionIsRefusedBeforeGitChangesAnything) {
  struct Case {
    json members;
    std::string err;
  } cases[] = {
      {{{"ssh_url", "-oProxyCommand=touch pwned"}, {"clone_url", "x"}},
       "Error: refusing the remote URL \"-oProxyCommand=touch pwned\" from the server's answer: it begins with "
       "\"-\"\n"},
      {{{"ssh_url", ""}, {"clone_url", ""}, {"html_url", ""}},
       "Error: the server's answer for the created repository names no SSH, clone or web URL to push to\n"},
  };
  for (const auto& c : cases) {
    json answer = {{"id", 1}, {"name", "p"}, {"full_name", "ops/p"}};
    answer.update(c.members);
    seed(json::array({GitFault("POST repos", "", {{"status", 201}, {"json", answer}})}));
    std::string dir = project("refused", {{"f.txt", "x"}});
    Outcome r = runIn(dir, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(calls(), ::testing::ElementsAreArray(listingOfNewFolder(dir)));
    EXPECT_FALSE(std::filesystem::exists(dir + "/.git"));
  }
}

TEST_F(InitRepoTest, ARefusedPushNamesTheRemoteAndGitsWordsAndTheRepositoryStays) {
  std::string dir = project("refusing", {{"f.txt", "x"}});
  std::string remote = bare("ops/refusing.git");
  testing::WriteFile(remote + "/hooks/pre-receive", "#!/bin/sh\necho 'push refused by test' >&2\nexit 1\n", 0755);
  Outcome r = runIn(dir, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, EndsWith("🚀 Pushing branch 'main' to remote origin...\n"));
  EXPECT_THAT(r.err, StartsWith("Error: failed to push to remote repository (" + remote +
                                "): remote: push refused by test"));
  EXPECT_THAT(r.err, EndsWith(" ! [remote rejected] main -> main (pre-receive hook declined)\n"
                              "error: failed to push some refs to '" + remote + "'\n"
                              "The remote repository exists now: " + fake.URL() + "/ops/refusing\n"
                              "Make sure your SSH key or Git credentials are configured for remote access, then "
                              "retry the push with:\n  git push -u origin main\n"));
  auto still = fake.Send("GET", "/api/v1/repos/ops/refusing", {{"Authorization", "token t-ops"}});
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s"}), kMessage);
  EXPECT_EQ(git(dir, {"remote", "get-url", "origin"}), remote);

  // A branch that looks like an option is a name to git: nothing is force-pushed, the push just finds no such branch.
  std::string dir2 = project("dashes", {{"f.txt", "x"}});
  std::string remote2 = bare("ops/dashes.git");
  Outcome dashes = runIn(dir2, {"--branch=--force"});
  EXPECT_EQ(dashes.code, 1);
  EXPECT_THAT(dashes.err, StartsWith("Error: failed to push to remote repository (" + remote2 +
                                     "): error: src refspec --force does not match any"));
  EXPECT_THAT(calls(), ::testing::Contains("push -u -- origin --force"));
  EXPECT_EQ(git(remote2, {"for-each-ref"}), "");
}

TEST_F(InitRepoTest, WhatLooksLikeASecretGoesByTheFileName) {
  // Base names in any folder; git lists them sorted, and the refusal keeps git's order.
  std::map<std::string, std::string> files;
  for (const char* name : {".env", ".env.prod", ".env.example", ".env.sample", "app.env", ".environment", "site.pem",
                           "tls.key", "notes.key.txt", "keys.txt", "a.p12", "b.pfx", "id_rsa.pub", "id_ed25519",
                           "id_ecdsa_sk", "my_id_rsa", ".npmrc", ".netrc", "credentials.json", "aws-credentials",
                           "vault.kdbx", "README.md"}) {
    files[name] = "";
  }
  std::string dir = project("names", files);
  std::filesystem::create_directories(dir + "/deploy");
  testing::WriteFile(dir + "/deploy/.env", "");
  testing::WriteFile(dir + "/line\nbreak.pem", "");
  Outcome r = runIn(dir, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: refusing to publish files that look like secrets:\n"
                   "  .env\n  .env.prod\n  .netrc\n  .npmrc\n  a.p12\n  b.pfx\n  credentials.json\n  deploy/.env\n"
                   "  id_ecdsa_sk\n  id_ed25519\n  id_rsa.pub\n  line\\x0abreak.pem\n  site.pem\n  tls.key\n"
                   "  vault.kdbx\n"
                   "Add them to .gitignore, or pass --force to publish them anyway\n");
  EXPECT_THAT(creations(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/.git"));
  EXPECT_THAT(scratchLeft(), IsEmpty());
}

TEST_F(InitRepoTest, WithoutGitOnThePathNothingIsAsked) {
  std::string dir = project("nogit", {{"f.txt", "x"}});
  testing::TempDir empty;
  // A git in the working folder is not run through a relative PATH entry.
  testing::WriteFile(dir + "/git", "#!/bin/sh\ntouch ran\n", 0755);
  for (const std::string& p : {empty.path(), std::string("."), std::string(""), std::string(":nogit")}) {
    SCOPED_TRACE(p);
    app.env.Set("PATH", p);
    fake.Reset();
    Outcome r = runIn(dir, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: git binary not found in PATH. Please install git\n");
    EXPECT_TRUE(fake.Log().empty());
  }
  app.env.Unset("PATH");
  EXPECT_EQ(runIn(dir, {}).err, "Error: git binary not found in PATH. Please install git\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
}

TEST_F(InitRepoTest, ARepositoryWithoutAWorkTreeIsRefused) {
  std::string dir = project("withgit", {{"a.txt", "a\n"}});
  git(dir, {"init", "-q"});
  std::string bareDir = bare("somewhere/plain.git");
  for (const std::string& where : {dir + "/.git", bareDir}) {
    SCOPED_TRACE(where);
    Outcome r = runIn(where, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: refusing to publish " + realPath(where) +
                         ": it lies in a git repository without a work tree (a bare repository or a .git folder)\n"
                         "Run it in the project's own folder\n");
    EXPECT_THAT(creations(), IsEmpty());
  }
}

TEST(GitLocal, ChildrenNeverPromptAndKeepTheOperatorsSsh) {
  struct Case {
    std::map<std::string, std::string> set;
    std::optional<std::string> sshCommand;
  } cases[] = {
      {{}, "ssh -o BatchMode=yes"},
      {{{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/deploy"}}, "ssh -i ~/.ssh/deploy"},
      {{{"GIT_SSH", "/usr/local/bin/my-ssh"}}, std::nullopt},
      {{{"GIT_TERMINAL_PROMPT", "1"}}, "ssh -o BatchMode=yes"},
  };
  for (const auto& c : cases) {
    Env env = Env::FromProcess();
    for (const char* k : {"GIT_SSH_COMMAND", "GIT_SSH", "GIT_TERMINAL_PROMPT"}) env.Unset(k);
    for (const auto& [k, v] : c.set) env.Set(k, v);
    auto git = findGit(env);
    ASSERT_TRUE(git);
    EXPECT_EQ(git->env.Lookup("GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(git->env.Lookup("GIT_SSH_COMMAND"), c.sshCommand);
    if (c.set.contains("GIT_SSH")) {
      EXPECT_EQ(git->env.Lookup("GIT_SSH"), c.set.at("GIT_SSH"));
    }
  }
}

TEST(GitLocal, RunGitCmdReportsGitsErrorOrTheExitStatus) {
  testing::TempDir dir, tools;
  auto git = findGit(Env::FromProcess());
  ASSERT_TRUE(git);
  auto s = runGitCmd(*git, dir.path(), {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("fatal: "));
  EXPECT_FALSE(isGitRepo(*git, dir.path()));
  EXPECT_FALSE(hasUncommittedChanges(*git, dir.path()));

  testing::WriteFile(tools / "git", "#!/bin/sh\nexit 3\n", 0755);
  GitProgram silent{tools / "git", Env::FromProcess()};
  auto quiet = runGitCmd(silent, dir.path(), {"status"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "exit status 3");
  GitProgram missing{tools / "absent", Env::FromProcess()};
  auto absent = runGitCmd(missing, dir.path(), {"status"});
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), StartsWith("cannot start " + tools / "absent" + ": "));
}

}  // namespace
}  // namespace ostrel::cmd
