#include "pkg/http/transport.h"

#include <poll.h>

#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "base/interrupt.h"
#include "base/strings.h"
#include "pkg/http/body.h"
#include "pkg/http/curl_api.h"
#include "pkg/http/status.h"
#include "pkg/http/trust.h"

namespace ostrel::http {

namespace {

using Clock = std::chrono::steady_clock;

// Headers that carry credentials: never sent to an origin other than the one first asked.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key",
                                                   "X-Api-Secret"};
constexpr long kMaxCachedConnections = 64;

bool isCredential(std::string_view name) {
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [&](std::string_view c) { return IEquals(c, name); });
}

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::unexpected<Failure> failure(Stage stage, std::string message, ErrorCode code = ErrorCode::kNone) {
  return std::unexpected<Failure>(Failure{stage, Error(std::move(message), code)});
}

// Scheme, host and port of a URL: where credentials may go.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The scheme of `url` in lower case, empty when it has none.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return Lower(s);
}

// Checks that `url` is one this transport will fetch and returns its origin.
std::expected<Origin, Failure> checkURL(const std::string& url) {
  std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return failure(Stage::kSend, "unsupported protocol scheme \"" + scheme + "\"");
  }
  CURLU* u = curlApi().url();
  if (u == nullptr) return failure(Stage::kBuild, "out of memory");
  Origin origin;
  CURLUcode rc = curlApi().url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    rc = curlApi().url_get(u, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_OK) rc = curlApi().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (host != nullptr) origin.host = Lower(host);
    if (port != nullptr) origin.port = port;
    curlApi().free(host);
    curlApi().free(port);
  }
  curlApi().url_cleanup(u);
  if (rc != CURLUE_OK) return failure(Stage::kBuild, std::string("invalid URL: ") + curlApi().url_strerror(rc));
  if (origin.host.empty()) return failure(Stage::kSend, "URL has no host");
  origin.scheme = scheme;
  return origin;
}

// The part of `url` that decides its origin, "scheme://authority", when everything after it is plain URL text
// (so that it parses the same whatever the authority): the key under which a checked origin is kept. Empty when
// the URL is not of that kind.
std::string_view originKey(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  if (end == std::string_view::npos) end = url.size();
  for (char c : url.substr(end)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return {};
    }
  }
  return url.substr(0, end);
}

std::optional<Failure> checkRequest(const Request& request) {
  if (!isToken(request.method)) return Failure{Stage::kBuild, Error("invalid method \"" + request.method + "\"")};
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return Failure{Stage::kBuild, Error("invalid header field name \"" + name + "\"")};
    // Control bytes other than a tab have no place in a header value; line breaks would start new headers.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7F;
        })) {
      return Failure{Stage::kBuild, Error("invalid header field value for \"" + name + "\"")};
    }
  }
  return std::nullopt;
}

