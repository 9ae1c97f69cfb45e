// Start-up time of `ostrel --help` against a trivial C++ program, measured interleaved in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "timing.h"

extern char** environ;

using ostrel::bench::besideMe;
using ostrel::bench::median;
using ostrel::bench::runOnce;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string ostrel = OSTREL_BIN;
  const std::string trivial = besideMe(argv[0], "trivial_main");
  ostrel::testing::TempDir home;
  std::string home_var = "HOME=" + home.path();
  std::string path_var = "PATH=/usr/bin:/bin";
  std::vector<char*> envp{home_var.data(), path_var.data(), nullptr};

  for (int i = 0; i < 10; ++i) {  // warm the page cache
    runOnce(ostrel, {"--help"}, envp.data());
    runOnce(trivial, {}, envp.data());
  }
  std::vector<double> t_ostrel, t_trivial;
  for (int i = 0; i < runs; ++i) {
    t_ostrel.push_back(runOnce(ostrel, {"--help"}, envp.data()));
    t_trivial.push_back(runOnce(trivial, {}, envp.data()));
  }
  double m_ostrel = median(t_ostrel), m_trivial = median(t_trivial);
  std::printf("runs: %d each, interleaved\n", runs);
  std::printf("ostrel --help   median %8.0f us\n", m_ostrel);
  std::printf("trivial program median %8.0f us\n", m_trivial);
  std::printf("ratio %.2fx (goal <= 3x)\n", m_ostrel / m_trivial);

  // Which shared objects the dynamic loader maps for --help (glibc's loader reports them on request).
  ostrel::testing::RunOptions options;
  options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LD_DEBUG", "files"}};
  auto r = ostrel::testing::Run({ostrel, "--help"}, options);
  if (r.err.find("file=") == std::string::npos) {
    std::printf("libsecret loaded at start-up: unknown (the loader cannot report on this system)\n");
  } else {
    int objects = 0;
    for (size_t pos = 0; (pos = r.err.find("needed by", pos)) != std::string::npos; ++pos) ++objects;
    bool secret = r.err.find("libsecret") != std::string::npos;
    std::printf("shared objects loaded at start-up: %d\n", objects);
    std::printf("libsecret loaded at start-up: %s\n", secret ? "yes" : "no");
  }
  return 0;
}
