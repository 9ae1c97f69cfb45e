#include "fake_forge/core.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace fake_forge {

namespace {

// A kept-alive connection holds its worker until it closes, so this caps the connections served at
// once: with 64 open, the 65th is accepted but waits in the pool's queue.
constexpr int kWorkerThreads = 64;
constexpr int kListenBacklog = 256;
thread_local std::uint64_t tls_connection = 0;
thread_local std::chrono::steady_clock::time_point tls_arrived;  // of the request being handled

void sleepFor(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One task per accepted connection: numbers each one so that requests can name their connection.
class CountingPool : public httplib::TaskQueue {
 public:
  explicit CountingPool(std::atomic<std::uint64_t>& accepted) : pool_(kWorkerThreads), accepted_(accepted) {}
  // The id is taken here, in the accepting thread, so ids follow the order of acceptance and start
  // at 1. The worker then stores it before fn() serves the connection's requests.
  void enqueue(std::function<void()> fn) override {
    std::uint64_t id = ++accepted_;
    pool_.enqueue([id, fn = std::move(fn)] {
      tls_connection = id;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t>& accepted_;
};

// Goes by prefix alone, so an unknown "/_fake/x" that ends in the catch-all stays out of the log
// and the counters too.
bool isControl(const std::string& path) { return path.starts_with("/_fake/"); }

// A failed exchange reloads `seen`, so a higher value set by another thread is kept: with max 3
// and now 5, if another thread stores 7 first, the loop sees 7 and stops.
void raiseMax(std::atomic<int>& max, int now) {
  int seen = max.load();
  while (now > seen && !max.compare_exchange_weak(seen, now)) {
  }
}

// httplib adds the peer's addresses as headers of its own.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// httplib's server with a listen backlog that a burst of parallel connections does not overflow.
class Core::Server : public httplib::Server {
 public:
  // The socket is already listening when bind_to_any_port returns; the second listen() on it just
  // raises the backlog. svr_sock_ is protected in httplib, hence the derived class.
  int BindLoopback() {
    int port = bind_to_any_port("127.0.0.1");
    if (port > 0) ::listen(svr_sock_, kListenBacklog);
    return port;
  }
};

void AnswerJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJSONType);
}

// `canned` must be an object, since value() throws on other types and on a member of the wrong
// type. The first stall delays the whole answer, because httplib sends nothing until the handler
// has returned.
void Answer(const json& canned, httplib::Response& res) {
  sleepFor(canned.value("stall_ms", 0));
  res.status = canned.value("status", 200);
  if (canned.contains("headers") && canned["headers"].is_object()) {
    for (const auto& [name, value] : canned["headers"].items()) {
      if (value.is_string()) res.set_header(name, value.get<std::string>());
    }
  }
  std::string content_type = canned.value("content_type", std::string(kJSONType));
  std::string body;
  // "json" wins when both "json" and "body" are given; with neither, the body is empty.
  if (canned.contains("json")) {
    body = canned["json"].dump();
  } else {
    body = canned.value("body", std::string());
  }
  int body_stall = canned.value("body_stall_ms", 0);
  if (body_stall <= 0) {
    res.set_content(body, content_type);
    return;
  }
  // Announce the whole length, send the first half, then stall and cut the connection.
  std::size_t length = std::max<std::size_t>(body.size(), 2);
  // The provider runs after Answer has returned, so it owns a copy of the body. A 64-byte body
  // announces 64 and sends 32; an empty one announces 2 and sends none, so the minimum of 2 keeps
  // even the shortest answer incomplete. Returning false makes httplib drop the connection.
  res.set_content_provider(length, content_type,
                           [body, body_stall](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), body.size() / 2);
                             sleepFor(body_stall);
                             return false;
                           });
}

Core::Core() : server_(std::make_unique<Server>()) {
  // httplib calls this when it starts to listen and owns the pool it gets. The pool refers to this
  // object's counter, so the Core must outlive the serving.
  server_->new_task_queue = [this] { return new CountingPool(connections_accepted_); };
  // Connections live as long as the client keeps them, so that reuse can be measured.
  server_->set_tcp_nodelay(true);  // a head and a body written apart must not wait for a delayed ACK
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(60);
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  // 64 << 20 is 67108864 bytes, or 64 MiB; httplib refuses larger request bodies itself, before a
  // handler runs.
  server_->set_payload_max_length(64 << 20);
  // Runs once the head is parsed and before the body is read, so the time to receive the body
  // counts towards the latency. Unhandled lets normal routing go on.
  server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    tls_arrived = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  addControlRoutes();
  addTransportRoutes();
}

// Defined here because unique_ptr needs the complete Server type to delete it, and the header just
// declares that class.
Core::~Core() = default;

// The entry is built before the lock is taken, so that copying a large body does not hold up other
// requests. Parallel requests are logged in the order they get the lock, which may differ slightly
// from the order of at_us.
void Core::record(const httplib::Request& req) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.target = req.target;
  for (const auto& [k, v] : req.headers) {
    if (isPseudoHeader(k)) continue;
    entry.headers.emplace_back(k, v);
  }
  entry.body = req.body;
  entry.connection = tls_connection;
  entry.at_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
  connections_used_.insert(tls_connection);
}

