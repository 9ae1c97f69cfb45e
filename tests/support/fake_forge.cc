#include "support/fake_forge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include <cctype>
#include <map>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kControlLimit = std::chrono::seconds(10);

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Waits for `pid` until `deadline`; true when it has been reaped.
bool reap(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool LoggedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

FakeForge::FakeForge(const nlohmann::json& seed) {
  std::string seed_path = dir_ / "seed.json";
  WriteFile(seed_path, seed.dump());
  int out[2];
  if (!ClosedOnExecPipe(out)) throw std::runtime_error("fake_forge: pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fake_forge: fork failed");
  if (pid_ == 0) {
#ifdef __linux__
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
#endif
#endif
    dup2(out[1], 1);
    execl(FAKE_FORGE_BIN, FAKE_FORGE_BIN, "--seed", seed_path.c_str(), "--fixtures",
          OSTREL_SOURCE_DIR "/tests/fixtures", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  // The first line on its standard output names the port.
  std::string line;
  auto deadline = Clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0) break;
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (auto colon = line.rfind(':'); line.starts_with("listening on 127.0.0.1:") && colon != std::string::npos) {
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  if (port_ <= 0) {
    kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + kStopLimit);
    throw std::runtime_error("fake_forge did not start: " + line);
  }
}

FakeForge::~FakeForge() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reap(pid_, Clock::now() + kStopLimit)) {
    kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + kStopLimit);
  }
}

std::string FakeForge::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string FakeResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

