// `ostrel kmd list` over 400 stacks with 20 ms of latency per request, against the fake server, both ways: with the
// full listing (ListFullStacks, sent together with the listing) and as a server older than it answers, where every
// stack gets its own detail request.
//
// For each way it reports the requests the server received, the round trips they took (arrivals grouped in waves of
// one latency), the wall time as a ratio to one request timed in this run, the most requests in flight at the server,
// the connections opened, the CPU time and the peak memory of the ostrel process.
// Targets: the full listing takes 2 requests, at most 3 round trips of wall time and at most 2 connections; the
// per-stack way takes 2 + 400 requests and keeps its latency bound (1 + ceil(400 / 10)) x 20 ms = 820 ms within a
// ratio of 1.10, with exactly 10 requests in flight at the peak and at most 11 connections. Exits 1 when one is
// missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_forge.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::testing::FakeForge;

constexpr int kStacks = 400;
constexpr int kLatencyMs = 20;
constexpr int kMaxInFlight = 10;
constexpr int kRuns = 5;
constexpr const char* kKey = "bench-key";
constexpr const char* kSecret = "bench-secret";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// One GetStack request on a new connection, answered in full; the time it took.
double timeOneRequest(int port, const std::string& stack_id) {
  std::string body = R"({"type":"GetStack","params":{"stack":")" + stack_id + R"("}})";
  std::string request = "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Api-Key: " +
                        std::string(kKey) + "\r\nX-Api-Secret: " + kSecret +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), ostrel::testing::kNoSignal) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  char buf[65536];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return ms(Clock::now() - start);
}

// What the runs of one way gave: medians and peaks.
struct Figures {
  double wall = 0, wall_min = 0, wall_max = 0;
  int requests = 0;
  int full_requests = 0;  // ListFullStacks
  int details = 0;        // GetStack
  int round_trips = 0;
  int peak_in_flight = 0;
  int connections = 0;
  double cpu_ms = 0;
  long maxrss_kb = 0;
};

// The number of waves in which the requests arrived: a request that arrives half a latency or more after the first
// of the current wave starts the next one.
int roundTrips(const nlohmann::json& log) {
  std::vector<std::int64_t> at;
  for (const auto& e : log) at.push_back(e.value("at_us", std::int64_t{0}));
  std::sort(at.begin(), at.end());
  int waves = 0;
  std::int64_t start = 0;
  for (std::int64_t t : at) {
    if (waves == 0 || t - start >= kLatencyMs * 1000 / 2) {
      ++waves;
      start = t;
    }
  }
  return waves;
}

// Runs `kmd list` kRuns times against the fake as seeded; nullopt (with a message) when a run's output is wrong.
std::optional<Figures> measure(FakeForge& fake, const ostrel::testing::RunOptions& options, const char* way) {
  std::vector<double> walls;
  std::vector<int> round_trips;
  Figures f;
  double cpu_total = 0;
  for (int run = 0; run < kRuns; ++run) {
    fake.Reset();
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto start = Clock::now();
    auto result = ostrel::testing::Run({OSTREL_BIN, "kmd", "list", "--no-header"}, options);
    walls.push_back(ms(Clock::now() - start));
    getrusage(RUSAGE_CHILDREN, &after);
    std::size_t lines = std::count(result.out.begin(), result.out.end(), '\n');
    if (result.exit_code != 0 || lines != static_cast<std::size_t>(kStacks)) {
      std::fprintf(stderr, "%s: kmd list failed (exit %d, %zu lines): %s\n", way, result.exit_code, lines,
                   result.err.c_str());
      return std::nullopt;
    }
    // Every stack's details must have come back: the fixtures all have their webhook enabled.
    std::size_t enabled = 0;
    for (std::size_t at = result.out.find("enabled\n"); at != std::string::npos;
         at = result.out.find("enabled\n", at + 1)) {
      if (at == 0 || result.out[at - 1] == ' ') ++enabled;
    }
    auto counters = fake.GetCounters();
    auto log = nlohmann::json::parse(fake.Send("GET", "/_fake/log").body);
    f.requests = static_cast<int>(log.size());
    f.full_requests = f.details = 0;
    for (const auto& e : log) {
      std::string type = nlohmann::json::parse(e["body"].get<std::string>()).value("type", "");
      f.full_requests += type == "ListFullStacks";
      f.details += type == "GetStack";
    }
    if (enabled != static_cast<std::size_t>(kStacks) || counters.requests != f.requests) {
      std::fprintf(stderr, "%s: kmd list lost details: %zu of %d rows enabled, %d requests\n", way, enabled, kStacks,
                   counters.requests);
      return std::nullopt;
    }
    round_trips.push_back(roundTrips(log));
    f.peak_in_flight = std::max(f.peak_in_flight, counters.max_in_flight);
    f.connections = std::max(f.connections, counters.connections);
    cpu_total += cpuMs(after) - cpuMs(before);
    f.maxrss_kb = std::max(f.maxrss_kb, after.ru_maxrss);  // only ostrel runs have been waited for
  }
  std::sort(walls.begin(), walls.end());
  std::sort(round_trips.begin(), round_trips.end());
  f.wall = walls[walls.size() / 2];
  f.wall_min = walls.front();
  f.wall_max = walls.back();
  f.round_trips = round_trips[round_trips.size() / 2];
  f.cpu_ms = cpu_total / kRuns;
  return f;
}