// 67108864 as "64 MiB"; sizes that are no whole number of KiB as bytes.
std::string sizeText(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// A whole number of seconds and nothing else.
std::optional<std::int64_t> wholeSeconds(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// How long a rate-limit refusal asks the client to wait; nullopt when the answer is none or names no time.
std::optional<std::chrono::milliseconds> rateLimitWait(const Response& r) {
  if (r.status_code != 429 && r.status_code != 403) return std::nullopt;
  if (auto s = wholeSeconds(r.Header("Retry-After")); s && *s >= 0) return std::chrono::seconds(*s);
  // GitHub's x-ratelimit-* headers, else GitLab's RateLimit-*: both give the reset as a Unix time.
  const char* reset_header = "X-RateLimit-Reset";
  if (r.Header("X-RateLimit-Remaining") != "0") {
    if (r.Header("RateLimit-Remaining") != "0") return std::nullopt;
    reset_header = "RateLimit-Reset";
  }
  auto reset = wholeSeconds(r.Header(reset_header));
  if (!reset) return std::nullopt;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto left = std::chrono::seconds(*reset) - std::chrono::duration_cast<std::chrono::milliseconds>(now);
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

// Methods that leave the server as one call would when they are sent twice.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::optional<Error> NotAnAnswer(const SendResult& result, long& status) {
  if (!result) {
    status = result.error().stage == Stage::kReadBody ? result.error().response.status_code : 0;
    return result.error().error;
  }
  status = result->status_code;
  if (status < 200 || status > 299) return Error("status " + result->status);
  return std::nullopt;
}

std::string DroppedCredentialsHint(const Response& response) {
  long code = response.status_code;
  if (response.credentials_dropped_for.empty() || (code != 401 && code != 403 && code != 404)) return {};
  return " (the redirect to " + response.credentials_dropped_for + " dropped the credentials)";
}

std::string EscapePathSegment(std::string_view segment) {
  // Dot segments would be resolved away on the way out and climb to another endpoint.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// Where a request is on its way. The moves, all made by SendEach:
//   queued      -> sending      its host is not held by a rate limit (a failure to start makes it done)
//   sending     -> sending      the next hop of a redirect
//   sending     -> retry wait   a transient failure of a request that may be sent again, with tries and time left
//   sending     -> limit wait   the first rate limit that asks for at most kMaxRateLimitWait
//   retry wait, limit wait -> queued   when the wait is over
//   sending     -> done         any other end: the result is handed over and the transfer forgotten
//   any but done -> done        the caller cancelled it: it ends at once, as a kCancelled failure
// After an interrupt nothing goes out any more: a wait ends with the result it waits to better, a queued request that
// was never sent ends unsent; after a second one, sending ends too, aborted.
enum class Phase { kQueued, kSending, kRetryWait, kLimitWait, kDone };

// One request on its way, across its redirects and tries.
struct Transfer {
  std::size_t index = 0;
  Phase phase = Phase::kQueued;
  Request first;                     // as the caller gave it: what a retry sends again
  std::optional<Request> redirected;  // the current hop, when a redirect made it another request
  const Request& current() const { return redirected ? *redirected : first; }
  Origin origin;    // of the first hop
  bool change = false;  // the first hop's method changes something on the server
  std::string host;  // of the current hop
  bool credentials_dropped = false;
  int redirects = 0;
  int tries = 0;              // sends of `first` so far
  bool limit_waited = false;  // a rate limit is waited out once only
  Clock::time_point wake;     // retry wait, limit wait: when to go on
  CURLcode rc = CURLE_OK;     // curl's result of the last hop
  std::optional<SendResult> last;  // what the last try ended with, while a retry or a rate limit is waited for
  Clock::time_point deadline;  // of the whole request, from its first try

  CURL* easy = nullptr;
  std::vector<CURL*>* idle = nullptr;  // the transport's spare handles
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string status_line;
  bool head_done = false;  // a final (non-1xx) response head has arrived
  bool drop_body = false;  // the final status is one whose body the caller does not keep
  std::size_t max_body = kMaxBodyBytes;
  std::size_t received = 0;  // body bytes of the final answer, kept or not
  bool too_large = false;
  Response response;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // Gives the handle back to `idle` for the next transfer, which saves setting up a new one each time.
  void release() {
    if (easy != nullptr) {
      if (idle != nullptr) {
        curlApi().easy_reset(easy);
        idle->push_back(easy);
      } else {
        curlApi().easy_cleanup(easy);
      }
    }
    if (header_list != nullptr) curlApi().slist_free_all(header_list);
    easy = nullptr;
    header_list = nullptr;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head: interim 1xx heads and earlier heads are forgotten.
      t->status_line.assign(line);
      t->response.headers.clear();
      t->head_done = false;
      t->drop_body = false;
      t->received = 0;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curlApi().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 101) {
        t->head_done = true;
        const auto& drop = t->current().drop_body_for;
        t->drop_body = std::find(drop.begin(), drop.end(), code) != drop.end();
      }
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !t->response.headers.empty()) {
      auto& value = t->response.headers.back().second;
      value += ' ';
      value += Trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                       std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  // Stops at the limit: returning less than was given makes curl end the transfer, so an answer that is too large
  // is never held whole.
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (size * n > t->max_body - t->received) {
      t->too_large = true;
      return 0;
    }
    if (!t->drop_body) {
      if (t->received == 0) t->reserveBody();
      AppendBody(t->response.body, std::string_view(data, size * n), t->max_body);
    }
    t->received += size * n;
    return size * n;
  }

  // Room for the whole body at once when its length is known. The length of an encoded answer is its size on the
  // wire, not what it decodes to, so that one grows as it comes.
  void reserveBody() {
    std::string encoding = response.Header("Content-Encoding");
    if (!encoding.empty() && !IEquals(encoding, "identity")) return;
    curl_off_t length = -1;
    if (curlApi().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
    ReserveBody(response.body, static_cast<std::size_t>(length), max_body);
  }
};

struct Transport::Impl {
  Options options;
  std::string user_agent;
  CURLM* multi = nullptr;
  std::string unavailable;  // why there is no multi handle
  std::mutex mu;  // one batch at a time on the multi handle
  std::optional<Clock::time_point> deadline;  // of SetDeadline; read and set under mu
  std::vector<CURL*> idle;  // handles of finished transfers, ready for the next ones
  TrustSources trust_sources;
  std::optional<Result<Trust>> trust_;  // loaded for the first https request
  std::minstd_rand jitter{std::random_device{}()};
  std::map<std::string, Clock::time_point> held;  // hosts whose rate limit is being waited out, and until when

  // Whether the end `r` of `t` is a transient failure to send the request again for: a request that may be sent
  // twice (or never reached the server), with a try and the time left. Then `t` waits for its next try.
  bool waitToRetry(Transfer& t, const SendResult& r) {
    if (t.tries > static_cast<int>(std::size(kRetryDelays))) return false;
    bool again = false;
    if (r) {
      again = (r->status_code == 502 || r->status_code == 503 || r->status_code == 504) && idempotent(t.first.method);
    } else if (r.error().stage != Stage::kBuild && !t.too_large) {
      switch (t.rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
          again = true;  // nothing reached the server
          break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_OPERATION_TIMEDOUT:
          again = idempotent(t.first.method);
          break;
        default:
          break;
      }
    }
    if (!again) return false;
    std::uniform_real_distribution<double> spread(0.75, 1.25);
    auto pause = kRetryDelays[t.tries - 1];
    Clock::time_point wake =
        Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(pause.count() * spread(jitter)));
    if (wake >= t.deadline) return false;
    t.phase = Phase::kRetryWait;
    t.wake = wake;
    if (options.on_retry) {
      std::string what = r ? "answered " + r->status : "failed";
      options.on_retry(t.host + " " + what + ": trying again (" + std::to_string(t.tries + 1) + " of " +
                       std::to_string(std::size(kRetryDelays) + 1) + ")");
    }
    return true;
  }

  // Whether `r` is the first rate limit of `t` that asks for a wait short enough to sit out. Then `t` waits, and
  // the host's requests that have not gone out yet wait with it.
  bool waitForRateLimit(Transfer& t, const SendResult& r) {
    if (!r || t.limit_waited) return false;
    auto wait = rateLimitWait(*r);
    if (!wait || *wait > kMaxRateLimitWait) return false;
    Clock::time_point wake = Clock::now() + *wait;
    // A limit for a whole group of requests holds; else the time limit is for the transfer, not for the wait the
    // server asked for.
    if (deadline && wake >= *deadline) return false;
    t.wake = wake;
    t.deadline = t.wake + options.timeout;
    if (deadline) t.deadline = std::min(t.deadline, *deadline);
    t.limit_waited = true;
    t.phase = Phase::kLimitWait;
    Clock::time_point& until = held[t.host];
    until = std::max(until, t.wake);
    if (options.on_wait) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
      options.on_wait("rate limited by " + t.host + ": waiting " + std::to_string(seconds) + " s");
    }
    return true;
  }

  // checkURL, remembering the last origin: a listing's requests all go to one, and parsing each URL whole costs
  // more than the rest of setting up its transfer.
  std::string checked_key;
  Origin checked;
  std::expected<Origin, Failure> originOf(const std::string& url) {
    std::string_view key = originKey(url);
    if (!key.empty() && key == checked_key) return checked;
    auto origin = checkURL(url);
    if (origin && !key.empty()) {
      checked_key = key;
      checked = *origin;
    }
    return origin;
  }

  // Whether a rate limit holds back the host a queued request goes to.
  bool heldBack(const Transfer& t) {
    if (held.empty()) return false;
    auto now = Clock::now();
    std::erase_if(held, [&](const auto& h) { return h.second <= now; });
    auto origin = originOf(t.current().url);
    return origin && held.contains(origin->host);
  }

  // The store https requests verify against; a private authority that cannot be used fails every one of them.
  const Result<Trust>& trust() {
    if (!trust_) {
      TrustSources s = trust_sources;
      if (!options.system_ca_file || !options.system_ca_dir) {
        // Where libcurl itself would look: the built-in bundle and directory.
        char* file = nullptr;
        char* dir = nullptr;
        if (CURL* e = curlApi().easy_init()) {
          if (curlApi().easy_getinfo(e, CURLINFO_CAINFO, &file) != CURLE_OK) file = nullptr;
          if (curlApi().easy_getinfo(e, CURLINFO_CAPATH, &dir) != CURLE_OK) dir = nullptr;
          if (!options.system_ca_file && file != nullptr) s.system_file = file;
          if (!options.system_ca_dir && dir != nullptr) s.system_dir = dir;
          curlApi().easy_cleanup(e);
        }
      }
      trust_ = LoadTrust(s);
    }
    return *trust_;
  }

  // Sets what `e` verifies servers and https proxies against. Without a private authority that is the system's
  // store where libcurl itself would have looked.
  static std::optional<Failure> useTrust(CURL* e, const Trust& trust) {
    if (!trust.bundle.empty()) {
      curl_blob blob{const_cast<char*>(trust.bundle.data()), trust.bundle.size(), CURL_BLOB_NOCOPY};
      if (curlApi().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
        return Failure{Stage::kSend, Error("this libcurl cannot take the certificate bundle of SSL_CERT_FILE")};
      }
      curlApi().easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else {
      const char* file = trust.file.empty() ? nullptr : trust.file.c_str();
      curlApi().easy_setopt(e, CURLOPT_CAINFO, file);
      curlApi().easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
    }
    const char* dirs = trust.dirs.empty() ? nullptr : trust.dirs.c_str();
    if (curlApi().easy_setopt(e, CURLOPT_CAPATH, dirs) != CURLE_OK && dirs != nullptr) {
      return Failure{Stage::kSend, Error("this libcurl cannot use SSL_CERT_DIR; use SSL_CERT_FILE")};
    }
    curlApi().easy_setopt(e, CURLOPT_PROXY_CAPATH, dirs);
    return std::nullopt;
  }

  // What curl wants to hear about: the sockets it waits on, and when it next wants to act without one.
  // Only the socket that has something to say is handed to curl, so a wake-up costs one transfer, not all of them.
  std::map<curl_socket_t, int> sockets;  // CURL_POLL_IN, _OUT or _INOUT
  std::optional<Clock::time_point> timer;

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* impl = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      impl->sockets.erase(s);
    } else {
      impl->sockets[s] = what;
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeout_ms, void* user) {
    auto* impl = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      impl->timer.reset();
    } else {
      impl->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Lets curl do what its timer asks for, also to start transfers just added.
  void onTimeout() {
    int running = 0;
    timer.reset();
    curlApi().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  // Waits up to `wait` for a socket or the timer, and hands what happened to curl.
  void step(std::chrono::milliseconds wait) {
    if (timer) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now());
      wait = std::clamp(until, std::chrono::milliseconds(0), wait);
    }
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const auto& [fd, what] : sockets) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back(pollfd{fd, events, 0});
    }
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait.count()));
    int running = 0;
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      short r = fds[i].revents;
      if (r == 0) continue;
      int ev = 0;
      if (r & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
      if (r & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (r & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
      curlApi().multi_socket_action(multi, fds[i].fd, ev, &running);
    }
    if (timer && Clock::now() >= *timer) onTimeout();
  }

  // Sets up the current hop of `t` and adds it to the multi handle.
  std::optional<Failure> start(Transfer& t) {
    t.release();
    t.status_line.clear();
    t.head_done = false;
    t.response = Response{};
    t.errbuf[0] = '\0';
    const Request& request = t.current();
    if (auto f = checkRequest(request)) return f;
    auto origin = originOf(request.url);
    if (!origin) return origin.error();
    if (t.redirects == 0) {
      ++t.tries;
      t.origin = *origin;
      t.change = request.method != "GET" && request.method != "HEAD";
    }
    if (*origin != t.origin) t.credentials_dropped = true;
    t.host = origin->host;
    const Trust* trust = nullptr;
    if (origin->scheme == "https") {
      const auto& loaded = this->trust();
      if (!loaded) return Failure{Stage::kSend, loaded.error()};
      trust = &*loaded;
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
    if (left.count() <= 0 && deadline && *deadline <= Clock::now()) {
      return Failure{Stage::kSend, Error("no time left for this request", ErrorCode::kTimeout)};
    }
    if (left.count() <= 0) {
      return Failure{Stage::kSend, Error("Operation timed out after " + std::to_string(options.timeout.count()) +
                                             " milliseconds",
                                         ErrorCode::kTimeout)};
    }

    if (!idle.empty()) {
      t.easy = idle.back();
      idle.pop_back();
    } else {
      t.easy = curlApi().easy_init();
    }
    if (t.easy == nullptr) return Failure{Stage::kBuild, Error("could not create a transfer handle")};
    CURL* e = t.easy;
    curlApi().easy_setopt(e, CURLOPT_PRIVATE, &t);
    curlApi().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curlApi().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curlApi().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by curl, so that no credential header reaches another origin.
    curlApi().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curlApi().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust != nullptr) {
      if (auto f = useTrust(e, *trust)) return f;
    }
    curlApi().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A proxy's CONNECT gets none of the request's headers: credentials go only inside the tunnel.
    curlApi().easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curlApi().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curlApi().easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curlApi().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Waiting for a connection that may carry several requests at once pays only where one can: HTTP/2 over TLS.
    // Over plain HTTP it would hold every request after the first until that one's answer has come.
    curlApi().easy_setopt(e, CURLOPT_PIPEWAIT, origin->scheme == "https" ? 1L : 0L);
    curlApi().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curlApi().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curlApi().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curlApi().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curlApi().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curlApi().easy_setopt(e, CURLOPT_WRITEDATA, &t);

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (t.credentials_dropped && isCredential(name)) continue;
      if (IEquals(name, "Content-Type")) has_content_type = true;
      // "Name;" is curl's form for a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curlApi().slist_append(t.header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    t.header_list = curlApi().slist_append(t.header_list, "Expect:");
    if (!has_content_type) t.header_list = curlApi().slist_append(t.header_list, "Content-Type:");
    curlApi().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    const std::string& method = request.method;
    const std::string& body = request.body;
    if (method == "GET" && body.empty()) {
      curlApi().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curlApi().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // POST, PUT and PATCH always carry a length, also when the body is empty.
      if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
        curlApi().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curlApi().easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      if (method != "POST") curlApi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (CURLMcode rc = curlApi().multi_add_handle(multi, e); rc != CURLM_OK) {
      return Failure{Stage::kBuild, Error(curlApi().multi_strerror(rc))};
    }
    return std::nullopt;
  }

  // Handles the end of the current hop: the final result, or nullopt when the next hop has started.
  std::optional<SendResult> finish(Transfer& t, CURLcode rc) {
    curlApi().multi_remove_handle(multi, t.easy);
    t.rc = rc;
    if (rc != CURLE_OK) {
      std::string message = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curlApi().easy_strerror(rc));
      if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        long verify = 0;
        curlApi().easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        return std::unexpected<Failure>(Failure{Stage::kSend, CertificateError(t.host, verify, message)});
      }
      ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kNone;
      if (t.too_large) message = "the answer's body is larger than the limit of " + sizeText(t.max_body);
      if (!t.head_done) return failure(Stage::kSend, std::move(message), code);
      long status = 0;
      curlApi().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status_code = status;
      t.response.status = StatusText(status, t.status_line);
      return std::unexpected<Failure>(Failure{Stage::kReadBody, Error(std::move(message), code), std::move(t.response)});
    }
    long status = 0;
    curlApi().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curlApi().easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(status) && location != nullptr && *location != '\0') {
      if (t.redirects >= options.max_redirects) {
        return failure(Stage::kSend, "stopped after " + std::to_string(options.max_redirects) + " redirects");
      }
      std::string next = location;
      std::string scheme = schemeOf(next);
      if (scheme != "http" && scheme != "https") {
        return failure(Stage::kSend, "redirect to unsupported protocol scheme \"" + scheme + "\" refused");
      }
      // The answer of another server, reached without the credentials, cannot tell whether a change was made.
      if (t.change) {
        auto to = originOf(next);
        if (to && *to != t.origin) {
          return failure(Stage::kSend, "the server redirected to " + next +
                                           "; not followed for a change: set the account URL to that server");
        }
      }
      if (!t.redirected) t.redirected = t.first;
      Request& r = *t.redirected;
      r.url = std::move(next);
      // As browsers do: 303 turns every method but HEAD into GET, 301 and 302 turn POST into GET.
      bool to_get = (status == 303 && r.method != "HEAD") || ((status == 301 || status == 302) && r.method == "POST");
      if (to_get) {
        r.method = "GET";
        r.body.clear();
        std::erase_if(r.headers, [](const auto& h) {
          return IEquals(h.first, "Content-Type") || IEquals(h.first, "Content-Length");
        });
      }
      ++t.redirects;
      if (auto f = start(t)) {
        // The request itself was built and sent; what failed is following the answer's Location.
        if (f->stage == Stage::kBuild) {
          f->stage = Stage::kSend;
          f->error = Error::Wrap("cannot follow the redirect: ", std::move(f->error));
        }
        return std::unexpected<Failure>(std::move(*f));
      }
      return std::nullopt;
    }
    t.response.status_code = status;
    t.response.status = StatusText(status, t.status_line);
    if (t.credentials_dropped) t.response.credentials_dropped_for = t.host;
    t.response.tries = t.tries;
    return std::move(t.response);
  }
};

