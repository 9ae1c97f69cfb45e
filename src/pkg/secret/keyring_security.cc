// The keychain back-end through the system `security` tool. Each call runs `security -i` and writes one command
// line on its standard input, so no secret ever appears in an argument list. The tool's exit status is the result
// of that one command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "pkg/secret/keyring.h"
#include "pkg/secret/secret.h"

namespace ostrel::secret {

namespace {

// The tool reads a command line into a buffer of 4096 bytes and runs whatever follows as the next command,
// so a longer line must never be sent.
constexpr std::size_t kMaxLineBytes = 4094;
// errSecItemNotFound (-25300) as an exit status.
constexpr int kExitItemNotFound = 44;

std::unexpected<Error> unavailable(std::string_view why) {
  return Fail("system keyring unavailable (" + std::string(why) + ")", ErrorCode::kKeyringUnavailable);
}

// One argument of a command line, in double quotes with backslash escapes; the tool cannot read a line break.
Result<std::string> quoteArg(std::string_view arg, std::string_view what) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return Fail("keychain " + std::string(what) + " cannot contain line breaks or NUL characters");
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class SecurityKeyring : public Keyring {
 public:
  SecurityKeyring(Env env, std::chrono::milliseconds timeout, std::string tool)
      : env_(std::move(env)), timeout_(timeout), tool_(std::move(tool)) {}

  Status Set(std::string_view service, std::string_view account, std::string_view password) override {
    if (auto s = CheckPasswordSize(password); !s) return s;
    auto pw = quoteArg(password, "passwords");
    if (!pw) return Fail(pw.error());
    auto line = command("add-generic-password -U", service, account, " -w " + *pw);
    if (!line) return Fail(line.error());
    if (line->size() > kMaxLineBytes) return Fail(std::string(kTooBigMessage));
    auto result = run(*line);
    if (!result) return Fail(result.error());
    if (result->exit_code != 0) return failure(*result);
    return {};
  }

  Result<std::string> Get(std::string_view service, std::string_view account) override {
    auto line = command("find-generic-password", service, account, " -w");
    if (!line) return Fail(line.error());
    auto result = run(*line);
    if (!result) return Fail(result.error());
    if (result->exit_code != 0) return Fail(failure(*result).error());
    std::string value = std::move(result->out);
    if (value.ends_with('\n')) value.pop_back();
    return value;
  }

  Status Delete(std::string_view service, std::string_view account) override {
    auto line = command("delete-generic-password", service, account, "");
    if (!line) return Fail(line.error());
    auto result = run(*line);
    if (!result) return Fail(result.error());
    if (result->exit_code != 0) return failure(*result);
    return {};
  }

 private:
  static Result<std::string> command(std::string_view verb, std::string_view service, std::string_view account,
                                     std::string_view tail) {
    // An empty account would match every item of the service.
    if (account.empty()) return Fail("keychain accounts cannot be empty");
    auto svc = quoteArg(service, "services");
    if (!svc) return Fail(svc.error());
    auto acct = quoteArg(account, "accounts");
    if (!acct) return Fail(acct.error());
    return std::string(verb) + " -s " + *svc + " -a " + *acct + std::string(tail);
  }

  static std::unexpected<Error> failure(const Outcome& result) {
    if (result.exit_code == kExitItemNotFound) return Fail(std::string(kNotFoundMessage), ErrorCode::kNotFound);
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("security: ")) line.erase(0, 10);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (line.size() > 300) line.resize(300);
      return unavailable(line);
    }
    return unavailable("security exited with status " + std::to_string(result.exit_code));
  }

  Result<Outcome> run(const std::string& line) {
    // Whatever lies past the tool's line buffer would run as a command of its own.
    if (line.size() > kMaxLineBytes) return Fail("keychain account names this long cannot be passed to security");
    if (!tool_.starts_with('/')) return unavailable("the security tool must be given by absolute path");
    if (access(tool_.c_str(), X_OK) != 0) return unavailable("cannot run " + tool_ + ": " + std::strerror(errno));

    // Standard input is a socket, so a tool that exits early cannot kill us with SIGPIPE.
    int in[2], out[2], err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0) return unavailable("cannot start security");
    if (pipe(out) != 0) {
      close(in[0]), close(in[1]);
      return unavailable("cannot start security");
    }
    if (pipe(err) != 0) {
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      return unavailable("cannot start security");
    }
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(in[1], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env_.vars()) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = "security", arg1 = "-i";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      return unavailable("cannot start security");
    }
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(tool_.c_str(), argv, envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    std::string input = line + "\n";
    std::string_view pending = input;
    while (!pending.empty()) {
#ifdef MSG_NOSIGNAL
      ssize_t n = send(in[1], pending.data(), pending.size(), MSG_NOSIGNAL);
#else
      ssize_t n = send(in[1], pending.data(), pending.size(), 0);
#endif
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the tool went away; its exit status tells
      pending.remove_prefix(static_cast<std::size_t>(n));
    }
    std::fill(input.begin(), input.end(), '\0');
    close(in[1]);

    Outcome result;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    int fds[2] = {out[0], err[0]};
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p[2];
      int n = 0;
      for (int fd : fds) {
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
      }
      int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        int slot = p[i].fd == fds[0] ? 0 : 1;
        if (got > 0) {
          (slot == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        } else {
          close(fds[slot]);
          fds[slot] = -1;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
      return unavailable("the security tool did not answer in time");
    }
    if (!WIFEXITED(status)) return unavailable("the security tool was killed");
    result.exit_code = WEXITSTATUS(status);
    return result;
  }

  Env env_;
  std::chrono::milliseconds timeout_;
  std::string tool_;
};

}  // namespace

std::unique_ptr<Keyring> NewSecurityKeyring(const Env& env, std::chrono::milliseconds timeout, std::string tool) {
  return std::make_unique<SecurityKeyring>(env, timeout, std::move(tool));
}

}  // namespace ostrel::secret
