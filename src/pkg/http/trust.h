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

/// The trust store as libcurl takes it.
struct Trust {
  std::string bundle;  // the system's bundle followed by ca_file, in memory; empty without ca_file
  std::string file;    // without ca_file: the system's bundle; empty: none
  std::string dirs;    // ca_dir followed by the system's directory; empty: none
};

/// Reads the private authority into the store. A named file or directory that cannot be used is an error that
/// names its variable, so a typo never leaves the user wondering why the authority is not trusted.
Result<Trust> LoadTrust(const TrustSources& sources);

/// Certificate-verification failures: the host and the reason on the first line, and on the second where to
/// configure a private authority. `verify_result` is the TLS library's verification code (X509_V_ERR_* numbers),
/// `detail` libcurl's own message.
Error CertificateError(std::string_view host, long verify_result, std::string_view detail);

}  // namespace ostrel::http
