// The transport over TLS, through nginx in front of the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "pkg/http/transport.h"
#include "support/fake_forge.h"
#include "support/nginx.h"
#include "support/tls.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using testing::FakeForge;
using testing::Nginx;
using testing::TempDir;
using testing::TestCA;

class TransportTlsTest : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from here and keep the test body from running, so a body can
  // rely on `ca` holding a value.
  void SetUp() override {
    if (!testing::NginxPath() || testing::OpensslPath().empty()) {
      if (testing::MaySkipWithout("nginx")) GTEST_SKIP() << "nginx or openssl is not installed";
      FAIL() << "nginx or openssl is missing: run scripts/install-deps.sh";
    }
    ca.emplace(dir.path(), "ostrel test authority");
  }
  // The caller must keep the returned server for as long as it sends requests. It passes them on
  // to `fake`, so the fake's log shows what got through TLS.
  std::unique_ptr<Nginx> start(const testing::ServerCert& cert, bool http2 = true) {
    return std::make_unique<Nginx>(testing::NginxOptions{fake.port(), cert, http2});
  }
  // Trusts only what a test names: no system store, no process environment.
  Options trusting(std::string ca_file, std::string system_file = "") {
    // All four sources are set, with an empty string for "none". One left at nullopt would fall
    // back to the process's environment or to libcurl's built-in paths, and the result would
    // depend on the machine.
    Options o;
    o.ca_file = std::move(ca_file);
    o.ca_dir = "";
    o.system_ca_file = std::move(system_file);
    o.system_ca_dir = "";
    return o;
  }

  FakeForge fake;
  TempDir dir;
  // Optional because it can only be made in SetUp, once the tools are known to be there.
  std::optional<TestCA> ca;
};

Request get(std::string url) { return Request{"GET", std::move(url), {}, ""}; }

