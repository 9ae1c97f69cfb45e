// Entry point: wires the run's context to the process, builds the command tree and runs it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  holdStandardStreams();
  // A write to a connection the server closed must fail as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);

  ostrel::cmd::App app;
  app.io = {&std::cin, &std::cout, &std::cerr};
  app.env = ostrel::Env::FromProcess();
  app.keyring = ostrel::secret::NewSystemKeyring(app.env);
  // Counts of long fan-outs go to standard error, and only where a person watches both streams.
  app.progress = ostrel::cmd::Progress(&std::cerr, isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1);
  auto root = ostrel::cmd::NewRootCommand(app);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ostrel::cli::Execute(*root, args, app.io);
}
