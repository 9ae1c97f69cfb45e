#include "pkg/http/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace ostrel::http {

namespace {

// Absolute paths only: given a bare name, the loader searches for the file, on macOS in the working folder too,
// where anyone could have put a library of that name. The build passes where it found libcurl; the system's own
// place comes second.
#ifndef OSTREL_CURL_LIBRARY
#ifdef __APPLE__
#define OSTREL_CURL_LIBRARY "/usr/lib/libcurl.4.dylib"
#else
#define OSTREL_CURL_LIBRARY "/usr/lib/libcurl.so.4"
#endif
#endif
#ifndef OSTREL_CURL_SYSTEM_LIBRARY
#define OSTREL_CURL_SYSTEM_LIBRARY OSTREL_CURL_LIBRARY
#endif
constexpr const char* kLibraries[] = {OSTREL_CURL_LIBRARY, OSTREL_CURL_SYSTEM_LIBRARY};

CurlApi api;
std::string load_error;

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

void load() {
  void* handle = nullptr;
  const char* library = kLibraries[0];
  for (const char* path : kLibraries) {
    if (path[0] != '/') continue;
    library = path;
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* why = dlerror();
    if (load_error.empty()) load_error = std::string(path) + " could not be loaded: " + (why ? why : "unknown error");
  }
  if (handle == nullptr) {
    if (load_error.empty()) load_error = "libcurl could not be loaded: no absolute path to it is known";
    return;
  }
  load_error.clear();
  bool ok = bind(handle, "curl_global_init", api.global_init) && bind(handle, "curl_free", api.free) &&
            bind(handle, "curl_easy_init", api.easy_init) && bind(handle, "curl_easy_cleanup", api.easy_cleanup) &&
            bind(handle, "curl_easy_reset", api.easy_reset) &&
            bind(handle, "curl_easy_setopt", api.easy_setopt) &&
            bind(handle, "curl_easy_getinfo", api.easy_getinfo) &&
            bind(handle, "curl_easy_strerror", api.easy_strerror) &&
            bind(handle, "curl_multi_init", api.multi_init) &&
            bind(handle, "curl_multi_cleanup", api.multi_cleanup) &&
            bind(handle, "curl_multi_setopt", api.multi_setopt) &&
            bind(handle, "curl_multi_add_handle", api.multi_add_handle) &&
            bind(handle, "curl_multi_remove_handle", api.multi_remove_handle) &&
            bind(handle, "curl_multi_socket_action", api.multi_socket_action) &&
            bind(handle, "curl_multi_info_read", api.multi_info_read) &&
            bind(handle, "curl_multi_strerror", api.multi_strerror) &&
            bind(handle, "curl_slist_append", api.slist_append) &&
            bind(handle, "curl_slist_free_all", api.slist_free_all) && bind(handle, "curl_url", api.url) &&
            bind(handle, "curl_url_cleanup", api.url_cleanup) && bind(handle, "curl_url_get", api.url_get) &&
            bind(handle, "curl_url_set", api.url_set) && bind(handle, "curl_url_strerror", api.url_strerror) &&
            bind(handle, "curl_version", api.version);
  if (!ok) {
    load_error = std::string(library) + " is too old: it lacks functions this program needs (7.85 or newer)";
    return;
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    load_error = std::string("libcurl could not be initialised: ") + api.easy_strerror(rc);
  }
}

}  // namespace

const CurlApi* LoadCurl(std::string* why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!load_error.empty()) {
    if (why != nullptr) *why = load_error;
    return nullptr;
  }
  return &api;
}

const CurlApi& curlApi() { return api; }

std::string CurlVersion() {
  std::string why;
  if (LoadCurl(&why) == nullptr) return "libcurl not available: " + why;
  const char* text = api.version();
  return text != nullptr ? text : "libcurl (no version given)";
}

}  // namespace ostrel::http
