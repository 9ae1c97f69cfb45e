#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

// Waits for `pid` until `deadline`; true when it has been reaped.
bool reap(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool MaySkipWithout(const std::string&) {
#ifdef __APPLE__
  return true;
#else
  // On Debian the set-up script installs every program the tests start.
  return false;
#endif
}

Daemon::Daemon(std::string name) : name_(std::move(name)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("ostrel-" + name_ + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

Daemon::~Daemon() {
  Stop();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  bool failed = test != nullptr && ::testing::Test::HasFailure();
  if (failed) {
    std::vector<std::string> shown = logs_;
    shown.insert(shown.begin(), OutputPath());
    for (const auto& path : shown) {
      auto text = ReadFile(path);
      if (!text) continue;
      if (text->size() > 16384) text = "...\n" + text->substr(text->size() - 16384);
      std::fprintf(stderr, "---- %s\n%s\n", path.c_str(), text->c_str());
    }
    std::fprintf(stderr, "---- %s: folder kept at %s\n", name_.c_str(), dir_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Daemon::Start(const std::vector<std::string>& argv, int port, std::string* why) {
  std::string out_path = OutputPath();
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + out_path);
  CStrings args(argv);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(name_ + ": fork failed");
  if (pid_ == 0) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
#endif
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv.at(0).c_str(), args.data());
    _exit(127);
  }
  close(out);
  auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (why != nullptr) *why = name_ + " ended at start: " + ReadFile(out_path).value_or("");
      return false;
    }
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stop();
  if (why != nullptr) *why = name_ + " did not take connections in time: " + ReadFile(out_path).value_or("");
  return false;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reap(pid_, Clock::now() + kStopLimit)) {
    kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + kStopLimit);
  }
  pid_ = -1;
}

}  // namespace ostrel::testing
