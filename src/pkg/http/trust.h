// What server certificates are verified against, and what a failed verification tells the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::http {

/// Where trusted authorities come from: the system's store and a private authority added to it.
struct TrustSources {
  std::string ca_file;      // a PEM bundle added to the system's store (SSL_CERT_FILE); empty: none
  std::string ca_dir;       // hashed directories, ':'-separated, searched before the system's (SSL_CERT_DIR)
  std::string system_file;  // the system's bundle; empty: none known
  std::string system_dir;   // the system's hashed directory; empty: none known
};

/// The trust store as libcurl takes it. libcurl parses a bundle file once per run and keeps it for every later
/// connection only when it is a file and no directory is named; a bundle in memory it copies for every request
/// and parses for every connection.
struct Trust {
  std::string bundle;  // the system's bundle followed by ca_file, in memory, where no file could be made for it
  std::string file;    // the system's bundle, or with ca_file a sealed in-memory file of both made for this run
  std::string dirs;    // ca_dir followed by the system's directory; empty: none

  Trust() = default;
  Trust(Trust&& other) noexcept;
  Trust& operator=(Trust&& other) noexcept;
  ~Trust();

 private:
  friend Result<Trust> LoadTrust(const TrustSources& sources);
  int fd_ = -1;  // the made file's
};

/// Reads the private authority into the store. A named file or directory that cannot be used is an error that
/// names its variable, so a typo never leaves the user wondering why the authority is not trusted. The system's
/// directory is used only where no system bundle is known: any directory makes libcurl parse the bundle again for
/// each connection, and systems that ship both make them from the same list.
Result<Trust> LoadTrust(const TrustSources& sources);

/// Certificate-verification failures: the host and the reason on the first line, and on the second where to
/// configure a private authority. `verify_result` is the TLS library's verification code (X509_V_ERR_* numbers),
/// `detail` libcurl's own message.
Error CertificateError(std::string_view host, long verify_result, std::string_view detail);

}  // namespace ostrel::http
