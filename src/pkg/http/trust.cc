/*
 * Turns the configured certificate sources into what libcurl accepts, one bundle and a
 * ':'-separated list of directories, and words the error for a certificate that fails
 * verification. LoadTrust joins the private authority's file with the system's bundle and tries to
 * place the result in a sealed memory file; where that fails, the text stays in `bundle`. Trust
 * owns the descriptor behind that file, so it must outlive every use of the path. Problems with
 * the private sources are errors, while an unreadable system bundle is passed over.
 */
#include "pkg/http/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"

namespace ostrel::http {

namespace {

constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

// Verification codes shared by OpenSSL and LibreSSL (X509_V_ERR_*).
constexpr long kUnableToGetIssuerCert = 2;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kDepthZeroSelfSigned = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetIssuerLocally = 20;
constexpr long kUnableToVerifyLeaf = 21;
constexpr long kCertUntrusted = 27;
constexpr long kHostnameMismatch = 62;
constexpr long kIPAddressMismatch = 64;

std::string quoted(std::string_view s) { return std::string("\"").append(s).append("\""); }

Status checkDirectory(std::string_view dir) {
  struct stat st{};
  // Copied because stat needs a terminating null, which a slice of the ':'-separated list does not
  // have.
  std::string path(dir);
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("SSL_CERT_DIR names " + quoted(dir) + ", which cannot be used: " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("SSL_CERT_DIR names " + quoted(dir) + ", which is not a directory");
  return {};
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A sealed file in memory holding `content`, by a path libcurl can open: -1 where the system has none.
int memoryFile(std::string_view content, std::string* path) {
#ifdef __linux__
  // Without MFD_ALLOW_SEALING the seals below would be refused. MFD_CLOEXEC keeps the descriptor
  // out of programs this process executes.
  int fd = memfd_create("ostrel-ca-bundle", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // A write may take only part of the data or be interrupted by a signal. Any other failure leaves
  // `done` short, which the check below catches.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // This path works only while the descriptor is open, so the caller has to keep it.
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  // Sealed, so nothing changes what is trusted after it was checked; and only where /proc lets it be opened.
  if (done != content.size() || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::access(p.c_str(), R_OK) != 0) {
    ::close(fd);
    return -1;
  }
  *path = std::move(p);
  return fd;
#else
  (void)content;
  (void)path;
  return -1;
#endif
}

}  // namespace

Trust::Trust(Trust&& other) noexcept
    : bundle(std::move(other.bundle)), file(std::move(other.file)), dirs(std::move(other.dirs)),
      fd_(std::exchange(other.fd_, -1)) {}

Trust& Trust::operator=(Trust&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    bundle = std::move(other.bundle);
    file = std::move(other.file);
    dirs = std::move(other.dirs);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Trust::~Trust() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Trust> LoadTrust(const TrustSources& sources) {
  Trust trust;
  if (!sources.ca_file.empty()) {
    auto text = ReadFileIfExists(sources.ca_file);
    if (!text) {
      return Wrap("SSL_CERT_FILE names " + quoted(sources.ca_file) + ", which cannot be read: ", text.error());
    }
    if (!*text) return Fail("SSL_CERT_FILE names " + quoted(sources.ca_file) + ", which does not exist");
    // Looks only for the opening marker; whether the certificate itself parses is left to the TLS
    // library.
    if (!contains(**text, kPemCertificate)) {
      return Fail("SSL_CERT_FILE names " + quoted(sources.ca_file) + ", which holds no PEM certificate");
    }
    // The system's authorities stay trusted: libcurl takes one bundle, so both go into it.
    if (!sources.system_file.empty()) {
      if (auto system = ReadFileIfExists(sources.system_file); system && *system) trust.bundle = std::move(**system);
    }
    // Without a line break the system's last END line and the private file's first BEGIN line
    // would run together, and neither would be read as a marker.
    if (!trust.bundle.empty() && trust.bundle.back() != '\n') trust.bundle += '\n';
    trust.bundle += **text;
    trust.fd_ = memoryFile(trust.bundle, &trust.file);
    // Leaves one form in use: the path in `file` when the memory file worked, else the text in
    // `bundle` with `file` empty.
    if (trust.fd_ >= 0) trust.bundle.clear();
  } else {
    // With no private file there is nothing to join, so the system's path is handed on unread and
    // no descriptor is held.
    trust.file = sources.system_file;
  }
  if (!sources.ca_dir.empty()) {
    std::string_view rest = sources.ca_dir;
    // Empty entries are skipped, so ":/a::/b" gives "/a:/b". One unusable directory fails the
    // whole load.
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      if (auto s = checkDirectory(dir); !s) return std::unexpected(std::move(s.error()));
      if (!trust.dirs.empty()) trust.dirs += ':';
      trust.dirs += dir;
    }
  }
  // The TLS library searches every directory of the list, the system's last.
  struct stat st{};
  // The system's directory is added only when its bundle is not a regular file. With "/a" already
  // listed and "/sys" as that directory, the list becomes "/a:/sys".
  bool system_bundle = !sources.system_file.empty() && ::stat(sources.system_file.c_str(), &st) == 0 &&
                       S_ISREG(st.st_mode);
  if (!sources.system_dir.empty() && !system_bundle) {
    trust.dirs += (trust.dirs.empty() ? "" : ":") + sources.system_dir;
  }
  return trust;
}

// Known codes decide the reason alone; `detail` is consulted only for the others.
Error CertificateError(std::string_view host, long verify_result, std::string_view detail) {
  std::string reason;
  switch (verify_result) {
    case kUnableToGetIssuerCert:
    case kDepthZeroSelfSigned:
    case kSelfSignedInChain:
    case kUnableToGetIssuerLocally:
    case kUnableToVerifyLeaf:
    case kCertUntrusted:
      reason = "it is signed by an unknown authority";
      break;
    case kCertHasExpired:
      reason = "it has expired";
      break;
    case kCertNotYetValid:
      reason = "it is not valid yet";
      break;
    case kHostnameMismatch:
    case kIPAddressMismatch:
      reason = "it was issued for another host name";
      break;
    default:
      // libcurl checks the host name itself and then leaves the library's code at "ok".
      if (contains(detail, "host name") || contains(detail, "hostname")) {
        reason = "it was issued for another host name";
      } else {
        std::string_view d = detail;
        // The prefix is 25 characters long and would repeat what the message already says: "SSL
        // certificate problem: bad key" leaves "bad key".
        if (d.starts_with("SSL certificate problem: ")) d.remove_prefix(25);
        reason = d.empty() ? "verification failed" : std::string(d);
      }
  }
  return Error("TLS certificate of " + std::string(host) + " is not trusted: " + reason +
               "\nFor a server whose certificate comes from a private authority, set SSL_CERT_FILE to that "
               "authority's certificate file (PEM).");
}

}  // namespace ostrel::http
