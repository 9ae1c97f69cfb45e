// The commands over HTTPS through nginx in front of the fake server: HTTP/2 and HTTP/1.1, certificate failures,
// a private authority from SSL_CERT_FILE or SSL_CERT_DIR, and tinyproxy as the only way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/tcp_tap.h"
#include "support/tinyproxy.h"
#include "support/tls.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr int kRepos = 25;
constexpr int kStacks = 12;
constexpr const char* kStale = "https://old-ci.example.com/hook";
const std::string kHint =
    "For a server whose certificate comes from a private authority, set SSL_CERT_FILE to that authority's "
    "certificate file (PEM).\n";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

json gitSeed(const std::string& dialect, const std::string& link_base) {
  std::vector<json> repos;
  for (int i = 0; i < kRepos; ++i) {
    repos.push_back(GitRepo("alice", "repo-" + std::to_string(i),
                            {kStale, "https://komodo.example.com/listener/" + std::to_string(i)}));
  }
  json seed = GitSeed(dialect, {{"alice", "t-" + dialect + "-alice", {}}}, repos);
  // Next-page links must point at nginx, not at the fake behind it.
  if (!link_base.empty()) seed[dialect]["link_base"] = link_base;
  return seed;
}

json seedFor(const std::string& link_base) {
  std::vector<json> stacks;
  for (int i = 0; i < kStacks; ++i) stacks.push_back(KomodoStack("stack-" + std::to_string(i), i + 1));
  // Without the full listing every stack's details are a request of their own: a fan-out.
  json seed = KomodoWithoutFullStacks(KomodoSeed(stacks, "e2e-key", "e2e-secret"));
  seed.update(gitSeed("gitea", link_base));
  seed.update(gitSeed("github", link_base));
  return seed;
}

// The fake behind nginx, a settings file pointing at nginx, credentials in the environment.
class HttpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [tool, found] : {std::pair<std::string, bool>{"nginx", NginxPath().has_value()},
                                      {"openssl", !OpensslPath().empty()},
                                      {"tinyproxy", TinyproxyPath().has_value()}}) {
      if (found) continue;
      if (MaySkipWithout(tool)) GTEST_SKIP() << tool << " is not installed";
      FAIL() << tool << " is missing: run scripts/install-deps.sh";
    }
    std::filesystem::create_directory(dir / "ca");
    ca.emplace(dir / "ca", "ostrel e2e authority");
    good = ca->Issue("server", {"127.0.0.1", "localhost"});
  }

  void serve(const ServerCert& cert, bool http2 = true) {
    fake = std::make_unique<FakeForge>(seedFor(""));
    nginx = std::make_unique<Nginx>(NginxOptions{fake->port(), cert, http2});
    fake->Seed(seedFor(nginx->URL()));
    WriteFile(home / ".ostrel.yaml", "komodo_url: " + nginx->URL("/") +
                                         "\ndefault_git_account: gitea\ngit_accounts:\n"
                                         "    gitea:\n        type: gitea\n        url: " + nginx->URL() +
                                         "\n    github:\n        type: github\n        url: " + nginx->URL() + "\n");
  }
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return RunOstrel(args, home.path(), e);
  }

  TempDir dir;
  TempDir home;
  std::optional<TestCA> ca;
  ServerCert good;
  std::unique_ptr<FakeForge> fake;
  std::unique_ptr<Nginx> nginx;
  std::map<std::string, std::string> env = {{"OSTREL_KOMODO_KEY", "e2e-key"},
                                            {"OSTREL_KOMODO_SECRET", "e2e-secret"},
                                            {"OSTREL_GIT_GITEA_TOKEN", "t-gitea-alice"},
                                            {"OSTREL_GIT_GITHUB_TOKEN", "t-github-alice"},
                                            {"DBUS_SESSION_BUS_ADDRESS", kUnset}};
};

// One command through nginx: what it must print, checked by `done`.
struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  std::string must_print;
  std::size_t times;
  int refused = 0;  // requests the server answers with 400 on purpose
};

