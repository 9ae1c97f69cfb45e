// The fake server as a child process of a test: started on a free loopback port, stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace ostrel::testing {

/// One request as the fake received it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;
  /// The first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
  /// Whether a header of that name arrived.
  bool HasHeader(std::string_view name) const;
};

/// Requests of one named route ("GET repos", "POST repos", "GET repo", "GET hooks", "DELETE hook", "PATCH repo",
/// "POST graphql", "GET user", "GET version", "read <Komodo type>", "auth GetUser").
struct RouteCounters {
  int requests = 0;
  int in_flight = 0;
  int max_in_flight = 0;
};

/// What the fake counted since it started or was last reset.
struct Counters {
  int requests = 0;
  int max_in_flight = 0;
  int connections = 0;  // connections that carried requests other than control ones
  int in_flight = 0;
  int connections_accepted = 0;
  std::map<std::string, RouteCounters> routes;  // a route that has not been asked for reads as zeros
  /// The counters of `route`, zeros when it was never registered.
  RouteCounters Route(const std::string& route) const;
};

/// An answer of the fake to a request sent by `FakeForge::Send`.
struct FakeResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

/// Runs tests/fake_forge; failures to start throw, so the test fails.
class FakeForge {
 public:
  explicit FakeForge(const nlohmann::json& seed = nlohmann::json::object());
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

  std::vector<LoggedRequest> Log();
  Counters GetCounters();
  /// Clears the log and the counters.
  void Reset();
  void SetLatency(std::chrono::milliseconds latency);
  /// Replaces the seed of every dialect.
  void Seed(const nlohmann::json& seed);
  /// Sends one plain HTTP/1.1 request over a new connection and reads the whole answer; throws when none comes.
  FakeResponse Send(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "");

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// A stack as Komodo Core describes it: {"list_item": <ListStacks element>, "stack": <GetStack answer>}.
/// `n` makes the ids distinct; the stack runs on server "nas-01" from "git.example.org/ops/<name>" with the
/// webhook enabled.
nlohmann::json KomodoStack(const std::string& name, int n);

/// A Komodo tag for the seed's "tags": its id and its name.
nlohmann::json KomodoTag(const std::string& id, const std::string& name);

/// The tag that every KomodoStack carries, and its name in KomodoSeed's tags.
inline constexpr const char* kKomodoTagID = "6650a1b2c3d4e5f6a7b8ca02";
inline constexpr const char* kKomodoTagName = "prod";

/// A seed for the Komodo dialect with these stacks, the tag kKomodoTagID named kKomodoTagName, and the key and
/// secret it expects.
nlohmann::json KomodoSeed(const std::vector<nlohmann::json>& stacks, const std::string& key = "test-key",
                          const std::string& secret = "test-secret");

/// `seed` as a Komodo Core older than ListFullStacks serves it: that request is refused with 400.
nlohmann::json KomodoWithoutFullStacks(nlohmann::json seed);

/// `stack` (a KomodoStack) taken from `repo` on `provider`, in its listing and its configuration alike; an empty
/// `repo` is a stack without a repository.
nlohmann::json KomodoStackSource(nlohmann::json stack, const std::string& provider, const std::string& repo);

/// `seed` whose Komodo answers `base` as its webhook base.
nlohmann::json KomodoWebhookBase(nlohmann::json seed, const std::string& base);

/// A resource of another kind ("build", "repo", "sync", "procedure", "action") as Komodo Core describes it:
/// {"list_item": <List element>, "<kind>": <Get answer>}. `n` makes the ids distinct within the kind; builds, repos
/// and syncs come from "git.example.org/ops/<name>" on branch main with the webhook enabled and the secret
/// "whsec-<name>-do-not-show".
nlohmann::json KomodoResource(const std::string& kind, const std::string& name, int n);

/// The id KomodoStack (kind "stack") or KomodoResource gives resource number `n` of `kind`.
std::string KomodoID(const std::string& kind, int n);

/// `resource` (of `kind`) taken from `repo` on `provider`, as KomodoStackSource does for a stack.
nlohmann::json KomodoSource(nlohmann::json resource, const std::string& kind, const std::string& provider,
                            const std::string& repo);

/// `seed` with these resources of `kind` ("build", "repo", ...) added.
nlohmann::json KomodoWith(nlohmann::json seed, const std::string& kind, const std::vector<nlohmann::json>& resources);

/// A hook of a Git dialect's seed that targets `url`, active or not; for GitRepo's "hooks" member.
nlohmann::json GitHook(const std::string& url, bool active = true);

/// An account of a Git dialect's seed: its login, its token and the organisations it belongs to.
struct GitUser {
  std::string login;
  std::string token;
  std::vector<std::string> orgs;
};

/// A repository of `owner` for a Git dialect's seed with one hook per target URL; `members` replace the ones the
/// fake fills in (see tests/fake_forge/git_state.h).
nlohmann::json GitRepo(const std::string& owner, const std::string& name,
                       const std::vector<std::string>& hook_urls = {},
                       const nlohmann::json& members = nlohmann::json::object());

/// A seed for the "gitea" or "github" dialect with these accounts (organisations are made from their `orgs`) and
/// repositories; `options` adds members to the dialect's part ("default_page_size", "faults", ...). Combine with
/// other seeds by `update`: KomodoSeed(...).update(GitSeed(...)).
nlohmann::json GitSeed(const std::string& dialect, const std::vector<GitUser>& users,
                       const std::vector<nlohmann::json>& repos,
                       const nlohmann::json& options = nlohmann::json::object());

/// A fault for the "faults" list of a Git seed: `answer` (see tests/fake_forge/core.h) for requests of route `op`
/// on repository `repo` ("owner/name"; empty for any), the first `times` times (-1: always).
nlohmann::json GitFault(const std::string& op, const std::string& repo, const nlohmann::json& answer,
                        int times = -1);

}  // namespace ostrel::testing
