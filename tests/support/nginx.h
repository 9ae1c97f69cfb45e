// nginx as a TLS-terminating reverse proxy in front of the fake server, as most self-hosted servers sit behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon.h"
#include "support/tls.h"

namespace ostrel::testing {

/// The nginx program, nullopt when it is not installed.
std::optional<std::string> NginxPath();

struct NginxOptions {
  int upstream_port = 0;  // the fake server's
  ServerCert cert;
  bool http2 = true;  // false: HTTP/1.1 only
};

/// One line of nginx's access log.
struct NginxLogEntry {
  std::string protocol;      // "HTTP/2.0", "HTTP/1.1"
  std::uint64_t connection = 0;  // serial number of the connection
  int connection_requests = 0;   // the request's place on its connection, from 1
  std::string ssl_protocol;  // "TLSv1.3"; empty without TLS
  bool session_reused = false;
  std::string method;
  std::string uri;
  int status = 0;
};

/// What a set of log entries says about connections.
struct NginxConnections {
  int connections = 0;  // distinct connections that carried requests
  int handshakes = 0;   // of those, the ones that did a full TLS handshake
  int resumed = 0;      // and the ones that resumed an earlier TLS session
};
NginxConnections CountConnections(const std::vector<NginxLogEntry>& entries);

/// Runs nginx on a free loopback port in its own folder, in the foreground as one process; failures to start throw.
class Nginx {
 public:
  explicit Nginx(const NginxOptions& options);
  ~Nginx();

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;
  /// The access log since the start or the last ClearLog. nginx writes a request's line only after its answer has
  /// gone out, so a client may have it first: with `at_least`, waits (up to 5 s) for that many lines.
  std::vector<NginxLogEntry> Log(std::size_t at_least = 0) const;
  void ClearLog();

 private:
  std::string accessLog() const { return daemon_ / "access.log"; }
  std::vector<NginxLogEntry> read() const;
  Daemon daemon_{"nginx"};
  int port_ = 0;
};

}  // namespace ostrel::testing