Transport::Transport(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->user_agent = impl_->options.user_agent.empty() ? std::string("ostrel/") + OSTREL_VERSION
                                                        : impl_->options.user_agent;
  // The variables OpenSSL and most command-line tools read for a private authority.
  auto fromEnv = [](const std::optional<std::string>& given, const char* name) {
    if (given) return *given;
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  impl_->trust_sources.ca_file = fromEnv(impl_->options.ca_file, "SSL_CERT_FILE");
  impl_->trust_sources.ca_dir = fromEnv(impl_->options.ca_dir, "SSL_CERT_DIR");
  impl_->trust_sources.system_file = impl_->options.system_ca_file.value_or("");
  impl_->trust_sources.system_dir = impl_->options.system_ca_dir.value_or("");
  if (LoadCurl(&impl_->unavailable) == nullptr) return;
  impl_->multi = curlApi().multi_init();
  if (impl_->multi == nullptr) {
    impl_->unavailable = "could not create the transfer engine";
  } else {
    curlApi().multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    curlApi().multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curlApi().multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curlApi().multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
    curlApi().multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curlApi().multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  }
}

Transport::~Transport() {
  for (CURL* e : impl_->idle) curlApi().easy_cleanup(e);
  if (impl_->multi != nullptr) curlApi().multi_cleanup(impl_->multi);
}

SendResult Transport::Send(const Request& request) {
  std::optional<SendResult> result;
  SendAll({request}, 1, [&](std::size_t, SendResult r) { result = std::move(r); });
  // After an interrupt nothing new is taken.
  if (!result) return failure(Stage::kSend, "not sent: interrupted", ErrorCode::kNotStarted);
  return std::move(*result);
}

void Transport::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(impl_->mu);
  impl_->deadline = deadline;
}

