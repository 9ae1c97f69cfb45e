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
#include "base/interrupt.h"
#include "base/terminal.h"
#include "cli/command.h"
#include "cli/safe_output.h"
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

// Puts the run's filtering buffers under std::cout and std::cerr, and at the end writes what they hold and gives
// the streams their own buffers back, before anything static goes.
class StandardStreams {
 public:
  StandardStreams(std::streambuf* out, std::streambuf* err)
      : old_out_(std::cout.rdbuf(out)), old_err_(std::cerr.rdbuf(err)) {}
  ~StandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

 private:
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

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
  // A write to a connection the server closed must fail as an error, not end the process; a closed pipe on
  // standard output then shows as EPIPE, which the output buffer takes as the reader having stopped.
  signal(SIGPIPE, SIG_IGN);

  bool out_tty = isatty(STDOUT_FILENO) == 1;
  bool err_tty = isatty(STDERR_FILENO) == 1;
  // Everything the commands write passes a filter that shows control characters escaped: names, messages and
  // bodies from servers end up in it, and none of them may drive the terminal. Only the progress line, whose
  // own control sequences are the point, writes around it.
  ostrel::cli::TerminalBuf out_buf(STDOUT_FILENO, true, out_tty);
  ostrel::cli::TerminalBuf err_buf(STDERR_FILENO, true, err_tty);
  ostrel::cli::TerminalBuf progress_buf(STDERR_FILENO, false, false);
  std::ostream progress_err(&progress_buf);
  StandardStreams streams(&out_buf, &err_buf);

  ostrel::cmd::App app;
  app.io = {&std::cin, &std::cout, &std::cerr};
  app.env = ostrel::Env::FromProcess();
  applyTestLimits(app.env, app.http_options);
  app.io.out_columns = outputColumns(app.env);
  app.input_is_terminal = isatty(STDIN_FILENO) == 1;
  if (app.input_is_terminal) {
    app.read_hidden_line = [&app](std::string_view prompt) {
      return ostrel::ReadHiddenLine(STDIN_FILENO, [&] { *app.io.err << prompt << std::flush; });
    };
  }
  app.keyring = ostrel::secret::NewSystemKeyring(app.env);
  // Counts of long fan-outs go to standard error, and only where a person watches both streams.
  app.progress = ostrel::cmd::Progress(&progress_err, out_tty && err_tty);
  // No other text ever shares a line with the count: it is erased before each write to either stream.
  auto clear_progress = [&app] { app.progress.Clear(); };
  out_buf.SetBeforeWrite(clear_progress);
  err_buf.SetBeforeWrite(clear_progress);
  app.http_options.on_wait = [&app](std::string_view what) { app.progress.Note(what); };
  app.http_options.on_retry = [&app](std::string_view what) { app.progress.Note(what, true); };

  auto root = ostrel::cmd::NewRootCommand(app);
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::interrupt::Install();
  int status = ostrel::cli::Execute(*root, args, app.io);
  app.progress.Clear();
  // Hooks into `app` go before it does.
  out_buf.SetBeforeWrite(nullptr);
  err_buf.SetBeforeWrite(nullptr);
  // A run of changes that an interrupt stopped has reported what it did; its status says it was interrupted.
  if (int interrupted = ostrel::interrupt::ExitStatus()) return interrupted;
  return status;
}