const CommandCase kCommands[] = {
    {"kmd list", {"kmd", "list", "--no-header"}, " nas-01 ", kStacks, 1},  // the full listing
    {"git list repos, Gitea", {"git", "list", "repos", "-A", "gitea", "--no-header"}, " (active), ", kRepos},
    {"git list repos, GitHub", {"git", "list", "repos", "-A", "github", "--no-header"}, " (active), ", kRepos},
    {"git webhook prune, Gitea", {"git", "webhook", "prune", "--url", "old-ci.example.com", "--yes", "-A", "gitea"},
     "✅ Deleted: ", kRepos},
    {"git webhook prune, GitHub",
     {"git", "webhook", "prune", "--url", "old-ci.example.com", "--yes", "-A", "github"}, "✅ Deleted: ", kRepos},
};

class ProtocolTest : public HttpsE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtocolTest, CommandsWorkOverHttpsWithTheProtocolTheServerOffers) {
  const bool http2 = GetParam();
  serve(good, http2);
  for (const auto& c : kCommands) {
    nginx->ClearLog();
    fake->Reset();
    auto r = run(c.args, {{"SSL_CERT_FILE", ca->CertFile()}});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(count(r.out, c.must_print), c.times) << c.name << ":\n" << r.out;
    const auto requests = static_cast<std::size_t>(fake->GetCounters().requests);
    auto log = nginx->Log(requests);
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.size(), requests) << c.name;
    int refused = 0;
    for (const auto& e : log) {
      EXPECT_EQ(e.protocol, http2 ? "HTTP/2.0" : "HTTP/1.1") << c.name << " " << e.uri;
      refused += e.status == 400;
      EXPECT_TRUE(e.status / 100 == 2 || e.status == 400) << c.name << " " << e.uri << " " << e.status;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
    auto conns = CountConnections(log);
    if (http2) {
      EXPECT_EQ(conns.connections, 1) << c.name;  // every fan-out multiplexed over one connection
    } else {
      EXPECT_LE(conns.connections, 10) << c.name;
    }
    EXPECT_EQ(conns.handshakes + conns.resumed, conns.connections) << c.name;
    EXPECT_LE(fake->GetCounters().max_in_flight, 10) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Https, ProtocolTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Http2" : "Http11Only"; });

TEST_F(HttpsE2E, CertificateFailuresNameTheHostAndTheReasonAndSendNothing) {
  std::filesystem::create_directory(dir / "stranger");
  TestCA stranger(dir / "stranger", "a stranger");
  struct Case {
    std::string name;
    ServerCert cert;
    std::optional<std::string> ca_file;  // SSL_CERT_FILE
    std::string reason;
  } cases[] = {
      {"our authority, not configured", good, std::nullopt, "it is signed by an unknown authority"},
      {"a stranger's authority", stranger.Issue("server", {"127.0.0.1"}), ca->CertFile(),
       "it is signed by an unknown authority"},
      {"wrong host name", ca->Issue("wrong-name", {"git.example.org"}), ca->CertFile(),
       "it was issued for another host name"},
      {"expired", ca->Issue("expired", {"127.0.0.1"}, /*expired=*/true), ca->CertFile(), "it has expired"},
  };
  for (const auto& c : cases) {
    serve(c.cert);
    std::map<std::string, std::string> extra;
    if (c.ca_file) extra["SSL_CERT_FILE"] = *c.ca_file;
    const std::string cause = "TLS certificate of 127.0.0.1 is not trusted: " + c.reason + "\n" + kHint;
    auto r = run({"kmd", "list"}, extra);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "Error: failed to retrieve stacks from Komodo: failed to send api request: " + cause) << c.name;

    r = run({"git", "webhook", "list", "alice/repo-0"}, extra);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "Error: failed to retrieve webhooks for alice/repo-0 (gitea): failed to retrieve webhooks: " + cause)
        << c.name;

    // The listing warns about an account it cannot reach and goes on with the others.
    r = run({"git", "list", "repos"}, extra);
    EXPECT_EQ(r.err, "⚠️  Warning retrieving account 'gitea': failed to send request: " + cause) << c.name;

    EXPECT_TRUE(nginx->Log().empty()) << c.name;  // no request, so no body or credential, went out
    EXPECT_TRUE(fake->Log().empty()) << c.name;
  }
}

