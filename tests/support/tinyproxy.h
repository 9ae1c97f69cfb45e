// tinyproxy as the HTTP proxy of a network that allows only a proxy.
#pragma once

#include <optional>
#include <string>

#include "support/daemon.h"

namespace ostrel::testing {

/// The tinyproxy program, nullopt when it is not installed.
std::optional<std::string> TinyproxyPath();

/// Runs tinyproxy in the foreground on a free loopback port, taking clients from 127.0.0.1 only; failures to start
/// throw.
class Tinyproxy {
 public:
  Tinyproxy();

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>", as HTTPS_PROXY takes it.
  std::string URL() const;
  /// What it logged: one "Request (file descriptor N): CONNECT host:port HTTP/1.1" line per tunnel, among others.
  std::string Log() const;

 private:
  Daemon daemon_{"tinyproxy"};
  int port_ = 0;
};

}  // namespace ostrel::testing