// The atomics are read one after another, so under load the numbers may come from slightly
// different moments. "connections" counts those that carried a logged request,
// "connections_accepted" also those used for control requests or for nothing.
json Core::counters() const {
  json routes = json::object();
  for (const auto& [name, c] : route_counters_) {
    routes[name] = {{"requests", c->requests.load()}, {"in_flight", c->in_flight.load()},
                    {"max_in_flight", c->max_in_flight.load()}};
  }
  std::lock_guard lock(mu_);
  return json{{"requests", requests_.load()},
              {"in_flight", in_flight_.load()},
              {"max_in_flight", max_in_flight_.load()},
              {"connections", connections_used_.size()},
              {"connections_accepted", connections_accepted_.load()},
              {"routes", routes}};
}

void Core::AddCounter(const std::string& name) {
  auto& slot = route_counters_[name];
  if (!slot) slot = std::make_unique<RouteCounter>();
}

void Core::Route(const std::string& method, const std::string& pattern, Handler handler,
                 const std::string& counter) {
  if (counter.empty()) {
    Route(method, pattern, std::move(handler), CounterOf());
    return;
  }
  AddCounter(counter);
  Route(method, pattern, std::move(handler), [counter](const httplib::Request&) { return counter; });
}

void Core::Route(const std::string& method, const std::string& pattern, Handler handler, CounterOf counter_of) {
  auto wrapped = [this, counter_of = std::move(counter_of), handler = std::move(handler)](const httplib::Request& req,
                                                                                          httplib::Response& res) {
    if (isControl(req.path)) {
      handler(req, res);
      return;
    }
    record(req);
    ++requests_;
    raiseMax(max_in_flight_, ++in_flight_);
    struct Leave {
      std::atomic<int>* n;
      ~Leave() {
        if (n) --*n;
      }
    };
    Leave leave{&in_flight_};  // also when the handler throws
    Leave leave_route{nullptr};
    RouteCounter* route = nullptr;
    if (counter_of) {
      // The map is complete before the server starts: a lookup needs no lock.
      if (auto it = route_counters_.find(counter_of(req)); it != route_counters_.end()) route = it->second.get();
    }
    if (route) {
      ++route->requests;
      raiseMax(route->max_in_flight, ++route->in_flight);
      leave_route.n = &route->in_flight;
    }
    // The latency counts from the request's arrival, so the fake's own work is part of it.
    std::this_thread::sleep_until(tls_arrived + std::chrono::milliseconds(latency_ms_.load()));
    handler(req, res);
  };
  auto add = [&](const std::string& m) {
    if (m == "GET") server_->Get(pattern, wrapped);
    if (m == "POST") server_->Post(pattern, wrapped);
    if (m == "PUT") server_->Put(pattern, wrapped);
    if (m == "PATCH") server_->Patch(pattern, wrapped);
    if (m == "DELETE") server_->Delete(pattern, wrapped);
  };
  if (method == "*") {
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) add(m);
  } else {
    add(method);
  }
}

// A seed without "latency_ms" sets the latency back to 0 and does not keep the earlier one.
void Core::Load(const json& seed) {
  latency_ms_ = seed.value("latency_ms", 0);
  for (Dialect* d : dialects_) d->Load(seed);
}

