// `ostrel git list repos` over 1000 repositories (GitHub dialect, 100 per page) with 2 webhooks each, and
// `ostrel git webhook prune --yes` deleting one webhook of each, with 20 ms of latency per request, against the
// fake server.
//
// Reports each wall time as a ratio to its latency bound: listing (11 pages + 100 rounds of 10 hook listings) x
// 20 ms = 2220 ms (a ratio below 1 comes from listing each page's hooks while the next pages come; the 10 GraphQL
// queries of the branch setting go alongside the pages, within the same 10 in flight); prune the
// listing's bound + 125 rounds of 8 deletions x 20 ms = 4720 ms; and to the same bounds built from one request
// timed in this run. Also the most requests in flight per route, the connections opened, the
// CPU time and peak memory of the ostrel process, and the listing done by a plain sequential loop of the same
// requests, as the speed-up. The listing's CPU time is a ratio to its floor: the same 1011 requests (as the fake
// logged them, headers and all) sent by curl_reference, libcurl's multi interface alone (driven by the same kind
// of event loop) with 10 in flight and nothing decoded or printed, in this run against the same fake at the same
// latency.
// Targets: ratios <= 1.08, <= 10 hook listings and <= 8 deletions in flight, <= 11 connections for the listing,
// CPU time <= 1.25 x the floor's and <= 30 MiB for the listing, speed-up >= 9. Exits 1 when one is missed.
//
// GitLab: the same listing once more against the fake's GitLab dialect (10 pages, the last one saying that none
// follows, + 100 rounds of 10 hook listings) x 20 ms = 2200 ms, with the same targets: ratio <= 1.08, <= 10 hook
// listings in flight, <= 11 connections, CPU time <= 1.25 x its own floor's and <= 30 MiB.
//
// HTTPS mode: the same listing through nginx terminating TLS in front of the fake (a certificate of an authority
// made for the run, trusted through SSL_CERT_FILE), once with nginx offering HTTP/2 and once HTTP/1.1 only, each
// as a ratio to the same latency bound, with the connections opened and the TLS handshakes counted from nginx's
// access log. Targets: HTTP/2 exactly 1 connection and ratio <= 1.10; HTTP/1.1 <= 11 connections and ratio <= 1.12.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/git/client.h"
#include "support/fake_forge.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrel::testing::FakeForge;

constexpr int kRepos = 1000;
constexpr int kLatencyMs = 20;
constexpr int kPages = kRepos / ostrel::git::kPageSize + 1;  // the last page comes back empty
constexpr int kGitLabPages = kRepos / ostrel::git::kPageSize;  // GitLab's last full page says none follows
constexpr int kHookRounds = (kRepos + 9) / 10;
constexpr int kDeleteRounds = (kRepos + 7) / 8;
constexpr int kRuns = 3;
constexpr const char* kToken = "bench-token";
constexpr const char* kStale = "https://old-ci.example.com/hook";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

json seed(const std::string& link_base = "", const std::string& dialect = "github") {
  std::vector<json> repos;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back(ostrel::testing::GitRepo("bench", "repo-" + std::to_string(i),
                                             {kStale, "https://komodo.example.com/listener/github/stack/" +
                                                          std::to_string(i) + "/refresh"}));
  }
  json s = ostrel::testing::GitSeed(dialect, {{"bench", kToken, {}}}, repos);
  if (!link_base.empty()) s[dialect]["link_base"] = link_base;  // next pages through nginx, not around it
  return s;
}

