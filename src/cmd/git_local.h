// The local `git` program: found on the run's PATH and run as a child without a shell, one call per step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace ostrel::cmd {

/// The `git` executable of a run and the environment its children get.
struct GitProgram {
  std::string path;  // absolute
  Env env;
};

/// The first executable regular file named "git" in an absolute folder of `env`'s PATH; relative and empty
/// entries are skipped, so nothing from the working folder is run. nullopt when there is none. The child gets `env`
/// without the OSTREL_ variables, which may hold secrets, and with GIT_TERMINAL_PROMPT=0 and (unless GIT_SSH_COMMAND
/// or GIT_SSH is set) an ssh in batch mode, so that no child waits on the terminal for a password.
std::optional<GitProgram> findGit(const Env& env);

/// What one git child left: its exit status (-1 when it did not exit normally) and what was captured.
struct GitOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string failure;  // why it could not be started or did not exit; empty otherwise
};

/// Runs git with `args` in `dir`, standard input from the null device, waiting for it; standard output and error
/// are captured when asked, else discarded.
GitOutcome runGit(const GitProgram& git, const std::string& dir, const std::vector<std::string>& args,
                  bool captureOut, bool captureErr);

/// Whether `dir` lies inside a work tree (also one of a repository higher up).
bool isGitRepo(const GitProgram& git, const std::string& dir);
/// Where `dir` stands: outside any repository, at the top of a work tree, further down in one (`top` names its top),
/// or in a repository without a work tree (a bare one, or inside a .git folder).
struct RepoPlace {
  enum Kind { kNone, kTop, kBelowTop, kNoWorkTree } kind = kNone;
  std::string top;  // real path, for kTop and kBelowTop
};
RepoPlace repoPlace(const GitProgram& git, const std::string& dir);
/// The URL of the remote of that name, nullopt when there is none.
std::optional<std::string> remoteURL(const GitProgram& git, const std::string& dir, std::string_view remote);
/// The files a commit after `git add -A` in `dir` would hold: the tracked ones and the untracked ones .gitignore
/// does not exclude, relative to `dir`, which is a work tree's top or, when `repository` is false, a folder that is
/// no repository yet. For the latter git looks through a scratch repository made under
/// the child's TMPDIR (else /tmp) and removed again; the folder itself is not touched.
Result<std::vector<std::string>> filesToPublish(const GitProgram& git, const std::string& dir, bool repository);
/// Whether `git status --porcelain` reports anything; false when git fails.
bool hasUncommittedChanges(const GitProgram& git, const std::string& dir);
/// Whether HEAD names a commit.
bool hasAnyCommits(const GitProgram& git, const std::string& dir);
/// Runs one step; the error is git's standard error trimmed, else the exit status or why git did not start.
Status runGitCmd(const GitProgram& git, const std::string& dir, const std::vector<std::string>& args);

}  // namespace ostrel::cmd