TEST_F(TransportTlsTest, Http2MultiplexesABatchOverOneConnection) {
  auto nginx = start(ca->Issue("server", {"127.0.0.1", "localhost"}));
  Transport transport(trusting(ca->CertFile()));
  // Sent alone first, so the batch finds an open connection already known to speak HTTP/2.
  auto r = transport.Send(Request{"POST", nginx->URL("/echo"), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(r->status, "200 OK");  // HTTP/2 has no reason phrase: the standard one
  std::vector<Request> batch(25, get(nginx->URL("/echo")));
  int ok = 0;
  // The condition adds 1 for a 200 and 0 for a failure or another status; `res` is tested first,
  // so a failure is never dereferenced.
  transport.SendAll(batch, 10, [&](std::size_t, SendResult res) { ok += res && res->status_code == 200; });
  EXPECT_EQ(ok, 25);
  EXPECT_LE(fake.GetCounters().max_in_flight, 10);
  auto log = nginx->Log(26);
  // The single request and the batch of 25.
  ASSERT_EQ(log.size(), 26u);
  for (const auto& e : log) EXPECT_EQ(e.protocol, "HTTP/2.0");
  auto c = testing::CountConnections(log);
  EXPECT_EQ(c.connections, 1);
  EXPECT_EQ(c.handshakes, 1);
}

TEST_F(TransportTlsTest, Http11OnlyOpensAtMostOneConnectionPerRequestInFlight) {
  auto nginx = start(ca->Issue("server", {"127.0.0.1"}), /*http2=*/false);
  // Makes the requests overlap, so the connection count is put under pressure.
  fake.SetLatency(std::chrono::milliseconds(20));
  Transport transport(trusting(ca->CertFile()));
  std::vector<Request> batch(40, get(nginx->URL("/echo")));
  int ok = 0;
  transport.SendAll(batch, 10, [&](std::size_t, SendResult res) { ok += res && res->status_code == 200; });
  EXPECT_EQ(ok, 40);
  auto log = nginx->Log(40);
  ASSERT_EQ(log.size(), 40u);
  for (const auto& e : log) EXPECT_EQ(e.protocol, "HTTP/1.1");
  // An upper bound and not an exact count, since a connection that falls idle may serve the next
  // request.
  EXPECT_LE(testing::CountConnections(log).connections, 10);
}

TEST_F(TransportTlsTest, CertificateFailuresNameTheHostAndSendNothing) {
  struct Case {
    std::string name;
    testing::ServerCert cert;
    std::string reason;
  };
  // A directory of its own keeps the second authority's files apart from those of `ca`.
  std::filesystem::create_directory(dir / "other");
  TestCA stranger(dir / "other", "a stranger");
  // Each row has one defect: the last two certificates come from the trusted authority, so only
  // the name or the date can be at fault.
  Case cases[] = {
      {"unknown authority", stranger.Issue("server", {"127.0.0.1"}), "it is signed by an unknown authority"},
      {"wrong host name", ca->Issue("wrong-name", {"git.example.org"}), "it was issued for another host name"},
      {"expired", ca->Issue("expired", {"127.0.0.1"}, /*expired=*/true), "it has expired"},
  };
  for (const auto& c : cases) {
    auto nginx = start(c.cert);
    Transport transport(trusting(ca->CertFile()));
    // Carries a credential, so the empty logs below also show that it did not leave the client
    // before the certificate was checked.
    auto r = transport.Send(Request{"POST", nginx->URL("/echo"), {{"Authorization", "token secret"}}, "{}"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, Stage::kSend) << c.name;
    // The whole text is compared, so a change to the wording in CertificateError must be made here
    // too.
    EXPECT_EQ(r.error().error.message(),
              "TLS certificate of 127.0.0.1 is not trusted: " + c.reason +
                  "\nFor a server whose certificate comes from a private authority, set SSL_CERT_FILE to that "
                  "authority's certificate file (PEM).")
        << c.name;
    EXPECT_TRUE(nginx->Log().empty()) << c.name;
  }
  EXPECT_TRUE(fake.Log().empty());
}

// Two servers with certificates from different authorities show which sources are in force: adding
// the private authority must not cost the system's.
TEST_F(TransportTlsTest, ThePrivateAuthorityAddsToTheSystemStore) {
  std::filesystem::create_directory(dir / "system");
  TestCA system(dir / "system", "a public authority");
  auto by_private = start(ca->Issue("private-server", {"127.0.0.1"}));
  auto by_system = start(system.Issue("public-server", {"127.0.0.1"}));
  struct Case {
    std::string name;
    Options options;
    bool private_ok, system_ok;
  } cases[] = {
      {"system store only", trusting("", system.CertFile()), false, true},
      {"SSL_CERT_FILE besides the system's bundle", trusting(ca->CertFile(), system.CertFile()), true, true},
      {"SSL_CERT_DIR besides the system's bundle", [&] {
         Options o = trusting("", system.CertFile());
         o.ca_dir = ca->HashedDir();
         return o;
       }(), true, true},
      {"SSL_CERT_FILE besides the system's directory", [&] {
         // The system bundle is left empty on purpose: LoadTrust leaves out the system directory
         // when the system bundle is a regular file.
         Options o = trusting(ca->CertFile(), "");
         o.system_ca_dir = system.HashedDir();
         return o;
       }(), true, true},
  };
  for (const auto& c : cases) {
    // A new transport for each row, so no connection accepted under an earlier row's trust is
    // reused.
    Transport transport(c.options);
    auto p = transport.Send(get(by_private->URL("/echo")));
    auto s = transport.Send(get(by_system->URL("/echo")));
    EXPECT_EQ(p.has_value(), c.private_ok) << c.name << (p ? "" : ": " + p.error().error.message());
    EXPECT_EQ(s.has_value(), c.system_ok) << c.name << (s ? "" : ": " + s.error().error.message());
  }
}

TEST_F(TransportTlsTest, AnUnusableAuthorityFileFailsHttpsRequestsOnly) {
  auto nginx = start(ca->Issue("server", {"127.0.0.1"}));
  // The constructor does not report the missing file; the error waits for the first request that
  // needs certificates.
  Transport transport(trusting(dir / "missing.pem"));
  auto r = transport.Send(get(nginx->URL("/echo")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::kSend);
  // The message names the environment variable even though the path came in through Options.
  EXPECT_EQ(r.error().error.message(), "SSL_CERT_FILE names \"" + dir / "missing.pem" + "\", which does not exist");
  EXPECT_TRUE(nginx->Log().empty());
  // Plain HTTP needs no certificates, so the same transport still serves it.
  EXPECT_TRUE(transport.Send(get(fake.URL("/echo"))));
}

}  // namespace
}  // namespace ostrel::http
