// The HTTP transport over one libcurl multi handle, shared by both API clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  /// Statuses whose answer body is not kept: it is read off the connection and dropped.
  std::vector<long> drop_body_for = {};
};

struct Response {
  long status_code = 0;
  std::string status;  // "<code> <reason phrase>"
  Headers headers;
  std::string body;
  /// The host of the redirect hop that answered, when the credential headers were left out for it (another
  /// origin than the request's); empty when every hop had them.
  std::string credentials_dropped_for;
  /// How many times the request was sent: more than 1 after a transient failure was retried.
  int tries = 1;
  /// The first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

/// " (the redirect to HOST dropped the credentials)" for a 401, 403 or 404 that came from a hop without the
/// credentials, else empty: the refusal is then the redirect's doing, not the token's.
std::string DroppedCredentialsHint(const Response& response);

/// Where a request failed.
enum class Stage {
  kBuild,     // the request could not be built
  kSend,      // no response head arrived
  kReadBody,  // the head arrived but the body could not be read
};

struct Failure {
  Stage stage;
  Error error;        // curl's message, kept as the cause
  Response response = {};  // kReadBody: the status, the headers and the part of the body that arrived
};

using SendResult = std::expected<Response, Failure>;

/// Sets `status` to the answer's status code (0 when no head came) and tells why the result is no 2xx answer;
/// nullopt when it is one.
std::optional<Error> NotAnAnswer(const SendResult& result, long& status);

/// The largest answer body taken, counted after decompression.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

struct Options {
  std::size_t max_body = kMaxBodyBytes;
  std::chrono::milliseconds timeout{15000};  // whole transfer, redirects included
  int max_redirects = 10;
  std::string user_agent;  // "ostrel/<version>" when empty
  /// A private certificate authority trusted besides the system's store: a PEM bundle file and hashed directories
  /// (':'-separated). nullopt: SSL_CERT_FILE and SSL_CERT_DIR of the process's environment; empty: none.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  /// The system's store; nullopt: the bundle and directory libcurl was built with.
  std::optional<std::string> system_ca_file;
  std::optional<std::string> system_ca_dir;
  /// Told, on the calling thread, what a request waits for ("rate limited by HOST: waiting N s"), and an empty
  /// text when the wait is over; may be empty.
  std::function<void(std::string_view)> on_wait;
  /// Told likewise of a retry's pause ("HOST answered 502 Bad Gateway: trying again (2 of 3)"), for a progress line
  /// only; may be empty.
  std::function<void(std::string_view)> on_retry;
};

/// Pauses before the second and third try of a request, each drawn within ±25 %.
inline constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(200),
                                                             std::chrono::milliseconds(800)};
/// The longest wait a rate limit may ask for and still be waited out, once.
inline constexpr std::chrono::seconds kMaxRateLimitWait{60};

/// One per run; reuses connections across requests, multiplexed over HTTP/2 where an https server offers it.
/// A request that may safely be sent again is retried, at most twice and within its time limit: GET, HEAD, PUT,
/// PATCH and DELETE after a failed connection, a connection reset before the whole answer, a time-out or a 502, 503
/// or 504; POST only when it never reached the server (refused connection, unknown host). A rate limit (429, or 403
/// with Retry-After or an exhausted X-RateLimit-Remaining) that asks for at most 60 s is waited out once, holding the
/// host's other requests that have not gone out yet. Waits count against the in-flight bound.
/// Redirects are followed with the credential headers (Authorization, Proxy-Authorization, Cookie, X-Api-Key,
/// X-Api-Secret) kept to the first request's origin. A redirect to another origin is followed only for GET and
/// HEAD: a change (POST, PUT, PATCH, DELETE) sent there would go without its credentials, and its answer would say
/// nothing of what the first server did. Certificates and host names are always verified.
class Transport {
 public:
  explicit Transport(Options options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Performs one request. Calls from several threads take turns: one batch at a time uses the connections.
  SendResult Send(const Request& request);
  /// Performs all requests with at most `max_in_flight` at once on the calling thread,
  /// calling `on_done(index, result)` as each finishes; `on_done` must not call back into this transport.
  void SendAll(const std::vector<Request>& requests, std::size_t max_in_flight,
               const std::function<void(std::size_t, SendResult)>& on_done);
  /// As SendAll, for a batch that grows while it runs: `next()` gives the next request to start, or nullopt when
  /// none is ready; `on_done` may make more ready. Requests are numbered in the order `next()` gave them. Returns
  /// when nothing is in flight and `next()` has none. `next()` is asked again at least every 100 ms while anything
  /// is in flight. A request for which `cancelled(index)` turns true ends at once, handed over as a kCancelled
  /// failure.
  void SendEach(const std::function<std::optional<Request>()>& next, std::size_t max_in_flight,
                const std::function<void(std::size_t, SendResult)>& on_done,
                const std::function<bool(std::size_t)>& cancelled = nullptr);
  /// No request started after this runs past `deadline`, whatever the timeout would leave it: one limit for a
  /// group of requests together. nullopt lifts it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Percent-encodes one URL path segment (owner, repository and organisation names).
std::string EscapePathSegment(std::string_view segment);

}  // namespace ostrel::http
