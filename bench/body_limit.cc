// `ostrel git list repos` whose repository listing answers 100 MiB, against the fake server, three ways: plain with
// its length, in chunks without a length, and gzip-encoded (the length is then the compressed size, about 100 KiB).
// The listing's route redirects to the fake's /big answer, so the body is read by the whole program as in any run.
//
// Reports the peak memory of each ostrel process against a normal run of the same listing in this run (20
// repositories), and the wall time. Each answer must fail at the 64 MiB body limit. Target: peak memory at most
// 80 MiB above the normal run's for every way. Exits 1 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_forge.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrel::testing::FakeForge;

constexpr int kRepos = 20;
constexpr int kRuns = 3;
constexpr long long kAnswerBytes = 100LL << 20;
constexpr long kTargetKiB = 80L << 10;
constexpr const char* kToken = "bench-token";
constexpr const char* kLimitMessage = "the answer's body is larger than the limit of 64 MiB";

json seed(const std::string& big_query = "") {
  std::vector<json> repos;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back(ostrel::testing::GitRepo("bench", "repo-" + std::to_string(i), {"https://ci.example.com/hook"}));
  }
  json options = json::object();
  if (!big_query.empty()) {
    std::string to = "/big?bytes=" + std::to_string(kAnswerBytes) + big_query;
    json to_big = {{"status", 302}, {"headers", {{"Location", to}}}};
    options["faults"] = {ostrel::testing::GitFault("GET repos", "", to_big)};
  }
  return ostrel::testing::GitSeed("github", {{"bench", kToken, {}}}, repos, options);
}

struct Figures {
  std::vector<long> rss_kb;
  std::vector<double> wall_ms;
  long Median() const {
    auto v = rss_kb;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  long Max() const { return *std::max_element(rss_kb.begin(), rss_kb.end()); }
  double Wall() const {
    auto v = wall_ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// Runs the listing `kRuns` times; false when a run did not end as `ok` says it must.
template <class Check>
bool measure(FakeForge& fake, const json& s, const ostrel::testing::RunOptions& options, Check ok, Figures& f) {
  fake.Seed(s);
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    auto result = ostrel::testing::Run({OSTREL_BIN, "git", "list", "repos", "--no-header"}, options);
    f.wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok(result)) {
      std::fprintf(stderr, "unexpected end of the listing (exit %d): %s\n", result.exit_code,
                   result.err.substr(0, 400).c_str());
      return false;
    }
    f.rss_kb.push_back(result.max_rss_kb);
  }
  return true;
}

}  // namespace

int main() {
  FakeForge fake;
  ostrel::testing::TempDir home;
  ostrel::testing::WriteFile(home / ".ostrel.yaml",
                             "git_accounts:\n    gh:\n        type: github\n        url: " + fake.URL() + "\n");
  ostrel::testing::RunOptions options;
  options.env = ostrel::testing::BaseEnv(home.path());
  options.env["OSTREL_GIT_GH_TOKEN"] = kToken;
  options.timeout = std::chrono::seconds(120);

  Figures normal;
  if (!measure(fake, seed(), options, [](const ostrel::testing::RunResult& r) { return r.exit_code == 0; }, normal)) {
    return 2;
  }
  struct Way {
    const char* name;
    const char* query;
    Figures f;
  } ways[] = {{"with its length", "&plain=1", {}}, {"chunked", "&chunked=1", {}}, {"gzip", "&gzip=1", {}}};
  auto atTheLimit = [](const ostrel::testing::RunResult& r) {
    return r.exit_code == 1 && r.err.find(kLimitMessage) != std::string::npos;
  };
  for (auto& w : ways) {
    if (!measure(fake, seed(w.query), options, atTheLimit, w.f)) return 2;
  }

  std::printf("git list repos with a 100 MiB answer, failing at the 64 MiB body limit, against a normal listing of "
              "%d repositories; %d runs each (a release build gives the figures that count)\n",
              kRepos, kRuns);
  std::printf("  normal run                 peak %8ld KiB (median)   wall %7.1f ms\n", normal.Median(), normal.Wall());
  bool met = true;
  for (const auto& w : ways) {
    long above = w.f.Max() - normal.Median();
    met = met && above <= kTargetKiB;
    std::printf("  %-26s peak %8ld KiB (largest)  wall %7.1f ms   %6.1f MiB above normal   (target <= 80)\n", w.name,
                w.f.Max(), w.f.Wall(), above / 1024.0);
  }
  std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
