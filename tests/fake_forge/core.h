// The fake server's core: routing with a request log, counters, latency, canned answers and control endpoints.
// Each dialect (Komodo, Gitea, GitHub) registers its own routes on it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_forge {

using nlohmann::json;

/// The content type of JSON answers. httplib compresses bodies whose type is exactly "application/json", with
/// brotli at its slowest setting when the client accepts it; answers of this type go out as they are, so that the
/// latency stays the one the fake was given.
inline constexpr const char* kJSONType = "application/json; charset=utf-8";

/// One request as the server received it.
struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;
  std::int64_t at_us = 0;  // arrival, microseconds since the server started
};

/// An answer given in place of the dialect's own: a status and a body, optionally late or cut off.
///   {"status": 404, "body": "raw text" | "json": <value>, "content_type": "..." (kJSONType),
///    "stall_ms": <before the head>, "body_stall_ms": <after the head and part of the body>,
///    "headers": {"name": "value", ...}}
void Answer(const json& canned, httplib::Response& res);

/// A JSON answer of type kJSONType.
void AnswerJSON(httplib::Response& res, int status, const json& body);

/// A dialect of the fake: its routes and its share of the seed file.
class Dialect {
 public:
  virtual ~Dialect() = default;
  /// Takes the dialect's part of a (new) seed.
  virtual void Load(const json& seed) = 0;
};

class Core {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  Core();
  ~Core();
  /// Adds a route for `method` ("GET", "POST", ..., or "*" for all) whose pattern is a regular expression.
  /// Routes given a `counter` name ("GET hooks") count their requests in flight under it; routes may share one.
  void Route(const std::string& method, const std::string& pattern, Handler handler, const std::string& counter = "");
  /// Names the counter of each request: for one route that serves several kinds of request (Komodo's request
  /// types). A name that AddCounter did not register counts nothing.
  using CounterOf = std::function<std::string(const httplib::Request&)>;
  void Route(const std::string& method, const std::string& pattern, Handler handler, CounterOf counter_of);
  /// Registers a counter for a CounterOf to name; only before Bind.
  void AddCounter(const std::string& name);
  /// Registers a dialect: it gets every seed.
  void AddDialect(Dialect* dialect) { dialects_.push_back(dialect); }
  /// Hands `seed` to every dialect; "latency_ms" sets the latency.
  void Load(const json& seed);
  /// Adds the route that answers what no other does, then binds 127.0.0.1 on a free port; returns the port, or -1.
  /// Dialects register before this.
  int Bind();
  /// "http://127.0.0.1:<port>" once bound: the address answers point back to.
  const std::string& BaseURL() const { return base_url_; }
  /// Serves until the process is stopped.
  bool Listen();

 private:
  class Server;
  void addControlRoutes();
  void addTransportRoutes();
  void record(const httplib::Request& req);
  json counters() const;

  // Requests of one named route; the map is complete before the server starts, so reads need no lock.
  struct RouteCounter {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
  };

  std::unique_ptr<Server> server_;
  std::string base_url_;
  std::map<std::string, std::unique_ptr<RouteCounter>> route_counters_;
  std::vector<Dialect*> dialects_;
  std::atomic<int> latency_ms_{0};
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mu_;
  std::vector<LoggedRequest> log_;
  std::set<std::uint64_t> connections_used_;  // connections that carried a request other than a control one
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_accepted_{0};
};

}  // namespace fake_forge
