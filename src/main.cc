// Entry point: wires the run's context to the process, builds the command tree and runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "pkg/secret/keyring.h"

namespace {

// A closed standard stream would be taken by the next file or socket opened, and output meant for the terminal
// would go there (to a server, say): hold each closed one open on /dev/null.
void holdStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// A whole positive decimal number below `limit`, else nullopt.
std::optional<long long> positiveBelow(std::string_view text, long long limit) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n >= limit) return std::nullopt;
  return n;
}

// Knobs for the test suite only: a shorter time limit and a smaller body limit than users get, so that stalls and
// oversized answers cost the tests milliseconds. Nothing but a tighter limit is ever taken from them.
void applyTestLimits(const ostrel::Env& env, ostrel::http::Options& options) {
  if (auto v = env.Lookup("OSTREL_TEST_HTTP_TIMEOUT_MS")) {
    if (auto ms = positiveBelow(*v, options.timeout.count())) options.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto v = env.Lookup("OSTREL_TEST_HTTP_MAX_BODY")) {
    if (auto bytes = positiveBelow(*v, static_cast<long long>(options.max_body))) {
      options.max_body = static_cast<std::size_t>(*bytes);
    }
  }
}

// The columns of the terminal that standard output shows on: COLUMNS when it is a positive number, else the
// terminal's own size; 0 (tables are not cut) when standard output is no terminal or its size is unknown.
int outputColumns(const ostrel::Env& env) {
  if (isatty(STDOUT_FILENO) != 1) return 0;
  if (auto v = env.Lookup("COLUMNS")) {
    if (auto n = positiveBelow(*v, 1 << 16)) return static_cast<int>(*n);
  }
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardStreams();
  // A write to a connection the server closed must fail as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);

  ostrel::cmd::App app;
  app.io = {&std::cin, &std::cout, &std::cerr};
  app.env = ostrel::Env::FromProcess();
  applyTestLimits(app.env, app.http_options);
  app.io.out_columns = outputColumns(app.env);
  app.input_is_terminal = isatty(STDIN_FILENO) == 1;
  app.keyring = ostrel::secret::NewSystemKeyring(app.env);
  // Counts of long fan-outs go to standard error, and only where a person watches both streams.
  app.progress = ostrel::cmd::Progress(&std::cerr, isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1);
  app.http_options.on_wait = [&app](std::string_view what) { app.progress.Note(what); };
  app.http_options.on_retry = [&app](std::string_view what) { app.progress.Note(what, true); };
  auto root = ostrel::cmd::NewRootCommand(app);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ostrel::cli::Execute(*root, args, app.io);
}