struct Figures {
  double wall = 0;  // median
  double min = 0, max = 0;
  double cpu = 0;  // mean per run
  long maxrss_kb = 0;
  ostrel::testing::Counters counters;  // of the run with the most requests in flight
  ostrel::testing::NginxConnections tls;  // HTTPS mode: of the run with the most connections
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ostrel `kRuns` times; `check` tells whether a run did all its work; `before` prepares the fake for each.
template <class Check, class Before, class After = void (*)(Figures&)>
bool measure(const std::vector<std::string>& args, const ostrel::testing::RunOptions& options, FakeForge& fake,
             const char* route, Check check, Before before, Figures& f, After after = [](Figures&) {}) {
  std::vector<double> walls;
  for (int run = 0; run < kRuns; ++run) {
    before();
    fake.Reset();
    rusage r0{}, r1{};
    getrusage(RUSAGE_CHILDREN, &r0);
    auto start = Clock::now();
    auto result = ostrel::testing::Run(args, options);
    walls.push_back(ms(Clock::now() - start));
    getrusage(RUSAGE_CHILDREN, &r1);
    if (result.exit_code != 0 || !check(result.out)) {
      std::fprintf(stderr, "%s did not do all its work (exit %d): %s\n", args[1].c_str(), result.exit_code,
                   result.err.c_str());
      return false;
    }
    auto counters = fake.GetCounters();
    if (counters.Route(route).max_in_flight >= f.counters.Route(route).max_in_flight) f.counters = counters;
    f.cpu += (cpuMs(r1) - cpuMs(r0)) / kRuns;
    f.maxrss_kb = std::max(f.maxrss_kb, r1.ru_maxrss);  // only ostrel runs have been waited for
    after(f);
  }
  f.wall = median(walls);
  f.min = *std::min_element(walls.begin(), walls.end());
  f.max = *std::max_element(walls.begin(), walls.end());
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool listsAll(const std::string& out) {
  return count(out, "\n") == static_cast<std::size_t>(kRepos) && count(out, " (active), ") == kRepos;
}

// The listing over HTTPS through nginx; false when nginx could not be run or the listing failed.
bool measureHttps(FakeForge& fake, bool http2, Figures& f) {
  using namespace ostrel::testing;
  if (!NginxPath() || OpensslPath().empty()) {
    std::fprintf(stderr, "HTTPS mode: nginx or openssl is not installed (scripts/install-deps.sh)\n");
    return false;
  }
  TempDir dir;
  TestCA ca(dir.path(), "ostrel bench authority");
  Nginx nginx(NginxOptions{fake.port(), ca.Issue("server", {"127.0.0.1"}), http2});
  fake.Seed(seed(nginx.URL()));
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));
  TempDir home;
  WriteFile(home / ".ostrel.yaml",
            "git_accounts:\n    gh:\n        type: github\n        url: " + nginx.URL() + "\n");
  RunOptions options;
  options.env = BaseEnv(home.path());
  options.env["OSTREL_GIT_GH_TOKEN"] = kToken;
  options.env["SSL_CERT_FILE"] = ca.CertFile();
  options.timeout = std::chrono::seconds(120);
  bool ok = measure({OSTREL_BIN, "git", "list", "repos", "--no-header"}, options, fake, "GET hooks", listsAll,
                    [&] { nginx.ClearLog(); }, f, [&](Figures& figures) {
                      auto log = nginx.Log(kPages + kRepos);
                      auto c = CountConnections(log);
                      bool protocol_ok = std::all_of(log.begin(), log.end(), [&](const NginxLogEntry& e) {
                        return e.protocol == (http2 ? "HTTP/2.0" : "HTTP/1.1");
                      });
                      if (!protocol_ok) figures.tls.connections = 1000;  // shows as a missed target
                      if (c.connections >= figures.tls.connections) figures.tls = c;
                    });
  fake.Seed(seed());
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));
  return ok;
}