TEST_F(HttpsE2E, APrivateAuthorityComesFromSslCertFileOrSslCertDir) {
  serve(good);
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    int exit_code;
    std::string err;
  } cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca->CertFile()}}, 0, ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", ca->HashedDir()}}, 0, ""},
      {"SSL_CERT_DIR among others", {{"SSL_CERT_DIR", dir.path() + ":" + ca->HashedDir()}}, 0, ""},
      {"SSL_CERT_FILE that is not there", {{"SSL_CERT_FILE", dir / "missing.pem"}}, 1,
       "Error: failed to retrieve stacks from Komodo: failed to send api request: SSL_CERT_FILE names \"" +
           dir / "missing.pem" + "\", which does not exist\n"},
      {"SSL_CERT_DIR that is not there", {{"SSL_CERT_DIR", dir / "missing"}}, 1,
       "Error: failed to retrieve stacks from Komodo: failed to send api request: SSL_CERT_DIR names \"" +
           dir / "missing" + "\", which cannot be used: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"kmd", "list", "--no-header"}, c.extra);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.exit_code == 0) {
      EXPECT_EQ(count(r.out, " nas-01 "), static_cast<std::size_t>(kStacks)) << c.name;
    }
  }
}

TEST_F(HttpsE2E, HttpsProxyCarriesTheRequestsAndNoProxyBypassesIt) {
  serve(good);
  Tinyproxy proxy;
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(nginx->port()) + " HTTP/1.1";
  std::map<std::string, std::string> extra = {{"SSL_CERT_FILE", ca->CertFile()}, {"HTTPS_PROXY", proxy.URL()}};

  auto r = run({"git", "list", "repos", "--no-header"}, extra);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, " (active), "), static_cast<std::size_t>(kRepos));
  EXPECT_EQ(count(proxy.Log(), tunnel), 1u) << proxy.Log();  // HTTP/2: one tunnel for the whole run
  const auto requests = static_cast<std::size_t>(fake->GetCounters().requests);
  EXPECT_EQ(nginx->Log(requests).size(), requests);

  extra["NO_PROXY"] = "127.0.0.1";
  r = run({"kmd", "list", "--no-header"}, extra);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, " nas-01 "), static_cast<std::size_t>(kStacks));
  EXPECT_EQ(count(proxy.Log(), tunnel), 1u) << "NO_PROXY still went through the proxy";
}

TEST_F(HttpsE2E, CredentialsNeverReachTheProxyInClear) {
  serve(good);
  Tinyproxy proxy;
  TcpTap tap(proxy.port());  // between ostrel and the proxy: what the proxy is sent
  std::map<std::string, std::string> extra = {{"SSL_CERT_FILE", ca->CertFile()},
                                              {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(tap.port())}};
  for (const auto& args : {std::vector<std::string>{"git", "list", "repos"}, {"kmd", "list"},
                           {"git", "list", "repos", "-A", "github"}}) {
    auto r = run(args, extra);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto sent = tap.ClientBytes();
  ASSERT_FALSE(sent.empty());
  for (const auto& bytes : sent) {
    auto head_end = bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << bytes;
    std::string head = bytes.substr(0, head_end);
    EXPECT_THAT(head, ::testing::StartsWith("CONNECT 127.0.0.1:" + std::to_string(nginx->port()) + " HTTP/1.1\r\n"));
    for (const char* secret : {"t-gitea-alice", "t-github-alice", "e2e-key", "e2e-secret"}) {
      EXPECT_THAT(bytes, Not(HasSubstr(secret)));
    }
    for (const char* header : {"Authorization", "X-Api-Key", "X-Api-Secret", "Content-Type"}) {
      EXPECT_THAT(head, Not(HasSubstr(header)));
    }
    // After the CONNECT head only TLS records: a handshake first.
    ASSERT_GT(bytes.size(), head_end + 4);
    EXPECT_EQ(bytes[head_end + 4], '\x16');
  }
}

}  // namespace
}  // namespace ostrel::testing