void print(const char* way, const Figures& f, double one_request) {
  std::printf("%s\n", way);
  std::printf("  requests               %8d      (ListFullStacks %d, GetStack %d)\n", f.requests, f.full_requests,
              f.details);
  std::printf("  round trips (median)   %8d\n", f.round_trips);
  std::printf("  wall time (median)     %8.1f ms   (min %.1f, max %.1f)   %.2f round trips of %.2f ms\n", f.wall,
              f.wall_min, f.wall_max, f.wall / one_request, one_request);
  std::printf("  requests in flight     %8d\n", f.peak_in_flight);
  std::printf("  connections opened     %8d\n", f.connections);
  std::printf("  CPU time per run       %8.1f ms\n", f.cpu_ms);
  std::printf("  peak memory            %8ld KiB\n", f.maxrss_kb);
}

}  // namespace

int main() {
  std::vector<nlohmann::json> stacks;
  for (int i = 0; i < kStacks; ++i) stacks.push_back(ostrel::testing::KomodoStack("stack-" + std::to_string(i), i));
  const nlohmann::json seed = ostrel::testing::KomodoSeed(stacks, kKey, kSecret);
  FakeForge fake(seed);
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));

  ostrel::testing::TempDir home;
  ostrel::testing::WriteFile(home / ".ostrel.yaml", "komodo_url: " + fake.URL() + "\n");
  ostrel::testing::RunOptions options;
  options.env = ostrel::testing::BaseEnv(home.path());
  options.env["OSTREL_KOMODO_KEY"] = kKey;
  options.env["OSTREL_KOMODO_SECRET"] = kSecret;
  options.timeout = std::chrono::seconds(60);

  // One round trip of this run: the median of a few single requests.
  std::vector<double> singles;
  for (int i = 0; i < 7; ++i) singles.push_back(timeOneRequest(fake.port(), stacks[0]["list_item"]["id"]));
  if (std::any_of(singles.begin(), singles.end(), [](double t) { return t < 0; })) {
    std::fprintf(stderr, "a single request to the fake server failed\n");
    return 2;
  }
  std::sort(singles.begin(), singles.end());
  const double one_request = singles[singles.size() / 2];

  auto full = measure(fake, options, "full listing");
  fake.Seed(ostrel::testing::KomodoWithoutFullStacks(seed));
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));  // a seed resets it
  auto per_stack = measure(fake, options, "per-stack details");
  if (!full || !per_stack) return 2;

  const int rounds = 1 + (kStacks + kMaxInFlight - 1) / kMaxInFlight;
  const double nominal_bound = rounds * kLatencyMs;
  const double measured_bound = rounds * one_request;

  std::printf("kmd list: %d stacks, %d ms latency, %d runs each (a release build gives the figures that count)\n",
              kStacks, kLatencyMs, kRuns);
  print("full listing (ListStacks and ListFullStacks together)", *full, one_request);
  std::printf("  targets: 2 requests, wall <= 3 round trips, <= 2 connections\n");
  print("per-stack details (a server without ListFullStacks)", *per_stack, one_request);
  std::printf("  latency bound          %8.1f ms   ratio %.3f   (target <= 1.10)\n", nominal_bound,
              per_stack->wall / nominal_bound);
  std::printf("  bound from one request %8.1f ms   ratio %.3f\n", measured_bound, per_stack->wall / measured_bound);
  std::printf("  targets: %d requests, exactly %d in flight at the peak, <= %d connections\n", 2 + kStacks,
              kMaxInFlight, kMaxInFlight + 1);
  std::printf("full listing against per-stack details: %.1f times faster, %d against %d requests\n",
              per_stack->wall / full->wall, full->requests, per_stack->requests);

  bool ok_full = full->requests == 2 && full->details == 0 && full->wall <= 3 * one_request && full->connections <= 2;
  bool ok_per_stack = per_stack->requests == 2 + kStacks && per_stack->wall / nominal_bound <= 1.10 &&
                      per_stack->peak_in_flight == kMaxInFlight && per_stack->connections <= kMaxInFlight + 1;
  std::printf("%s\n", ok_full && ok_per_stack ? "targets met" : "TARGETS MISSED");
  return ok_full && ok_per_stack ? 0 : 1;
}
