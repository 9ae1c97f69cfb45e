// fake_forge: a stateful fake of the servers ostrel talks to, for tests, benchmarks and the demo.
//
//   fake_forge [--seed FILE] [--latency-ms N] [--fixtures DIR]
//
// Binds 127.0.0.1 on a free port, prints "listening on 127.0.0.1:<port>" and serves until stopped by a signal.
// The seed may hold a "komodo", a "gitea", a "github" and a "gitlab" part at once; DIR holds the answers the Git dialects
// complete (tests/fixtures of the source tree unless given).
#ifdef __linux__
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_forge/core.h"
#include "fake_forge/gitea.h"
#include "fake_forge/github.h"
#include "fake_forge/gitlab.h"
#include "fake_forge/komodo.h"

namespace {

// tests/fixtures beside this file's folder.
std::string defaultFixtures() {
  std::string here = __FILE__;
  std::string dir = here.substr(0, here.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/fixtures";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL);  // latencies as given, not 50 us late
#endif
#endif
  fake_forge::json seed = fake_forge::json::object();
  int latency = -1;
  std::string fixtures = defaultFixtures();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      seed = fake_forge::json::parse(text.str(), nullptr, false);
      if (!in || seed.is_discarded() || !seed.is_object()) {
        std::cerr << "fake_forge: cannot read the seed file " << argv[i] << "\n";
        return 2;
      }
    } else if (arg == "--latency-ms" && i + 1 < argc) {
      latency = std::stoi(argv[++i]);
    } else if (arg == "--fixtures" && i + 1 < argc) {
      fixtures = argv[++i];
    } else {
      std::cerr << "usage: fake_forge [--seed FILE] [--latency-ms N] [--fixtures DIR]\n";
      return 2;
    }
  }
  if (latency >= 0) seed["latency_ms"] = latency;

  fake_forge::Core core;
  fake_forge::Komodo komodo(core);
  fake_forge::Gitea gitea(core, fixtures);
  fake_forge::GitHub github(core, fixtures);
  fake_forge::GitLab gitlab(core, fixtures);
  // Bound first: the Git dialects' answers carry the fake's own address.
  int port = core.Bind();
  if (port <= 0) {
    std::cerr << "fake_forge: cannot bind 127.0.0.1\n";
    return 1;
  }
  core.Load(seed);
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return core.Listen() ? 0 : 1;
}
