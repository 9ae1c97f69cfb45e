// Certificate authorities and server certificates made at test time with the openssl tool.
#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

/// The openssl program, empty when there is none.
std::string OpensslPath();

/// A server certificate and its key, PEM files.
struct ServerCert {
  std::string cert;
  std::string key;
};

/// An authority with its own folder (a new key, valid for two days); failures of openssl throw.
class TestCA {
 public:
  /// `dir` must exist and stay while the authority is used; `name` goes into its subject.
  TestCA(std::string dir, const std::string& name);

  /// The authority's certificate (PEM), as SSL_CERT_FILE takes it.
  const std::string& CertFile() const { return cert_; }
  /// A server certificate for `names` ("127.0.0.1" becomes an IP address entry, others DNS names); `expired`:
  /// valid only in January 2020.
  ServerCert Issue(const std::string& file_name, const std::vector<std::string>& names, bool expired = false) const;
  /// A folder with the authority's certificate under its subject hash, as SSL_CERT_DIR takes it.
  std::string HashedDir() const;

 private:
  std::string dir_;
  std::string config_;
  std::string cert_;
  std::string key_;
};

}  // namespace ostrel::testing
