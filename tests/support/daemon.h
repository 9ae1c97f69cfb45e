// A server program that a test starts and stops itself: its own folder for configuration and logs, a free loopback
// port, stopped by its pid with bounded waits, its logs printed and kept when the test failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

/// A loopback port that nothing listened on a moment ago.
int FreeLoopbackPort();

/// The first of `candidates` (absolute paths) that is an executable file, else `name` on PATH; nullopt when none.
std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& candidates = {});

/// Whether the tests may skip for want of `program`: only where the set-up script does not bring it.
bool MaySkipWithout(const std::string& program);

class Daemon {
 public:
  /// Makes the folder; `name` names the program in messages and file names.
  explicit Daemon(std::string name);
  /// Stops the program; when the running test has failed, prints the logs and keeps the folder.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& dir() const { return dir_; }
  std::string operator/(const std::string& file) const { return dir_ + "/" + file; }
  /// Where the program's standard output and error go.
  std::string OutputPath() const { return *this / (name_ + ".out"); }
  pid_t pid() const { return pid_; }

  /// Runs `argv` and waits until `port` on 127.0.0.1 takes connections; false when the program ended first or
  /// the wait ran out (it is then stopped and `why` says what its output said).
  bool Start(const std::vector<std::string>& argv, int port, std::string* why);
  /// Stops the program: SIGTERM, then SIGKILL when it has not ended within a few seconds.
  void Stop();
  /// Files whose content is printed when the test failed, besides the output.
  void ShowOnFailure(std::string path) { logs_.push_back(std::move(path)); }

 private:
  std::string name_;
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<std::string> logs_;
};

}  // namespace ostrel::testing
