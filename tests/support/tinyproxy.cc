#include "support/tinyproxy.h"

#include <stdexcept>

#include "support/process.h"

namespace ostrel::testing {

std::optional<std::string> TinyproxyPath() {
  return FindProgram("tinyproxy", {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/opt/homebrew/bin/tinyproxy",
                                   "/usr/local/bin/tinyproxy"});
}

Tinyproxy::Tinyproxy() {
  auto binary = TinyproxyPath();
  if (!binary) throw std::runtime_error("tinyproxy is not installed (scripts/install-deps.sh brings it)");
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    std::string conf = daemon_ / "tinyproxy.conf";
    // In the foreground it logs to its standard output, which the daemon keeps. No ConnectPort line: tunnels to
    // any port, as the servers here listen on free ones.
    WriteFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 64\nAllow 127.0.0.1\n"
                        "DisableViaHeader Yes\nPidFile \"" + daemon_ / "tinyproxy.pid" + "\"\n");
    if (daemon_.Start({*binary, "-d", "-c", conf}, port_, &why)) return;
  }
  throw std::runtime_error(why);
}

std::string Tinyproxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::Log() const { return ReadFile(daemon_.OutputPath()).value_or(""); }

}  // namespace ostrel::testing
