// Repository-name completion from a fresh cache file against a trivial C++ program, measured interleaved in one
// run: the time the shell waits at each Tab.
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

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "support/process.h"
#include "timing.h"

namespace {

using ostrel::bench::besideMe;
using ostrel::bench::median;
using ostrel::bench::runOnce;

/// A fresh cache entry of account gitea at `url` with `n` repositories over a handful of owners, stamped now in UTC.
std::string cacheText(int n, const std::string& url) {
  nlohmann::json repos = nlohmann::json::array(), owners = nlohmann::json::array();
  const char* names[] = {"Docker", "docker", "ops", "infra", "web"};
  for (const char* o : names) owners.push_back(o);
  for (int i = 0; i < n; ++i) repos.push_back(std::string(names[i % 5]) + "/service-" + std::to_string(i));
  std::string stamp =
      ostrel::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  nlohmann::json entry = {{"account", "gitea"}, {"url", url},     {"timestamp", stamp},
                          {"failed", false},    {"repos", repos}, {"owners", owners}};
  return nlohmann::json{{"entries", {entry}}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  int repos = argc > 2 ? std::atoi(argv[2]) : 500;
  const std::string ostrel = OSTREL_BIN;
  const std::string trivial = besideMe(argv[0], "trivial_main");
  ostrel::testing::TempDir home;
  // The account points nowhere: a completion that fetched instead of reading the cache would fail to list.
  const std::string url = "http://127.0.0.1:1";
  ostrel::testing::WriteFile(home / ".ostrel.yaml",
                             "default_git_account: gitea\ngit_accounts:\n    gitea:\n        type: gitea\n"
                             "        url: " + url + "\n");
  const std::string cache_path = home / ".ostrel_cache.json";
  const std::string cache = cacheText(repos, url);
  ostrel::testing::WriteFile(cache_path, cache);
  std::string home_var = "HOME=" + home.path();
  std::string path_var = "PATH=/usr/bin:/bin";
  std::string token_var = "OSTREL_GIT_GITEA_TOKEN=unused";
  std::vector<char*> envp{home_var.data(), path_var.data(), token_var.data(), nullptr};
  const std::vector<std::string> request{"__complete", "git", "webhook", "list", "DO"};

  // The answer must come from the cache: names offered, the file untouched.
  ostrel::testing::RunOptions options;
  options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"OSTREL_GIT_GITEA_TOKEN", "unused"}};
  std::vector<std::string> check{ostrel};
  check.insert(check.end(), request.begin(), request.end());
  auto r = ostrel::testing::Run(check, options);
  if (r.exit_code != 0 || r.out.find("docker/service-1\n") == std::string::npos || !r.out.ends_with(":4\n") ||
      ostrel::testing::ReadFile(cache_path) != cache) {
    std::fprintf(stderr, "completion did not answer from the cache:\n%s%s", r.out.c_str(), r.err.c_str());
    return 1;
  }

  for (int i = 0; i < 10; ++i) {  // warm the page cache
    runOnce(ostrel, request, envp.data());
    runOnce(trivial, {}, envp.data());
  }
  std::vector<double> t_ostrel, t_trivial;
  for (int i = 0; i < runs; ++i) {
    t_ostrel.push_back(runOnce(ostrel, request, envp.data()));
    t_trivial.push_back(runOnce(trivial, {}, envp.data()));
  }
  if (ostrel::testing::ReadFile(cache_path) != cache) {
    std::fprintf(stderr, "the cache file changed during the runs (it went stale?)\n");
    return 1;
  }
  double m_ostrel = median(t_ostrel), m_trivial = median(t_trivial);
  std::printf("runs: %d each, interleaved; cache of %d repositories\n", runs, repos);
  std::printf("ostrel __complete git webhook list DO  median %8.0f us\n", m_ostrel);
  std::printf("trivial program                        median %8.0f us\n", m_trivial);
  std::printf("ratio %.2fx (goal <= 3x)\n", m_ostrel / m_trivial);
  return 0;
}