void Core::addControlRoutes() {
  Route("GET", "/_fake/log", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    std::lock_guard lock(mu_);
    for (const auto& e : log_) {
      // Pairs in an array, not an object, so that a header sent twice shows up twice.
      json headers = json::array();
      for (const auto& [k, v] : e.headers) headers.push_back({k, v});
      out.push_back({{"method", e.method},
                     {"path", e.path},
                     {"target", e.target},
                     {"headers", headers},
                     {"body", e.body},
                     {"connection", e.connection},
                     {"at_us", e.at_us}});
    }
    AnswerJSON(res, 200, out);
  });
  Route("GET", "/_fake/counters",
        [this](const httplib::Request&, httplib::Response& res) { AnswerJSON(res, 200, counters()); });
  Route("POST", "/_fake/reset", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      log_.clear();
      connections_used_.clear();
    }
    requests_ = 0;
    // Requests still running will lower in_flight_ when they end, so it is left alone and the
    // maximum restarts from it: with 3 running, the new maximum is 3. connections_accepted_ is not
    // reset either, which keeps connection ids unique.
    max_in_flight_ = in_flight_.load();
    for (auto& [name, c] : route_counters_) {
      c->requests = 0;
      c->max_in_flight = c->in_flight.load();
    }
    AnswerJSON(res, 200, json::object());
  });
  Route("POST", "/_fake/latency", [this](const httplib::Request& req, httplib::Response& res) {
    // std::stoi throws on a missing or non-numeric "ms" before the assignment, so the old latency
    // stays and httplib answers 500.
    latency_ms_ = std::stoi(req.get_param_value("ms"));
    AnswerJSON(res, 200, json::object());
  });
  Route("POST", "/_fake/seed", [this](const httplib::Request& req, httplib::Response& res) {
    json seed = json::parse(req.body, nullptr, false);
    if (seed.is_discarded() || !seed.is_object()) {
      AnswerJSON(res, 400, {{"error", "seed is not a JSON object"}});
      return;
    }
    Load(seed);
    AnswerJSON(res, 200, json::object());
  });
}

void Core::addTransportRoutes() {
  // /redirect?to=URL[&status=302]
  Route("*", "/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  // The request as received, for checking what a client sent.
  Route("*", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      if (!isPseudoHeader(k)) headers[k] = v;
    }
    json echo = {{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}};
    // Plain "application/json": compressed for clients that accept it.
    res.set_content(echo.dump(), "application/json");
  });
  // /big?bytes=N[&plain=1|&chunked=1|&gzip=1]: an answer of N spaces, compressed as the client accepts (brotli for
  // curl); plain: as it is, with its length; chunked: as it is, in chunks without a length; gzip: gzip-encoded by
  // the fake, with the compressed length. httplib compresses every text type, so the uncompressed ones are octets.
  Route("*", "/big", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoull(req.get_param_value("bytes"));
    constexpr const char* kOctets = "application/octet-stream";
    if (req.has_param("chunked")) {
      auto chunks = [n, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        static const std::string block(64 << 10, ' ');
        if (sent == n) {
          sink.done();
          return true;
        }
        std::size_t size = std::min(block.size(), n - sent);
        sent += size;
        return sink.write(block.data(), size);
      };
      res.set_chunked_content_provider(kOctets, chunks);
    } else if (req.has_param("gzip")) {
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
      std::string body;
      std::string spaces(n, ' ');
      httplib::detail::gzip_compressor gzip;
      gzip.compress(spaces.data(), spaces.size(), true, [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, kOctets);
#else
      res.status = 501;
      res.set_content("this fake was built without zlib", "text/plain");
#endif
    } else {
      res.set_content(std::string(n, ' '), req.has_param("plain") ? kOctets : "application/json");
    }
  });
  // Redirects to itself for ever.
  Route("*", "/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  // /status/<code>?body=TEXT
  Route("*", R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    Answer({{"status", std::stoi(req.matches[1])}, {"body", req.get_param_value("body")}}, res);
  });
  // /private/<anything>: what a git server over HTTP answers a client that sent no credentials.
  Route("*", "/private(/.*)?", [](const httplib::Request&, httplib::Response& res) {
    Answer({{"status", 401}, {"headers", {{"WWW-Authenticate", "Basic realm=\"fake\""}}}, {"body", "Unauthorized\n"}},
           res);
  });
  // /stall/head?ms=N: nothing until N ms have passed; /stall/body?ms=N: the head and half the body, then N ms.
  Route("*", "/stall/head", [](const httplib::Request& req, httplib::Response& res) {
    Answer({{"stall_ms", std::stoi(req.get_param_value("ms"))}, {"body", "late"}}, res);
  });
  Route("*", "/stall/body", [](const httplib::Request& req, httplib::Response& res) {
    Answer({{"body_stall_ms", std::stoi(req.get_param_value("ms"))}, {"body", std::string(64, 'x')}}, res);
  });
}

int Core::Bind() {
  // Last of all routes: a request that no dialect answers is still logged and counted.
  Route("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    AnswerJSON(res, 404, {{"error", "no such endpoint"}});
  });
  int port = server_->BindLoopback();
  // base_url_ stays empty when binding fails.
  if (port > 0) base_url_ = "http://127.0.0.1:" + std::to_string(port);
  return port;
}

// Blocks the calling thread while serving, and needs a successful Bind first.
bool Core::Listen() { return server_->listen_after_bind(); }

}  // namespace fake_forge