FakeResponse FakeForge::Send(const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("fake_forge: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("fake_forge: connect failed");
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, kNoSignal);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("fake_forge: send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  auto deadline = Clock::now() + kControlLimit;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    throw std::runtime_error("fake_forge: no answer to " + method + " " + target + ": " + answer.substr(0, 200));
  }
  FakeResponse r;
  r.status = std::atoi(answer.c_str() + 9);
  std::size_t line = answer.find("\r\n") + 2;
  while (line < head_end) {
    std::size_t eol = answer.find("\r\n", line);
    std::string h = answer.substr(line, eol - line);
    if (auto colon = h.find(':'); colon != std::string::npos) {
      std::size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
    line = eol + 2;
  }
  r.body = answer.substr(head_end + 4);
  return r;
}

std::string FakeForge::control(const std::string& method, const std::string& path, const std::string& body) {
  FakeResponse r = Send(method, path, {{"Content-Type", "application/json"}}, body);
  if (r.status != 200) {
    throw std::runtime_error("fake_forge control " + path + " failed: " + std::to_string(r.status) + " " +
                             r.body.substr(0, 200));
  }
  return r.body;
}

std::vector<LoggedRequest> FakeForge::Log() {
  std::vector<LoggedRequest> log;
  for (const auto& e : nlohmann::json::parse(control("GET", "/_fake/log"))) {
    LoggedRequest r;
    r.method = e["method"];
    r.path = e["path"];
    r.target = e["target"];
    for (const auto& h : e["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = e["body"];
    r.connection = e["connection"];
    log.push_back(std::move(r));
  }
  return log;
}

RouteCounters Counters::Route(const std::string& route) const {
  auto it = routes.find(route);
  return it == routes.end() ? RouteCounters{} : it->second;
}

Counters FakeForge::GetCounters() {
  auto j = nlohmann::json::parse(control("GET", "/_fake/counters"));
  Counters c;
  c.requests = j["requests"];
  c.max_in_flight = j["max_in_flight"];
  c.connections = j["connections"];
  c.in_flight = j.value("in_flight", 0);
  c.connections_accepted = j.value("connections_accepted", 0);
  if (j.contains("routes")) {
    for (const auto& [name, r] : j["routes"].items()) {
      c.routes[name] = RouteCounters{r["requests"], r["in_flight"], r["max_in_flight"]};
    }
  }
  return c;
}

void FakeForge::Reset() { control("POST", "/_fake/reset"); }

void FakeForge::SetLatency(std::chrono::milliseconds latency) {
  control("POST", "/_fake/latency?ms=" + std::to_string(latency.count()));
}

void FakeForge::Seed(const nlohmann::json& seed) { control("POST", "/_fake/seed", seed.dump()); }

nlohmann::json KomodoStack(const std::string& name, int n) {
  char id[32];
  std::snprintf(id, sizeof id, "66b2f0c4e2a1b3c4d5%06x", n);
  const std::string server_id = "6650a1b2c3d4e5f6a7b8c901";
  const std::string tag = kKomodoTagID;
  const std::string repo = "ops/" + name;
  const std::string hash = "a1b2c3d";
  nlohmann::json services = nlohmann::json::array(
      {{{"service", name}, {"image", "ghcr.io/example/" + name + ":1.4.2"}, {"update_available", false},
        {"latest_image", nullptr}},
       {{"service", "db"}, {"image", "postgres:16-alpine"}, {"update_available", true},
        {"latest_image", "postgres:16.4-alpine"}}});
  nlohmann::json list_item = {
      {"id", id},
      {"type", "Stack"},
      {"name", name},
      {"template", false},
      {"tags", nlohmann::json::array({tag})},
      {"info",
       {{"swarm_id", ""},
        {"server_id", server_id},
        {"server_name", "nas-01"},
        {"files_on_host", false},
        {"file_contents", false},
        {"linked_repo", ""},
        {"git_provider", "git.example.org"},
        {"repo", repo},
        {"branch", "main"},
        {"repo_link", "https://git.example.org/" + repo + "/src/branch/main"},
        {"state", "running"},
        {"status", "Up 3 days"},
        {"services", services},
        {"auto_update_all_services", false},
        {"project_missing", false},
        {"missing_files", nlohmann::json::array()},
        {"deployed_hash", hash},
        {"latest_hash", hash}}}};
  nlohmann::json config = {
      {"swarm_id", ""},
      {"server_id", server_id},
      {"links", nlohmann::json::array()},
      {"project_name", ""},
      {"auto_pull", true},
      {"run_build", false},
      {"poll_for_updates", false},
      {"auto_update", false},
      {"auto_update_all_services", false},
      {"auto_update_skip_services", nlohmann::json::array()},
      {"destroy_before_deploy", false},
      {"skip_secret_interp", false},
      {"linked_repo", ""},
      {"git_provider", "git.example.org"},
      {"git_https", true},
      {"git_account", "komodo-bot"},
      {"repo", repo},
      {"branch", "main"},
      {"commit", ""},
      {"clone_path", ""},
      {"reclone", false},
      {"webhook_enabled", true},
      {"webhook_secret", "whsec-" + name + "-do-not-show"},
      {"webhook_force_deploy", false},
      {"files_on_host", false},
      {"run_directory", ""},
      {"file_paths", nlohmann::json::array({"compose.yaml"})},
      {"env_file_path", ".env"},
      {"additional_env_files", nlohmann::json::array()},
      {"config_files", nlohmann::json::array()},
      {"send_alerts", true},
      {"registry_provider", ""},
      {"registry_account", ""},
      {"pre_deploy", {{"path", ""}, {"command", ""}}},
      {"post_deploy", {{"path", ""}, {"command", ""}}},
      {"extra_args", nlohmann::json::array()},
      {"build_extra_args", nlohmann::json::array()},
      {"compose_cmd_wrapper", ""},
      {"compose_cmd_wrapper_include", nlohmann::json::array()},
      {"ignore_services", nlohmann::json::array()},
      {"file_contents", ""},
      {"environment", "TZ=Europe/Berlin\n"}};
  nlohmann::json stack = {
      {"_id", {{"$oid", id}}},
      {"name", name},
      {"description", ""},
      {"template", false},
      {"tags", nlohmann::json::array({tag})},
      {"info",
       {{"missing_files", nlohmann::json::array()},
        {"deployed_project_name", name},
        {"deployed_hash", hash},
        {"deployed_message", "Update compose file"},
        {"deployed_services", nlohmann::json::array()},
        {"latest_services", nlohmann::json::array()},
        {"remote_contents", nullptr},
        {"remote_errors", nullptr},
        {"latest_hash", hash},
        {"latest_message", "Update compose file"}}},
      {"config", config},
      {"base_permission", "None"},
      {"updated_at", 1723100000000 + n}};
  return {{"list_item", list_item}, {"stack", stack}};
}

nlohmann::json KomodoTag(const std::string& id, const std::string& name) {
  return {{"_id", {{"$oid", id}}}, {"name", name}, {"owner", "6650a1b2c3d4e5f6a7b8c001"}, {"color", "Slate"}};
}

nlohmann::json KomodoSeed(const std::vector<nlohmann::json>& stacks, const std::string& key,
                          const std::string& secret) {
  return {{"komodo",
           {{"api_key", key},
            {"api_secret", secret},
            {"stacks", stacks},
            {"tags", nlohmann::json::array({KomodoTag(kKomodoTagID, kKomodoTagName)})}}}};
}

nlohmann::json KomodoWithoutFullStacks(nlohmann::json seed) {
  seed["komodo"]["list_full_stacks"] = false;
  return seed;
}

nlohmann::json KomodoStackSource(nlohmann::json stack, const std::string& provider, const std::string& repo) {
  for (auto* part : {&stack["list_item"]["info"], &stack["stack"]["config"]}) {
    (*part)["git_provider"] = provider;
    (*part)["repo"] = repo;
  }
  stack["list_item"]["info"]["repo_link"] = repo.empty() ? "" : "https://" + provider + "/" + repo;
  return stack;
}

nlohmann::json KomodoWebhookBase(nlohmann::json seed, const std::string& base) {
  seed["komodo"]["webhook_base_url"] = base;
  return seed;
}

namespace {

// The seed key of a kind's resources and their type in the listings.
std::pair<std::string, std::string> kindWords(const std::string& kind) {
  if (kind == "build") return {"builds", "Build"};
  if (kind == "repo") return {"repos", "Repo"};
  if (kind == "sync") return {"syncs", "ResourceSync"};
  if (kind == "procedure") return {"procedures", "Procedure"};
  if (kind == "action") return {"actions", "Action"};
  return {"stacks", "Stack"};
}

}  // namespace

std::string KomodoID(const std::string& kind, int n) {
  // Stacks keep the ids they always had; each other kind has its own digit.
  const char* digit = kind == "build" ? "7" : kind == "repo" ? "8" : kind == "sync" ? "9" : kind == "procedure" ? "a"
                      : kind == "action" ? "b" : "";
  char id[32];
  if (*digit) {
    std::snprintf(id, sizeof id, "66b2f0c4e2a1b3c4d%s%06x", digit, n);
  } else {
    std::snprintf(id, sizeof id, "66b2f0c4e2a1b3c4d5%06x", n);
  }
  return id;
}

nlohmann::json KomodoResource(const std::string& kind, const std::string& name, int n) {
  if (kind == "stack") return KomodoStack(name, n);
  const std::string id = KomodoID(kind, n);
  const std::string repo = "ops/" + name;
  const bool from_repo = kind == "build" || kind == "repo" || kind == "sync";
  nlohmann::json info = {{"state", "Ok"}, {"last_run_at", 0}};
  nlohmann::json config = {{"webhook_enabled", true}, {"webhook_secret", "whsec-" + name + "-do-not-show"}};
  if (from_repo) {
    info = {{"git_provider", "git.example.org"},
            {"repo", repo},
            {"branch", "main"},
            {"repo_link", "https://git.example.org/" + repo + "/src/branch/main"},
            {"state", "Ok"},
            {"latest_hash", "a1b2c3d"}};
    config.update({{"git_provider", "git.example.org"},
                   {"git_https", true},
                   {"git_account", "komodo-bot"},
                   {"repo", repo},
                   {"branch", "main"},
                   {"commit", ""}});
    if (kind != "repo") {
      info["linked_repo"] = "";
      config["linked_repo"] = "";
    }
    if (kind == "build") {
      info.update({{"last_built_at", 0}, {"version", {{"major", 0}, {"minor", 1}, {"patch", 0}}}, {"builder_id", ""},
                   {"files_on_host", false}, {"dockerfile_contents", false}});
      config.update({{"builder_id", ""}, {"version", {{"major", 0}, {"minor", 1}, {"patch", 0}}},
                     {"auto_increment_version", true}, {"image_name", name}, {"build_path", "."},
                     {"dockerfile_path", "Dockerfile"}, {"include_latest_tag", true}});
    } else if (kind == "repo") {
      info.update({{"server_id", "6650a1b2c3d4e5f6a7b8c901"}, {"server_name", "nas-01"}, {"builder_id", ""},
                   {"last_pulled_at", 0}, {"last_built_at", 0}});
      config.update({{"server_id", "6650a1b2c3d4e5f6a7b8c901"}, {"path", ""}, {"env_file_path", ".env"}});
    } else {
      info.update({{"last_sync_ts", 0}, {"files_on_host", false}, {"file_contents", false}, {"managed", false},
                   {"resource_path", nlohmann::json::array({"resources.toml"})}});
      config.update({{"resource_path", nlohmann::json::array({"resources.toml"})}, {"include_resources", true},
                     {"pending_alert", true}});
    }
  } else if (kind == "procedure") {
    info["stages"] = 1;
    config.update({{"stages", nlohmann::json::array()}, {"schedule_enabled", false}, {"failure_alert", true}});
  } else {
    config.update({{"run_at_startup", false}, {"schedule_enabled", false}, {"file_contents", ""}});
  }
  nlohmann::json list_item = {{"id", id},
                              {"type", kindWords(kind).second},
                              {"name", name},
                              {"template", false},
                              {"tags", nlohmann::json::array()},
                              {"info", info}};
  nlohmann::json record = {{"_id", {{"$oid", id}}},
                           {"name", name},
                           {"description", ""},
                           {"template", false},
                           {"tags", nlohmann::json::array()},
                           {"info", nlohmann::json::object()},
                           {"config", config},
                           {"base_permission", "None"},
                           {"updated_at", 1723100000000 + n}};
  return {{"list_item", list_item}, {kind, record}};
}

nlohmann::json KomodoSource(nlohmann::json resource, const std::string& kind, const std::string& provider,
                            const std::string& repo) {
  for (auto* part : {&resource["list_item"]["info"], &resource[kind]["config"]}) {
    (*part)["git_provider"] = provider;
    (*part)["repo"] = repo;
  }
  resource["list_item"]["info"]["repo_link"] = repo.empty() ? "" : "https://" + provider + "/" + repo;
  return resource;
}

nlohmann::json KomodoWith(nlohmann::json seed, const std::string& kind, const std::vector<nlohmann::json>& resources) {
  auto& list = seed["komodo"][kindWords(kind).first];
  if (!list.is_array()) list = nlohmann::json::array();
  for (const auto& r : resources) list.push_back(r);
  return seed;
}

nlohmann::json GitHook(const std::string& url, bool active) {
  return {{"config", {{"url", url}}}, {"active", active}};
}

nlohmann::json GitRepo(const std::string& owner, const std::string& name, const std::vector<std::string>& hook_urls,
                       const nlohmann::json& members) {
  nlohmann::json repo = {{"owner", owner}, {"name", name}, {"hooks", hook_urls}};
  repo.update(members);
  return repo;
}

nlohmann::json GitSeed(const std::string& dialect, const std::vector<GitUser>& users,
                       const std::vector<nlohmann::json>& repos, const nlohmann::json& options) {
  nlohmann::json part = {{"users", nlohmann::json::array()}, {"orgs", nlohmann::json::array()}, {"repos", repos}};
  std::map<std::string, std::vector<std::string>> members;  // organisation -> logins, in first-seen order below
  std::vector<std::string> order;
  for (const auto& u : users) {
    part["users"].push_back({{"login", u.login}, {"token", u.token}});
    for (const auto& org : u.orgs) {
      if (!members.contains(org)) order.push_back(org);
      members[org].push_back(u.login);
    }
  }
  for (const auto& org : order) part["orgs"].push_back({{"login", org}, {"members", members[org]}});
  part.update(options);
  return {{dialect, part}};
}

nlohmann::json GitFault(const std::string& op, const std::string& repo, const nlohmann::json& answer, int times) {
  nlohmann::json fault = {{"op", op}, {"answer", answer}, {"times", times}};
  if (!repo.empty()) fault["repo"] = repo;
  return fault;
}

}  // namespace ostrel::testing