// CPU time per run of curl_reference sending the requests of the fake's log; false when it could not do them all.
bool measureFloor(FakeForge& fake, double& cpu, int pages = kPages) {
  // The REST requests only: GitHub's GraphQL queries of the branch setting (1 % of the requests) stay out of the
  // floor, which only makes the floor cheaper.
  std::vector<ostrel::testing::LoggedRequest> logged;
  for (auto& r : fake.Log()) {
    if (r.method == "GET") logged.push_back(std::move(r));
  }
  if (logged.size() != static_cast<std::size_t>(pages + kRepos)) {
    std::fprintf(stderr, "the listing sent %zu GET requests, not %d\n", logged.size(), pages + kRepos);
    return false;
  }
  std::string lines;
  for (const auto& r : logged) {
    lines += fake.URL(r.target);
    // curl adds these itself, as it does for ostrel; the rest go as they came.
    for (const auto& [name, value] : r.headers) {
      if (name == "Host" || name == "Accept-Encoding") continue;
      lines += "\t" + name + ": " + value;
    }
    lines += "\n";
  }
  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "requests", lines);
  const std::string program = (std::filesystem::path(OSTREL_BIN).parent_path() / "curl_reference").string();
  ostrel::testing::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  const std::string want = std::to_string(logged.size()) + " requests, ";
  for (int run = 0; run < kRuns; ++run) {
    fake.Reset();
    auto result = ostrel::testing::Run({program, dir / "requests", "10"}, options);
    if (result.exit_code != 0 || !result.out.starts_with(want)) {
      std::fprintf(stderr, "curl_reference did not do all its work (exit %d): %s%s\n", result.exit_code,
                   result.out.c_str(), result.err.c_str());
      return false;
    }
    cpu += result.cpu_ms / kRuns;
  }
  return true;
}

}  // namespace

