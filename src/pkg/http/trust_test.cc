#include "pkg/http/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(LoadTrustTest, AddsThePrivateAuthorityToTheSystemStore) {
  TempDir dir;
  WriteFile(dir / "system.pem", std::string("system\n") + kPem);
  WriteFile(dir / "private.pem", kPem);
  WriteFile(dir / "no-newline.pem", "system-without-newline");
  mkdir((dir / "hashed").c_str(), 0700);
  mkdir((dir / "more").c_str(), 0700);
  const std::string made = "a file made for the run";
  struct Case {
    std::string name;
    TrustSources sources;
    std::string file, content, dirs;  // content: of a made file
  } cases[] = {
      {"nothing set: the system's bundle", {"", "", dir / "system.pem", "/etc/ssl/certs"}, dir / "system.pem", "",
       ""},
      {"nothing set, the system's bundle missing: its directory", {"", "", dir / "gone.pem", "/etc/ssl/certs"},
       dir / "gone.pem", "", "/etc/ssl/certs"},
      {"file: system bundle first", {dir / "private.pem", "", dir / "system.pem", "/etc/ssl/certs"}, made,
       std::string("system\n") + kPem + kPem, ""},
      {"file: a bundle without a final newline", {dir / "private.pem", "", dir / "no-newline.pem", ""}, made,
       std::string("system-without-newline\n") + kPem, ""},
      {"file: no system bundle known", {dir / "private.pem", "", "", ""}, made, kPem, ""},
      {"file: the system bundle missing", {dir / "private.pem", "", dir / "gone.pem", "/etc/ssl/certs"}, made, kPem,
       "/etc/ssl/certs"},
      {"dir: besides the system's bundle", {"", dir / "hashed", dir / "system.pem", "/etc/ssl/certs"},
       dir / "system.pem", "", dir / "hashed"},
      {"dir: searched before the system's", {"", dir / "hashed", "", "/etc/ssl/certs"}, "", "",
       dir / "hashed" + ":/etc/ssl/certs"},
      {"dir: a list, empty entries skipped", {"", dir / "hashed" + "::" + dir / "more" + ":", "", ""}, "", "",
       dir / "hashed" + ":" + dir / "more"},
  };
  for (const auto& c : cases) {
    std::string file;
    {
      auto t = LoadTrust(c.sources);
      ASSERT_TRUE(t) << c.name << ": " << t.error().message();
      EXPECT_EQ(t->dirs, c.dirs) << c.name;
      if (c.file != made) {
        EXPECT_EQ(t->file, c.file) << c.name;
        EXPECT_EQ(t->bundle, "") << c.name;
        continue;
      }
#ifdef __linux__
      // Moved as it is into the transport: the file stays open with it.
      Trust moved = std::move(*t);
      file = moved.file;
      EXPECT_EQ(moved.bundle, "") << c.name;
      EXPECT_EQ(testing::ReadFile(file).value_or("(unreadable)"), c.content) << c.name;
#else
      EXPECT_EQ(t->bundle, c.content) << c.name;
#endif
    }
    // Gone with the store that made it.
    if (!file.empty()) {
      EXPECT_FALSE(testing::ReadFile(file)) << c.name;
    }
  }
}

TEST(LoadTrustTest, AnUnusableFileOrDirectoryIsAnErrorNamingItsVariable) {
  TempDir dir;
  WriteFile(dir / "empty.pem", "");
  WriteFile(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  struct Case {
    TrustSources sources;
    std::string want;
  } cases[] = {
      {{dir / "gone.pem", "", "", ""}, "SSL_CERT_FILE names \"" + dir / "gone.pem" + "\", which does not exist"},
      {{dir / "empty.pem", "", "", ""}, "SSL_CERT_FILE names \"" + dir / "empty.pem" + "\", which holds no PEM certificate"},
      {{dir / "key.pem", "", "", ""}, "SSL_CERT_FILE names \"" + dir / "key.pem" + "\", which holds no PEM certificate"},
      {{dir.path(), "", "", ""}, "SSL_CERT_FILE names \"" + dir.path() + "\", which cannot be read: "},
      {{"", dir / "gone", "", ""}, "SSL_CERT_DIR names \"" + dir / "gone" + "\", which cannot be used: "},
      {{"", dir / "empty.pem", "", ""}, "SSL_CERT_DIR names \"" + dir / "empty.pem" + "\", which is not a directory"},
  };
  for (const auto& c : cases) {
    auto t = LoadTrust(c.sources);
    ASSERT_FALSE(t) << c.want;
    EXPECT_THAT(t.error().message(), ::testing::StartsWith(c.want));
  }
}

TEST(CertificateErrorTest, NamesTheHostAndTheReasonAndPointsToSslCertFile) {
  const std::string hint =
      "\nFor a server whose certificate comes from a private authority, set SSL_CERT_FILE to that authority's "
      "certificate file (PEM).";
  struct Case {
    long verify;
    std::string detail, want;
  } cases[] = {
      {20, "SSL certificate problem: unable to get local issuer certificate", "it is signed by an unknown authority"},
      {19, "SSL certificate problem: self-signed certificate in certificate chain",
       "it is signed by an unknown authority"},
      {18, "SSL certificate problem: self-signed certificate", "it is signed by an unknown authority"},
      {10, "SSL certificate problem: certificate has expired", "it has expired"},
      {9, "SSL certificate problem: certificate is not yet valid", "it is not valid yet"},
      {62, "SSL certificate problem: hostname mismatch", "it was issued for another host name"},
      {0, "SSL: no alternative certificate subject name matches target host name 'git.example.org'",
       "it was issued for another host name"},
      {23, "SSL certificate problem: certificate revoked", "certificate revoked"},
      {0, "", "verification failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CertificateError("git.example.org", c.verify, c.detail).message(),
              "TLS certificate of git.example.org is not trusted: " + c.want + hint)
        << c.detail;
  }
}

}  // namespace
}  // namespace ostrel::http
