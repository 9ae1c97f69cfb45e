#include "base/terminal.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

namespace ostrel {

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// What a signal handler needs to put the terminal back: written before the handlers are installed.
volatile sig_atomic_t g_fd = -1;
termios g_saved{};

// Puts the terminal back, then lets the signal do what it would have done.
extern "C" void restoreAndRaise(int sig) {
  if (g_fd >= 0) tcsetattr(g_fd, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for its lifetime, with handlers that turn it on again should a signal end the process first.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) {
      error_ = errno;
      return;
    }
    g_saved = saved_;
    g_fd = fd;
    struct sigaction action {};
    action.sa_handler = restoreAndRaise;
    sigemptyset(&action.sa_mask);
    // A signal the process ignores (hang-up under nohup, say) stays ignored.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], nullptr, &previous_[i]);
      installed_[i] = previous_[i].sa_handler != SIG_IGN;
      if (installed_[i]) sigaction(kSignals[i], &action, nullptr);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      error_ = errno;
      restore();
      return;
    }
    active_ = true;
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  int error() const { return error_; }

 private:
  void restore() {
    if (restored_ || g_fd < 0) return;
    restored_ = true;
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    g_fd = -1;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
    }
  }

  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kSignals)] {};
  bool installed_[std::size(kSignals)] = {};
  int error_ = 0;
  bool active_ = false;
  bool restored_ = false;
};

}  // namespace

Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& prompt) {
  EchoOff quiet(fd);
  if (quiet.error() != 0) {
    return Fail(std::string("cannot turn off the terminal's echo: ") + std::strerror(quiet.error()));
  }
  if (prompt) prompt();
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("cannot read from the terminal: ") + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMaxHiddenLine) {
      return Fail("the line typed is longer than " + std::to_string(kMaxHiddenLine) + " bytes");
    }
    line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace ostrel