int main() {
  FakeForge fake(seed());
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));

  ostrel::testing::TempDir home;
  ostrel::testing::WriteFile(home / ".ostrel.yaml",
                             "git_accounts:\n    gh:\n        type: github\n        url: " + fake.URL() + "\n");
  ostrel::testing::RunOptions options;
  options.env = ostrel::testing::BaseEnv(home.path());
  options.env["OSTREL_GIT_GH_TOKEN"] = kToken;
  options.timeout = std::chrono::seconds(120);

  // One request's time in this run, and the plain sequential loop: every page, then every hook listing, one by one.
  ostrel::http::Transport transport;
  ostrel::git::Client client = ostrel::git::NewClient(transport, "gh", fake.URL(), kToken, "github");
  std::vector<double> singles;
  for (int i = 0; i < 7; ++i) {
    auto start = Clock::now();
    if (!client.ListHooks("bench", "repo-0")) {
      std::fprintf(stderr, "a single request to the fake server failed\n");
      return 2;
    }
    singles.push_back(ms(Clock::now() - start));
  }
  const double one = median(singles);
  auto start = Clock::now();
  auto repos = client.ListRepositories();
  std::size_t hooks = 0;
  for (const auto& r : repos.value()) hooks += client.ListHooks(r.Owner.UserName, r.Name).value().size();
  const double sequential = ms(Clock::now() - start);
  if (repos->size() != static_cast<std::size_t>(kRepos) || hooks != 2u * kRepos) {
    std::fprintf(stderr, "the sequential listing found %zu repositories and %zu hooks\n", repos->size(), hooks);
    return 2;
  }

  Figures list;
  bool ok = measure({OSTREL_BIN, "git", "list", "repos", "--no-header"}, options, fake, "GET hooks", listsAll,
                    [] {}, list);
  // The floor: the requests of the last listing, as the fake received them, through libcurl alone.
  // A floor that could not be measured is a missed target, reported, and the other figures still come.
  double floor_cpu = 0;
  const bool floor_ok = ok && measureFloor(fake, floor_cpu);
  Figures prune;
  ok = ok && measure(
                 {OSTREL_BIN, "git", "webhook", "prune", "--url", "old-ci.example.com", "--yes"}, options, fake,
                 "DELETE hook",
                 [](const std::string& out) {
                   return count(out, "✅ Deleted: ") == kRepos &&
                          out.find("Done: 1000 of 1000 webhook(s) successfully deleted.") != std::string::npos;
                 },
                 [&] {
                   fake.Seed(seed());
                   fake.SetLatency(std::chrono::milliseconds(kLatencyMs));
                 },
                 prune);
  if (!ok) return 2;

  // The same listing in the GitLab dialect, with its own floor.
  fake.Seed(seed("", "gitlab"));
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));
  ostrel::testing::TempDir gitlab_home;
  ostrel::testing::WriteFile(gitlab_home / ".ostrel.yaml", "git_accounts:\n    gl:\n        type: gitlab\n        url: " +
                                                               fake.URL() + "/api/v4\n");
  ostrel::testing::RunOptions gitlab_options = options;
  gitlab_options.env = ostrel::testing::BaseEnv(gitlab_home.path());
  gitlab_options.env["OSTREL_GIT_GL_TOKEN"] = kToken;
  Figures gitlab;
  double gitlab_floor = 0;
  if (!measure({OSTREL_BIN, "git", "list", "repos", "--no-header"}, gitlab_options, fake, "GET hooks", listsAll,
               [] {}, gitlab) ||
      !measureFloor(fake, gitlab_floor, kGitLabPages)) {
    return 2;
  }
  fake.Seed(seed());
  fake.SetLatency(std::chrono::milliseconds(kLatencyMs));

  Figures h2, h1;
  bool https_ok = measureHttps(fake, true, h2) && measureHttps(fake, false, h1);

  const double list_bound = (kPages + kHookRounds) * kLatencyMs;
  const double prune_bound = list_bound + kDeleteRounds * kLatencyMs;
  const double list_measured = (kPages + kHookRounds) * one;
  const double prune_measured = (kPages + kHookRounds + kDeleteRounds) * one;
  const int hook_peak = list.counters.Route("GET hooks").max_in_flight;
  const int delete_peak = prune.counters.Route("DELETE hook").max_in_flight;
  const double speedup = sequential / list.wall;
  const double cpu_ratio = floor_ok ? list.cpu / floor_cpu : 0;

  std::printf("git list repos / webhook prune: %d repositories with 2 webhooks each, GitHub dialect, %d ms latency, "
              "%d runs each (a release build gives the figures that count)\n",
              kRepos, kLatencyMs, kRuns);
  std::printf("  one request                %8.2f ms\n", one);
  std::printf("listing\n");
  std::printf("  wall time (median)         %8.1f ms   (min %.1f, max %.1f)\n", list.wall, list.min, list.max);
  std::printf("  latency bound              %8.1f ms   ratio %.3f   (target <= 1.08)\n", list_bound,
              list.wall / list_bound);
  std::printf("  bound from one request     %8.1f ms   ratio %.3f\n", list_measured, list.wall / list_measured);
  std::printf("  hook listings in flight    %8d      (target <= 10)\n", hook_peak);
  std::printf("  connections opened         %8d      (target <= 11)\n", list.counters.connections);
  if (floor_ok) {
    std::printf("  CPU time per run           %8.1f ms   ratio %.3f to libcurl alone   (target <= 1.25)\n", list.cpu,
                cpu_ratio);
    std::printf("  libcurl alone              %8.1f ms   CPU per run of the same requests (curl_reference)\n",
                floor_cpu);
  } else {
    std::printf("  CPU time per run           %8.1f ms   libcurl alone not measured   (target <= 1.25)\n", list.cpu);
  }
  std::printf("  peak memory                %8ld KiB  (target <= 30720)\n", list.maxrss_kb);
  std::printf("  sequential loop            %8.1f ms   speed-up %.1fx   (target >= 9)\n", sequential, speedup);
  std::printf("prune\n");
  std::printf("  wall time (median)         %8.1f ms   (min %.1f, max %.1f)\n", prune.wall, prune.min, prune.max);
  std::printf("  latency bound              %8.1f ms   ratio %.3f   (target <= 1.08)\n", prune_bound,
              prune.wall / prune_bound);
  std::printf("  bound from one request     %8.1f ms   ratio %.3f\n", prune_measured, prune.wall / prune_measured);
  std::printf("  deletions in flight        %8d      (target <= 8)\n", delete_peak);
  std::printf("  connections opened         %8d\n", prune.counters.connections);
  std::printf("  CPU time per run           %8.1f ms\n", prune.cpu);
  std::printf("  peak memory                %8ld KiB\n", prune.maxrss_kb);
  const double gitlab_bound = (kGitLabPages + kHookRounds) * kLatencyMs;
  const int gitlab_peak = gitlab.counters.Route("GET hooks").max_in_flight;
  const double gitlab_cpu_ratio = gitlab.cpu / gitlab_floor;
  std::printf("listing, GitLab dialect\n");
  std::printf("  wall time (median)         %8.1f ms   (min %.1f, max %.1f)\n", gitlab.wall, gitlab.min, gitlab.max);
  std::printf("  latency bound              %8.1f ms   ratio %.3f   (target <= 1.08)\n", gitlab_bound,
              gitlab.wall / gitlab_bound);
  std::printf("  hook listings in flight    %8d      (target <= 10)\n", gitlab_peak);
  std::printf("  connections opened         %8d      (target <= 11)\n", gitlab.counters.connections);
  std::printf("  CPU time per run           %8.1f ms   ratio %.3f to libcurl alone   (target <= 1.25)\n",
              gitlab.cpu, gitlab_cpu_ratio);
  std::printf("  libcurl alone              %8.1f ms   CPU per run of the same requests (curl_reference)\n",
              gitlab_floor);
  std::printf("  peak memory                %8ld KiB  (target <= 30720)\n", gitlab.maxrss_kb);

  auto https = [&](const char* name, const Figures& f, const char* conn_target, const char* ratio_target) {
    std::printf("listing over HTTPS through nginx, %s\n", name);
    std::printf("  wall time (median)         %8.1f ms   (min %.1f, max %.1f)\n", f.wall, f.min, f.max);
    std::printf("  latency bound              %8.1f ms   ratio %.3f   (target <= %s)\n", list_bound,
                f.wall / list_bound, ratio_target);
    std::printf("  bound from one request     %8.1f ms   ratio %.3f\n", list_measured, f.wall / list_measured);
    std::printf("  hook listings in flight    %8d      (target <= 10)\n", f.counters.Route("GET hooks").max_in_flight);
    std::printf("  connections opened         %8d      (target %s)\n", f.tls.connections, conn_target);
    std::printf("  TLS handshakes             %8d      (%d full, %d resumed)\n", f.tls.handshakes + f.tls.resumed,
                f.tls.handshakes, f.tls.resumed);
    std::printf("  CPU time per run           %8.1f ms\n", f.cpu);
    std::printf("  peak memory                %8ld KiB\n", f.maxrss_kb);
  };
  if (https_ok) {
    https("HTTP/2", h2, "== 1", "1.10");
    https("HTTP/1.1 only", h1, "<= 11", "1.12");
  } else {
    std::printf("listing over HTTPS through nginx: not measured\n");
  }

  bool met = https_ok && h2.wall / list_bound <= 1.10 && h2.tls.connections == 1 &&
             h2.counters.Route("GET hooks").max_in_flight <= 10 && h1.wall / list_bound <= 1.12 &&
             h1.tls.connections <= 11 && h1.counters.Route("GET hooks").max_in_flight <= 10;
  met = met && list.wall / list_bound <= 1.08 && prune.wall / prune_bound <= 1.08 && hook_peak <= 10 &&
             delete_peak <= 8 && list.counters.connections <= 11 && floor_ok && cpu_ratio <= 1.25 &&
             list.maxrss_kb <= 30720 &&
             speedup >= 9;
  met = met && gitlab.wall / gitlab_bound <= 1.08 && gitlab_peak <= 10 && gitlab.counters.connections <= 11 &&
        gitlab_cpu_ratio <= 1.25 && gitlab.maxrss_kb <= 30720;
  std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
