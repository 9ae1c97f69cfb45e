// The command line: words to command, flags and arguments, through the whole built tree with in-memory IO. The
// input is the argument words separated by NUL bytes (argv can hold any other byte); nothing is configured, the
// keyring is in memory and the home folder is emptied before each input, so no run can reach a server, the
// system keyring or a program on PATH.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/app.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::IsolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  static fuzz::ScratchHome home;
  home.Clear();
  auto text = fuzz::Text(data, size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!text.empty() && text.back() == '\0') args.pop_back();
  if (text.empty()) args.clear();

  auto app = fuzz::NewApp(home);
  std::istringstream in;
  std::ostringstream out, err;
  app->io = cli::IO{&in, &out, &err};
  auto root = cmd::NewRootCommand(*app);
  int code = cli::Execute(*root, args, app->io);
  if (code < 0 || code > 255) __builtin_trap();  // becomes the exit status
  return 0;
}
