#include "cmd/git_local.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/interrupt.h"
#include "base/strings.h"

namespace ostrel::cmd {

namespace {

// The flag keeps the raw pipe ends out of the child; the copies made by dup2 onto 1 and 2 lose it
// and so survive the exec.
bool closeOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// Reads both pipes to their end at once, so a child that fills one of them never waits on the other.
void drain(int outFd, std::string& out, int errFd, std::string& err) {
  // Takes ownership of both descriptors and closes them, so the caller must not close them again.
  // A value of -1 marks a stream that is not captured.
  int fds[2] = {outFd, errFd};
  std::string* sinks[2] = {&out, &err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int slots[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      // Open pipes are packed to the front, and slots remembers which is which. With just the
      // error pipe open, p[0] holds it and slots[0] is 1, so its bytes go to sinks[1].
      p[n] = {fds[i], POLLIN, 0};
      slots[n++] = i;
    }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Hang-up and error events count as well as readable data: the read below then yields the
      // remaining bytes or the end.
      if (p[k].revents == 0) continue;
      int i = slots[k];
      char buf[4096];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// stat follows symbolic links, so a link to a real git counts. The regular-file test rules out
// folders, which can also pass X_OK.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's own variables stay behind: they carry the tokens, keys and secrets that stand in for the keyring's,
// and git, its hooks and its credential helpers have no use for them. Git must never ask for a password on the
// terminal: its output is captured, so the question would be hidden, and a run in the background would be stopped
// for ever by the read. Git's own prompt is switched off, and ssh runs in batch mode unless the operator chose how
// ssh runs.
Env childEnvironment(const Env& env) {
  Env child = env;
  for (const auto& [name, value] : env.vars()) {
    if (name.starts_with("OSTREL_")) child.Unset(name);
  }
  child.Set("GIT_TERMINAL_PROMPT", "0");
  if (!env.Lookup("GIT_SSH_COMMAND") && !env.Lookup("GIT_SSH")) child.Set("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  return child;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool isWithin(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
}

// The first line of an output, without its end.
std::string firstLine(std::string_view text) {
  std::size_t end = text.find('\n');
  return std::string(text.substr(0, end));
}

// Git's error for a failed step that captured its standard error.
Error gitError(const GitOutcome& o) {
  std::string text(TrimSpace(o.err));
  if (text.empty()) text = o.failure.empty() ? "exit status " + std::to_string(o.exit_code) : o.failure;
  return Error(std::move(text));
}

// A scratch folder removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + (parent.ends_with('/') ? "" : "/") + "ostrel-scratch-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::optional<GitProgram> findGit(const Env& env) {
  std::string path = env.Get("PATH");
  std::size_t start = 0;
  // With "/a:/b" start goes 0, 3, 6 and the loop stops, as 6 is past the size of 5. An empty PATH
  // gives one pass with an empty entry, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "git" : "/git");
    if (isExecutableFile(candidate)) return GitProgram{candidate, childEnvironment(env)};
  }
  return std::nullopt;
}

GitOutcome runGit(const GitProgram& git, const std::string& dir, const std::vector<std::string>& args,
                  bool captureOut, bool captureErr) {
  GitOutcome outcome;
  // After an interrupt no new step starts.
  if (interrupt::Count() > 0) {
    outcome.failure = "not started: interrupted";
    return outcome;
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((captureOut && !closeOnExecPipe(out)) || (captureErr && !closeOnExecPipe(err))) {
    outcome.failure = std::string("cannot create a pipe: ") + std::strerror(errno);
    closeAll();
    return outcome;
  }

  std::vector<std::string> argvText{"git"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : git.env.vars()) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOut) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (captureErr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, git.path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    outcome.failure = "cannot start " + git.path + ": " + std::strerror(rc);
    closeAll();
    return outcome;
  }
  // The child holds its own copies of the write ends; ours must go, or the reads never see the end.
  for (int* fd : {&out[1], &err[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  drain(out[0], outcome.out, err[0], outcome.err);
  out[0] = err[0] = -1;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.failure = std::string("cannot wait for git: ") + std::strerror(errno);
      return outcome;
    }
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.failure = std::string("git was ended by signal ") + std::to_string(WTERMSIG(status));
  } else {
    outcome.failure = "git did not exit";
  }
  return outcome;
}

bool isGitRepo(const GitProgram& git, const std::string& dir) {
  return runGit(git, dir, {"rev-parse", "--is-inside-work-tree"}, false, false).exit_code == 0;
}

RepoPlace repoPlace(const GitProgram& git, const std::string& dir) {
  GitOutcome inside = runGit(git, dir, {"rev-parse", "--is-inside-work-tree"}, true, false);
  if (inside.exit_code != 0) return {};
  if (TrimSpace(inside.out) != "true") return {RepoPlace::kNoWorkTree, ""};
  GitOutcome top = runGit(git, dir, {"rev-parse", "--show-toplevel"}, true, false);
  std::string topDir = firstLine(top.out);
  if (top.exit_code != 0 || topDir.empty()) return {RepoPlace::kNoWorkTree, ""};
  topDir = realPath(topDir);
  return {topDir == realPath(dir) ? RepoPlace::kTop : RepoPlace::kBelowTop, topDir};
}

std::optional<std::string> remoteURL(const GitProgram& git, const std::string& dir, std::string_view remote) {
  GitOutcome o = runGit(git, dir, {"remote", "get-url", "--", std::string(remote)}, true, false);
  if (o.exit_code != 0) return std::nullopt;
  return firstLine(o.out);
}

Result<std::vector<std::string>> filesToPublish(const GitProgram& git, const std::string& dir, bool repository) {
  std::vector<std::string> args{"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  std::optional<ScratchDir> scratch;
  if (!repository) {
    // Git answers only inside a repository, and `git init` here would change the folder before the run may go on,
    // so an empty repository elsewhere stands in, with this folder as its work tree.
    std::string parent = git.env.Get("TMPDIR");
    if (parent.empty() || parent[0] != '/' || isWithin(realPath(parent), realPath(dir))) parent = "/tmp";
    scratch.emplace(parent);
    if (scratch->path().empty()) {
      return Fail("cannot make a scratch folder in " + parent + ": " + std::strerror(errno));
    }
    if (GitOutcome init = runGit(git, scratch->path(), {"init", "-q", "--bare", "."}, false, true);
        init.exit_code != 0) {
      return std::unexpected(gitError(init));
    }
    args.insert(args.begin(), {"--git-dir=" + scratch->path(), "--work-tree=" + dir});
  }
  GitOutcome o = runGit(git, dir, args, true, true);
  if (o.exit_code != 0) return std::unexpected(gitError(o));
  std::vector<std::string> files;
  for (std::size_t start = 0; start < o.out.size();) {
    std::size_t end = o.out.find('\0', start);
    if (end == std::string::npos) end = o.out.size();
    if (end > start) files.push_back(o.out.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

bool hasUncommittedChanges(const GitProgram& git, const std::string& dir) {
  // The porcelain form prints nothing for an unchanged tree; untracked files are listed too unless
  // git is configured otherwise.
  GitOutcome o = runGit(git, dir, {"status", "--porcelain"}, true, false);
  return o.exit_code == 0 && !TrimSpace(o.out).empty();
}

bool hasAnyCommits(const GitProgram& git, const std::string& dir) {
  // In a fresh repository HEAD names a branch without a commit, and --verify then fails.
  return runGit(git, dir, {"rev-parse", "--verify", "HEAD"}, false, false).exit_code == 0;
}

Status runGitCmd(const GitProgram& git, const std::string& dir, const std::vector<std::string>& args) {
  GitOutcome o = runGit(git, dir, args, false, true);
  if (o.exit_code == 0) return {};
  return Fail(gitError(o));
}

}  // namespace ostrel::cmd
