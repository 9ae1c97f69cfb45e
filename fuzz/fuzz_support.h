// Shared pieces of the fuzz targets: the input as text, a scratch home folder, and an App that can reach neither
// the network nor the system keyring.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/app.h"
#include "support/memory_keyring.h"

namespace ostrel::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A folder that exists for the whole fuzzing process and is emptied before each input, so no input sees what an
/// earlier one left.
class ScratchHome {
 public:
  ScratchHome() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = pattern;
  }
  ~ScratchHome() {
    Clear();
    rmdir(path_.c_str());
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  /// Removes everything inside the folder, not the folder itself.
  void Clear() {
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW* f) {
      if (f->level > 0) remove(p);
      return 0;
    }, 16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string path_;
};

/// Keeps whatever a target runs off the network and the session's keyring, also should a run function ever reach
/// the transport: every proxy variable names a closed loopback port, and there is no session bus.
inline void IsolateProcess() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  for (const char* name : {"no_proxy", "NO_PROXY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "SSL_CERT_FILE",
                           "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

/// An App whose environment holds only HOME (no PATH, so no program can be found to run; no OSTREL_ settings),
/// with an in-memory keyring and a fixed clock.
inline std::unique_ptr<cmd::App> NewApp(const ScratchHome& home) {
  auto app = std::make_unique<cmd::App>();
  app->env.Set("HOME", home.path());
  app->keyring = std::make_unique<secret::MemoryKeyring>();
  app->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)); };
  app->http_options.timeout = std::chrono::milliseconds(100);
  return app;
}

/// Writes `text` to `path` whole; aborts when it cannot, since the target would test nothing.
inline void WriteWhole(const std::string& path, std::string_view text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
}

}  // namespace ostrel::fuzz
