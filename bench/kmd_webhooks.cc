// `ostrel kmd webhooks` over 100 stacks, 50 builds, 50 repos and 20 resource syncs, each from its own repository on
// a Gitea account, with 20 ms of latency per request, against the fake server.
//
// It reports the Komodo requests and the round trips they took (arrivals grouped in waves of one latency), the hook
// listings and the most of them in flight, and the wall time as a ratio to the latency bound
// (1 + 1 + ceil(220 / 10)) x 20 ms: one GetCoreInfo, one round of every listing, and the hook listings ten at a time.
// Targets: the Komodo listings in 1 round trip and no request per resource, every repository's hooks listed once with
// at most 10 in flight, and a wall time within 1.10 of the bound. Exits 1 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_forge.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrel::testing::FakeForge;

constexpr int kLatencyMs = 20;
constexpr int kMaxInFlight = 10;
constexpr int kRuns = 5;
constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";
constexpr const char* kBase = "https://komodo.example.com";

struct Kind {
  const char* word;
  int count;
};
constexpr Kind kKinds[] = {{"stack", 100}, {"build", 50}, {"repo", 50}, {"sync", 20}};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The number of waves in which these arrival times came: one that comes half a latency or more after the first of
// the current wave starts the next one.
int waves(std::vector<std::int64_t> at) {
  std::sort(at.begin(), at.end());
  int n = 0;
  std::int64_t start = 0;
  for (std::int64_t t : at) {
    if (n == 0 || t - start >= kLatencyMs * 1000 / 2) {
      ++n;
      start = t;
    }
  }
  return n;
}

struct Figures {
  double wall = 0, wall_min = 0, wall_max = 0;
  int komodo_requests = 0;    // without GetCoreInfo
  int resource_requests = 0;  // Get<Kind>: none when the full listings serve
  int listing_round_trips = 0;
  int hook_listings = 0;
  int hook_peak = 0;
};

}  // namespace

int main() {
  // Every resource has its own repository with the hook Komodo needs, so the table is all "ok".
  json seed = ostrel::testing::KomodoSeed({}, kKey, kSecret);
  seed["komodo"]["webhook_base_url"] = kBase;
  std::vector<json> repos;
  int total = 0;
  for (const Kind& k : kKinds) {
    std::vector<json> resources;
    for (int i = 0; i < k.count; ++i) {
      std::string name = std::string(k.word) + "-" + std::to_string(i);
      json r = ostrel::testing::KomodoSource(ostrel::testing::KomodoResource(k.word, name, i), k.word, "127.0.0.1",
                                             "ops/" + name);
      resources.push_back(std::move(r));
      std::string word = k.word;
      std::string action = word == "stack" ? "/deploy" : word == "repo" ? "/pull" : word == "sync" ? "/sync" : "";
      repos.push_back(ostrel::testing::GitRepo("ops", name, {std::string(kBase) + "/listener/github/" + word + "/" +
                                                             ostrel::testing::KomodoID(word, i) + action}));
    }
    if (std::string(k.word) == "stack") {
      seed["komodo"]["stacks"] = resources;
    } else {
      seed = ostrel::testing::KomodoWith(seed, k.word, resources);
    }
    total += k.count;
  }
  seed.update(ostrel::testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos));
  FakeForge fake(seed);
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));

  ostrel::testing::TempDir home;
  ostrel::testing::WriteFile(home / ".ostrel.yaml", "komodo_url: " + fake.URL() +
                                                         "\ndefault_git_account: forge\ngit_accounts:\n    forge:\n"
                                                         "        type: gitea\n        url: " +
                                                         fake.URL() + "\n");
  ostrel::testing::RunOptions options;
  options.env = ostrel::testing::BaseEnv(home.path());
  options.env["OSTREL_KOMODO_KEY"] = kKey;
  options.env["OSTREL_KOMODO_SECRET"] = kSecret;
  options.env["OSTREL_GIT_FORGE_TOKEN"] = "t-ops";
  options.timeout = std::chrono::seconds(60);

  std::vector<double> walls;
  Figures f;
  std::vector<int> trips;
  for (int run = 0; run < kRuns; ++run) {
    fake.Reset();
    auto start = Clock::now();
    auto result = ostrel::testing::Run({OSTREL_BIN, "kmd", "webhooks", "--no-header"}, options);
    walls.push_back(ms(Clock::now() - start));
    std::string ok_line = std::to_string(total) + " resource(s): " + std::to_string(total) + " ok,";
    if (result.exit_code != 0 || result.out.find(ok_line) == std::string::npos) {
      std::fprintf(stderr, "kmd webhooks failed (exit %d): %s%s\n", result.exit_code, result.out.c_str(),
                   result.err.c_str());
      return 2;
    }
    auto log = json::parse(fake.Send("GET", "/_fake/log").body);
    std::vector<std::int64_t> listing_at;
    f.komodo_requests = f.resource_requests = 0;
    for (const auto& e : log) {
      std::string path = e.value("path", "");
      if (path.find("/read") == std::string::npos) continue;
      std::string type = json::parse(e.value("body", "{}"), nullptr, false).value("type", "");
      if (type == "GetCoreInfo") continue;
      ++f.komodo_requests;
      f.resource_requests += type.starts_with("Get");
      listing_at.push_back(e.value("at_us", std::int64_t{0}));
    }
    trips.push_back(waves(listing_at));
    auto counters = fake.GetCounters();
    f.hook_listings = counters.Route("GET hooks").requests;
    f.hook_peak = std::max(f.hook_peak, counters.Route("GET hooks").max_in_flight);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(trips.begin(), trips.end());
  f.wall = walls[walls.size() / 2];
  f.wall_min = walls.front();
  f.wall_max = walls.back();
  f.listing_round_trips = trips[trips.size() / 2];

  const int hook_rounds = (total + kMaxInFlight - 1) / kMaxInFlight;
  const double bound = (1 + 1 + hook_rounds) * kLatencyMs;
  std::printf("kmd webhooks: 100 stacks, 50 builds, 50 repos, 20 syncs, %d ms latency, %d runs (a release build "
              "gives the figures that count)\n",
              kLatencyMs, kRuns);
  std::printf("  Komodo requests        %8d      (Get of single resources %d)\n", f.komodo_requests,
              f.resource_requests);
  std::printf("  listing round trips    %8d\n", f.listing_round_trips);
  std::printf("  hook listings          %8d      (at most %d in flight)\n", f.hook_listings, f.hook_peak);
  std::printf("  wall time (median)     %8.1f ms   (min %.1f, max %.1f)\n", f.wall, f.wall_min, f.wall_max);
  std::printf("  latency bound          %8.1f ms   ratio %.3f   (target <= 1.10)\n", bound, f.wall / bound);
  std::printf("  targets: 8 Komodo requests in 1 round trip, %d hook listings with at most %d in flight\n", total,
              kMaxInFlight);
  bool ok = f.komodo_requests == 8 && f.resource_requests == 0 && f.listing_round_trips == 1 &&
            f.hook_listings == total && f.hook_peak <= kMaxInFlight && f.wall / bound <= 1.10;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
