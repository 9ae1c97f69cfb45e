// Test helpers: temporary folders and running programs with a chosen environment and standard input.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

/// A temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// What a finished program left.
struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string out;
  std::string err;
  bool timed_out = false;
  long max_rss_kb = 0;  // the program's peak resident memory
  double cpu_ms = 0;    // its user and system CPU time
};

struct RunOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string stdin_text;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{30000};
};

/// A null-terminated array of C strings over its own copies, as execve and posix_spawn take them.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings);
  /// "NAME=value" for each variable.
  static CStrings Environment(const std::map<std::string, std::string>& env);
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

/// Runs `argv` (argv[0] is a path or a name on PATH) and waits for it, bounded by the timeout.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options);

/// A signal sent to the program once the terminal has shown `after`, `delay` later.
struct TerminalSignal {
  std::string after;
  std::chrono::milliseconds delay{0};
  int signal = 2;  // SIGINT
};

/// How to run a program on a pseudo-terminal of its own.
struct TerminalOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::string> cwd;
  /// Standard output goes to this file in place of the terminal (empty: the terminal).
  std::string stdout_file;
  /// As a background job: in a process group of its own that is not the terminal's foreground group, so that
  /// reading the terminal stops it, as a shell's `cmd &` would.
  bool background = false;
  /// Typed at the terminal in order: each `second` once the terminal has shown `first` (after what the one before
  /// waited for), as a person answering prompts would.
  std::vector<std::pair<std::string, std::string>> replies;
  unsigned short columns = 200;  // the terminal's width (40 rows)
  std::chrono::milliseconds timeout{30000};
  /// Sent in turn, each after the one before (a foreground program only).
  std::vector<TerminalSignal> signals;
};

/// What a program run on a terminal left: all the terminal showed, and how it ended.
struct TerminalResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  std::string seen;
  bool timed_out = false;
};

/// Runs `argv` (argv[0] a path) on a new pseudo-terminal, its controlling terminal, until it exits, bounded by the
/// timeout; at the limit the program and everything it started are killed.
TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const TerminalOptions& options);

/// A minimal environment for running ostrel: PATH, HOME and what the private keyring session set.
std::map<std::string, std::string> BaseEnv(const std::string& home);

/// A value in `extra` that removes the variable from the environment.
inline const std::string kUnset = "\x7f(unset)";

/// Runs the built ostrel with `args` and HOME in `home`; `extra` adds to, replaces or (kUnset) removes variables.
RunResult RunOstrel(const std::vector<std::string>& args, const std::string& home,
                    const std::map<std::string, std::string>& extra = {}, const std::string& stdin_text = "");

/// send() flags that keep a closed peer from raising SIGPIPE where the system has them (tests ignore it anyway).
#ifdef MSG_NOSIGNAL
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kNoSignal = 0;
#endif

/// pipe() with both ends closed on exec; false on failure.
bool ClosedOnExecPipe(int fds[2]);

/// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
/// Writes a whole file with the given mode.
void WriteFile(const std::string& path, const std::string& content, int mode = 0600);

}  // namespace ostrel::testing