void Transport::SendAll(const std::vector<Request>& requests, std::size_t max_in_flight,
                        const std::function<void(std::size_t, SendResult)>& on_done) {
  std::size_t next = 0;
  SendEach([&]() -> std::optional<Request> {
    if (next == requests.size()) return std::nullopt;
    return requests[next++];
  }, max_in_flight, on_done);
}

void Transport::SendEach(const std::function<std::optional<Request>()>& next, std::size_t max_in_flight,
                         const std::function<void(std::size_t, SendResult)>& on_done,
                         const std::function<bool(std::size_t)>& cancelled) {
  std::lock_guard lock(impl_->mu);
  Impl& impl = *impl_;
  max_in_flight = std::max<std::size_t>(max_in_flight, 1);
  // Every request taken and not yet handed over, whatever its phase: waits count against the bound too.
  std::vector<std::unique_ptr<Transfer>> active;
  std::size_t started = 0;
  std::vector<std::pair<std::size_t, SendResult>> done;
  auto end = [&](Transfer& t, SendResult result) {
    t.phase = Phase::kDone;
    done.emplace_back(t.index, std::move(result));
  };
  // Queued -> sending, unless a rate limit holds its host back; a request that cannot start ends at once.
  auto go = [&](Transfer& t) {
    if (impl.heldBack(t)) return;
    if (auto f = impl.start(t)) return end(t, std::unexpected<Failure>(std::move(*f)));
    t.phase = Phase::kSending;
  };
  auto sweep = [&] { std::erase_if(active, [](const auto& t) { return t->phase == Phase::kDone; }); };
  auto refill = [&] {
    sweep();
    while (active.size() < max_in_flight && interrupt::Count() == 0) {
      auto request = next();
      if (!request) return;
      auto t = std::make_unique<Transfer>();
      t->index = started++;
      if (impl.multi == nullptr) {
        done.emplace_back(t->index, failure(Stage::kBuild, impl.unavailable));
        continue;
      }
      t->first = std::move(*request);
      t->deadline = Clock::now() + impl.options.timeout;
      if (impl.deadline) t->deadline = std::min(t->deadline, *impl.deadline);
      t->idle = &impl.idle;
      t->max_body = impl.options.max_body;
      Transfer& added = *active.emplace_back(std::move(t));
      go(added);
      sweep();
    }
  };

  // Takes the transfers curl has finished: a redirect's next hop has started, a transient failure waits to be
  // tried again, anything else ends.
  auto collect = [&] {
    int queued = 0;
    while (CURLMsg* msg = curlApi().multi_info_read(impl.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curlApi().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      auto result = impl.finish(*t, msg->data.result);
      if (!result) continue;
      if (impl.waitForRateLimit(*t, *result) || impl.waitToRetry(*t, *result)) {
        t->last = std::move(*result);
        continue;
      }
      end(*t, std::move(*result));
    }
  };
  // Waits that are over go back to the queue, and the queue goes out where its host is free.
  auto wakeUps = [&] {
    auto now = Clock::now();
    for (auto& t : active) {
      if ((t->phase == Phase::kRetryWait || t->phase == Phase::kLimitWait) && t->wake <= now) {
        const auto& told = t->phase == Phase::kLimitWait ? impl.options.on_wait : impl.options.on_retry;
        if (told) told("");
        t->phase = Phase::kQueued;
        t->redirected.reset();
        t->redirects = 0;
        t->credentials_dropped = false;
      }
      if (t->phase == Phase::kQueued) go(*t);
    }
  };
  // What the caller no longer wants ends at once.
  auto cancel = [&] {
    for (auto& t : active) {
      if (t->phase == Phase::kDone || !cancelled(t->index)) continue;
      if (t->phase == Phase::kSending) curlApi().multi_remove_handle(impl.multi, t->easy);
      end(*t, failure(Stage::kSend, "cancelled", ErrorCode::kCancelled));
    }
  };
  // What an interrupt leaves of each transfer that has not ended.
  auto interrupted = [&](int count) {
    for (auto& t : active) {
      if (t->phase == Phase::kDone) continue;
      if (t->phase == Phase::kSending) {
        if (count < 2) continue;
        curlApi().multi_remove_handle(impl.multi, t->easy);
        end(*t, failure(Stage::kSend, "aborted by a second interrupt", ErrorCode::kAborted));
      } else if (t->last) {
        end(*t, std::move(*t->last));
      } else {
        end(*t, failure(Stage::kSend, "not sent: interrupted", ErrorCode::kNotStarted));
      }
    }
  };
  // The next moment a wait ends or a held host is free, when anything waits.
  auto nextWake = [&]() -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> at;
    for (const auto& t : active) {
      std::optional<Clock::time_point> w;
      if (t->phase == Phase::kRetryWait || t->phase == Phase::kLimitWait) w = t->wake;
      if (t->phase == Phase::kQueued) {
        for (const auto& [host, until] : impl.held) w = w ? std::min(*w, until) : until;
      }
      if (w && (!at || *w < *at)) at = w;
    }
    return at;
  };

  refill();
  while (!active.empty() || !done.empty()) {
    if (!active.empty()) {
      // With results to hand over, only look; else wait for the next thing to happen.
      auto wait = done.empty() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0);
      if (auto w = nextWake()) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*w - Clock::now());
        wait = std::clamp(until, std::chrono::milliseconds(0), wait);
      }
      impl.step(wait);
      std::size_t before = done.size();
      collect();
      if (cancelled) cancel();
      if (int n = interrupt::Count()) interrupted(n);
      wakeUps();
      if (done.size() > before) refill();
      // New transfers and the next hops of redirects are started before anything is handed over. What that
      // finishes at once is taken now: left in curl's queue it would wait for some socket to wake us.
      if (impl.timer && Clock::now() >= *impl.timer) {
        impl.onTimeout();
        collect();
      }
    }
    // Results are handed over only now, so that the requests replacing them are already on their way.
    for (auto& [index, result] : done) on_done(index, std::move(result));
    done.clear();
    // What the results made ready goes out at once.
    refill();
  }
}

}  // namespace ostrel::http
