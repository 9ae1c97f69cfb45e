#include "support/nginx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace ostrel::testing {

namespace {

constexpr int kStartAttempts = 3;  // the free port may be taken before nginx binds it

std::string config(const Daemon& d, const NginxOptions& o, int port) {
  std::string dir = d.dir();
  std::ostringstream c;
  c << "daemon off;\n"
       "master_process off;\n";
  // Run as root, nginx would hand its work to "nobody", who cannot read this folder.
  if (geteuid() == 0) c << "user root;\n";
  c << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log info;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  log_format ostrel '$server_protocol $connection $connection_requests \"$ssl_protocol\" "
       "$ssl_session_reused $request_method \"$request_uri\" $status';\n"
    << "  access_log " << dir << "/access.log ostrel;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << t << "_temp_path " << dir << "/" << t << ";\n";
  }
  // One connection for a whole run of the tool, however many requests it makes.
  c << "  keepalive_requests 100000;\n"
    << "  keepalive_timeout 60s;\n"
    << "  upstream fake {\n    server 127.0.0.1:" << o.upstream_port << ";\n    keepalive 32;\n  }\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << " ssl" << (o.http2 ? " http2" : "") << ";\n"
    << "    ssl_certificate " << o.cert.cert << ";\n"
    << "    ssl_certificate_key " << o.cert.key << ";\n"
    << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
    << "    location / {\n"
    << "      proxy_pass http://fake;\n"
    << "      proxy_http_version 1.1;\n"
    << "      proxy_set_header Connection \"\";\n"
    << "      proxy_set_header Host $http_host;\n"
    << "      proxy_read_timeout 30s;\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

std::optional<std::string> NginxPath() {
  return FindProgram("nginx", {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/opt/homebrew/bin/nginx",
                               "/usr/local/bin/nginx"});
}

NginxConnections CountConnections(const std::vector<NginxLogEntry>& entries) {
  std::set<std::uint64_t> all, full, resumed;
  for (const auto& e : entries) {
    all.insert(e.connection);
    if (e.ssl_protocol.empty()) continue;
    (e.session_reused ? resumed : full).insert(e.connection);
  }
  return {static_cast<int>(all.size()), static_cast<int>(full.size()), static_cast<int>(resumed.size())};
}

Nginx::Nginx(const NginxOptions& options) {
  auto binary = NginxPath();
  if (!binary) throw std::runtime_error("nginx is not installed (scripts/install-deps.sh brings it)");
  daemon_.ShowOnFailure(daemon_ / "error.log");
  daemon_.ShowOnFailure(accessLog());
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    std::string conf = daemon_ / "nginx.conf";
    WriteFile(conf, config(daemon_, options, port_));
    // -e: the error log of the start-up itself, before the configuration is read.
    if (daemon_.Start({*binary, "-p", daemon_.dir() + "/", "-c", conf, "-e", daemon_ / "error.log"}, port_, &why)) {
      return;
    }
  }
  throw std::runtime_error(why + "\n" + ReadFile(daemon_ / "error.log").value_or(""));
}

Nginx::~Nginx() = default;

std::string Nginx::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<NginxLogEntry> Nginx::Log(std::size_t at_least) const {
  auto entries = read();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       entries.size() < at_least && std::chrono::steady_clock::now() < until; entries = read()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return entries;
}

std::vector<NginxLogEntry> Nginx::read() const {
  std::vector<NginxLogEntry> out;
  std::istringstream in(ReadFile(accessLog()).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    NginxLogEntry e;
    std::string ssl, reused, uri;
    f >> e.protocol >> e.connection >> e.connection_requests >> ssl >> reused >> e.method >> uri >> e.status;
    if (!f) continue;
    auto unquote = [](std::string s) { return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s; };
    e.ssl_protocol = unquote(ssl);
    e.session_reused = reused == "r";
    e.uri = unquote(uri);
    out.push_back(std::move(e));
  }
  return out;
}

void Nginx::ClearLog() {
  // nginx appends, so after this its next line starts the file.
  if (truncate(accessLog().c_str(), 0) != 0) throw std::runtime_error("cannot clear nginx's access log");
}

}  // namespace ostrel::testing
