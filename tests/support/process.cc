#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

CStrings::CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  for (auto& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

CStrings CStrings::Environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return CStrings(std::move(entries));
}

bool ClosedOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (!ClosedOnExecPipe(in_pipe) || !ClosedOnExecPipe(out_pipe) || !ClosedOnExecPipe(err_pipe)) {
    throw std::runtime_error("pipe failed");
  }
  CStrings envp = CStrings::Environment(options.env);
  CStrings args(argv);
  // Resolve a bare name on the child's PATH before forking.
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    auto it = options.env.find("PATH");
    std::stringstream path(it != options.env.end() ? it->second : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
      std::string candidate = dir + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed standard input, then close it so the child sees end of input.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int r = poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.max_rss_kb = usage.ru_maxrss;
  result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return result;
}

TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const TerminalOptions& options) {
  TerminalResult result;
  CStrings envp = CStrings::Environment(options.env);
  CStrings args(argv);
  // The background job tells its process group through this pipe, so that the time limit can end all of it.
  int group_pipe[2] = {-1, -1};
  if (options.background && !ClosedOnExecPipe(group_pipe)) throw std::runtime_error("pipe failed");
  winsize size{};
  size.ws_row = 40;
  size.ws_col = options.columns;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    if (!options.stdout_file.empty()) {
      int fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    }
    if (options.background) {
      // This process stands for the shell: it leads the session and keeps the foreground; the job gets a group of
      // its own, and this process waits for it and exits as it did.
      close(group_pipe[0]);
      pid_t job = fork();
      if (job < 0) _exit(126);
      if (job == 0) {
        setpgid(0, 0);
        execve(argv[0].c_str(), args.data(), envp.data());
        _exit(127);
      }
      setpgid(job, job);
      (void)!write(group_pipe[1], &job, sizeof job);
      close(group_pipe[1]);
      int status = 0;
      while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    execve(argv[0].c_str(), args.data(), envp.data());
    _exit(127);
  }
  pid_t job_group = pid;
  if (options.background) {
    close(group_pipe[1]);
    pid_t job = -1;
    if (read(group_pipe[0], &job, sizeof job) == static_cast<ssize_t>(sizeof job)) job_group = job;
    close(group_pipe[0]);
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t next_reply = 0, reply_from = 0;
  char buf[4096];
  std::size_t next_signal = 0;
  std::optional<std::chrono::steady_clock::time_point> signal_at;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (next_signal < options.signals.size() && pid > 0) {
      const TerminalSignal& s = options.signals[next_signal];
      if (!signal_at && result.seen.find(s.after) != std::string::npos) signal_at = now + s.delay;
      if (signal_at && now >= *signal_at) {
        kill(pid, s.signal);
        ++next_signal;
        signal_at.reset();
        continue;
      }
    }
    pollfd pfd{master, POLLIN, 0};
    int wait = next_signal < options.signals.size() ? 10 : 200;
    int r = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), wait)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The terminal stays open while a process the program left behind holds it; the program itself may be gone.
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        pid = -1;
        break;
      }
      continue;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // every holder of the terminal closed it
    result.seen.append(buf, static_cast<size_t>(n));
    while (next_reply < options.replies.size()) {
      const auto& [prompt, typed] = options.replies[next_reply];
      std::size_t at = result.seen.find(prompt, reply_from);
      if (at == std::string::npos) break;
      (void)!write(master, typed.data(), typed.size());
      reply_from = at + prompt.size();
      ++next_reply;
    }
  }
  if (result.timed_out) {
    kill(-job_group, SIGKILL);
    if (pid > 0) kill(-pid, SIGKILL);
  }
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  // What the program wrote just before it exited.
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    result.seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  return result;
}

std::map<std::string, std::string> BaseEnv(const std::string& home) {
  std::map<std::string, std::string> env;
  env["HOME"] = home;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  // The private keyring session the test command started, and the sanitizer settings.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GNOME_KEYRING_CONTROL", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

RunResult RunOstrel(const std::vector<std::string>& args, const std::string& home,
                    const std::map<std::string, std::string>& extra, const std::string& stdin_text) {
  RunOptions options;
  options.env = BaseEnv(home);
  for (const auto& [k, v] : extra) {
    if (v == kUnset) {
      options.env.erase(k);
    } else {
      options.env[k] = v;
    }
  }
  options.stdin_text = stdin_text;
  std::vector<std::string> argv{OSTREL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, options);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace ostrel::testing
