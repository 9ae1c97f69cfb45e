// The Secret Service back-end. libsecret is opened with dlopen when a secret is first touched, so runs that touch
// no secret never load it (nor GLib), and the program still starts on machines without it.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <libsecret/secret.h>

#include "pkg/secret/keyring.h"
#include "pkg/secret/secret.h"

namespace ostrel::secret {

namespace {

// Absolute paths only, so no loader search can substitute another file of that name: where the build found
// libsecret, then the system's own place.
#ifndef OSTREL_LIBSECRET_LIBRARY
#define OSTREL_LIBSECRET_LIBRARY "/usr/lib/libsecret-1.so.0"
#endif
#ifndef OSTREL_LIBSECRET_SYSTEM_LIBRARY
#define OSTREL_LIBSECRET_SYSTEM_LIBRARY OSTREL_LIBSECRET_LIBRARY
#endif
constexpr const char* kLibraries[] = {OSTREL_LIBSECRET_LIBRARY, OSTREL_LIBSECRET_SYSTEM_LIBRARY};

// Items carry the attributes service and username besides the schema name; lookups and deletions ignore the
// schema name, so items that secret-tool wrote under the same attributes are found too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct Libsecret {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&secret_service_search_sync) search = nullptr;
  decltype(&secret_item_get_secret) item_secret = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&secret_item_delete_sync) item_delete = nullptr;
  decltype(&g_hash_table_new) hash_new = nullptr;
  decltype(&g_hash_table_insert) hash_insert = nullptr;
  decltype(&g_hash_table_unref) hash_unref = nullptr;
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_list_free_full) list_free_full = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  std::string load_error;
};

const Libsecret& library() {
  static Libsecret lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = nullptr;
    const char* library = kLibraries[0];
    for (const char* path : kLibraries) {
      if (path[0] != '/') continue;
      library = path;
      handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
    }
    if (handle == nullptr) {
      lib.load_error = std::string(kLibraries[0]) + " not found";
      return;
    }
    auto sym = [&](const char* name) { return dlsym(handle, name); };
    lib.store = reinterpret_cast<decltype(lib.store)>(sym("secret_password_store_sync"));
    lib.lookup = reinterpret_cast<decltype(lib.lookup)>(sym("secret_password_lookup_sync"));
    lib.clear = reinterpret_cast<decltype(lib.clear)>(sym("secret_password_clear_sync"));
    lib.password_free = reinterpret_cast<decltype(lib.password_free)>(sym("secret_password_free"));
    lib.error_free = reinterpret_cast<decltype(lib.error_free)>(sym("g_error_free"));
    lib.search = reinterpret_cast<decltype(lib.search)>(sym("secret_service_search_sync"));
    lib.item_secret = reinterpret_cast<decltype(lib.item_secret)>(sym("secret_item_get_secret"));
    lib.value_get = reinterpret_cast<decltype(lib.value_get)>(sym("secret_value_get"));
    lib.value_unref = reinterpret_cast<decltype(lib.value_unref)>(sym("secret_value_unref"));
    lib.item_delete = reinterpret_cast<decltype(lib.item_delete)>(sym("secret_item_delete_sync"));
    lib.hash_new = reinterpret_cast<decltype(lib.hash_new)>(sym("g_hash_table_new"));
    lib.hash_insert = reinterpret_cast<decltype(lib.hash_insert)>(sym("g_hash_table_insert"));
    lib.hash_unref = reinterpret_cast<decltype(lib.hash_unref)>(sym("g_hash_table_unref"));
    lib.str_hash = reinterpret_cast<decltype(lib.str_hash)>(sym("g_str_hash"));
    lib.str_equal = reinterpret_cast<decltype(lib.str_equal)>(sym("g_str_equal"));
    lib.free = reinterpret_cast<decltype(lib.free)>(sym("g_free"));
    lib.list_free_full = reinterpret_cast<decltype(lib.list_free_full)>(sym("g_list_free_full"));
    lib.object_unref = reinterpret_cast<decltype(lib.object_unref)>(sym("g_object_unref"));
    if (!lib.store || !lib.lookup || !lib.clear || !lib.password_free || !lib.error_free || !lib.search ||
        !lib.item_secret || !lib.value_get || !lib.value_unref || !lib.item_delete || !lib.hash_new || !lib.hash_insert || !lib.hash_unref ||
        !lib.str_hash || !lib.str_equal || !lib.free || !lib.list_free_full || !lib.object_unref) {
      lib.load_error = std::string(library) + " lacks the functions this program needs";
    }
  });
  return lib;
}

std::unexpected<Error> unavailable(std::string_view why) {
  return Fail("system keyring unavailable (" + std::string(why) + ")", ErrorCode::kKeyringUnavailable);
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool connectUnix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

// The text up to the next `sep`; `rest` moves past it.
std::string_view nextPart(std::string_view& rest, char sep) {
  auto at = rest.find(sep);
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

// The per-user bus of a systemd session.
bool runtimeBusAnswers(const Env& env) {
  std::string runtime = env.Get("XDG_RUNTIME_DIR");
  return !runtime.empty() && connectUnix(runtime + "/bus", false);
}

// Checked before libsecret is called: without an address GLib would try to start a bus of its own.
Status checkSessionBus(const Env& env) {
  std::string address = env.Get("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) {
    // Without the variable GLib still finds the per-user bus (under ssh, cron, sudo -u).
    if (runtimeBusAnswers(env)) return {};
    return unavailable("no D-Bus session bus");
  }
  std::string_view rest = address;
  while (!rest.empty()) {
    std::string_view entry = nextPart(rest, ';');
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view transport = entry.substr(0, colon);
    if (transport == "autolaunch") continue;
    if (transport != "unix") return {};  // tcp and the like: libsecret reports what fails
    std::string_view params = entry.substr(colon + 1);
    while (!params.empty()) {
      std::string_view param = nextPart(params, ',');
      auto eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = param.substr(0, eq);
      std::string value = percentDecode(param.substr(eq + 1));
      if (name == "path" && connectUnix(value, false)) return {};
      if (name == "abstract" && connectUnix(value, true)) return {};
      if (name == "runtime" && value == "yes" && runtimeBusAnswers(env)) return {};
    }
  }
  return unavailable("D-Bus session bus unreachable");
}

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(Env env) : env_(std::move(env)) {}

  Status Set(std::string_view service, std::string_view account, std::string_view password) override {
    if (auto s = CheckPasswordSize(password); !s) return s;
    auto lib = ready();
    if (!lib) return Fail(lib.error());
    std::string svc(service), acct(account), pw(password);
    auto stored = store(**lib, svc, acct, pw);
    if (stored) stored = removeDuplicates(**lib, svc, acct, pw);
    std::fill(pw.begin(), pw.end(), '\0');
    return stored;
  }

  Result<std::string> Get(std::string_view service, std::string_view account) override {
    auto lib = ready();
    if (!lib) return Fail(lib.error());
    return lookup(**lib, std::string(service), std::string(account));
  }

  Status Delete(std::string_view service, std::string_view account) override {
    auto lib = ready();
    if (!lib) return Fail(lib.error());
    return clear(**lib, std::string(service), std::string(account));
  }

 private:
  Result<const Libsecret*> ready() {
    if (auto bus = checkSessionBus(env_); !bus) return Fail(bus.error());
    const Libsecret& lib = library();
    if (!lib.load_error.empty()) return unavailable(lib.load_error);
    return &lib;
  }

  static Status store(const Libsecret& lib, const std::string& svc, const std::string& acct,
                      const std::string& pw) {
    std::string label = "ostrel: " + acct;
    GError* error = nullptr;
    gboolean ok = lib.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr, &error,
                            "service", svc.c_str(), "username", acct.c_str(), nullptr);
    if (error != nullptr) return fromGError(lib, error);
    if (!ok) return unavailable("the secret service refused to store the item");
    return {};
  }

  static Result<std::string> lookup(const Libsecret& lib, const std::string& svc, const std::string& acct) {
    GError* error = nullptr;
    gchar* found = lib.lookup(&kSchema, nullptr, &error, "service", svc.c_str(), "username", acct.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) lib.password_free(found);
      return Fail(fromGError(lib, error).error());
    }
    if (found == nullptr) return Fail(std::string(kNotFoundMessage), ErrorCode::kNotFound);
    std::string value(found);
    lib.password_free(found);  // wipes the copy libsecret made
    return value;
  }

  // Storing replaces only an item of this program's schema. Items that another tool (secret-tool, say) wrote
  // under the same attributes would leave lookups to pick either one, so all but one item holding the new
  // password go. When none holds it, another run has just written the key, and its item stays.
  static Status removeDuplicates(const Libsecret& lib, const std::string& svc, const std::string& acct,
                                 const std::string& pw) {
    GHashTable* attributes = lib.hash_new(lib.str_hash, lib.str_equal);
    lib.hash_insert(attributes, const_cast<char*>("service"), const_cast<char*>(svc.c_str()));
    lib.hash_insert(attributes, const_cast<char*>("username"), const_cast<char*>(acct.c_str()));
    GError* error = nullptr;
    GList* items = lib.search(nullptr, &kSchema, attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
                              &error);
    lib.hash_unref(attributes);
    if (error != nullptr) return fromGError(lib, error);
    auto holdsPassword = [&](SecretItem* item) {
      SecretValue* value = lib.item_secret(item);
      if (value == nullptr) return false;
      gsize length = 0;
      const gchar* data = lib.value_get(value, &length);
      bool same = data != nullptr && std::string_view(data, length) == pw;
      lib.value_unref(value);
      return same;
    };
    SecretItem* kept = nullptr;
    for (GList* l = items; l != nullptr && kept == nullptr; l = l->next) {
      if (holdsPassword(static_cast<SecretItem*>(l->data))) kept = static_cast<SecretItem*>(l->data);
    }
    Status result;
    for (GList* l = items; l != nullptr && kept != nullptr && result; l = l->next) {
      if (l->data == kept) continue;
      GError* delete_error = nullptr;
      if (!lib.item_delete(static_cast<SecretItem*>(l->data), nullptr, &delete_error) && delete_error != nullptr) {
        result = fromGError(lib, delete_error);
      }
    }
    lib.list_free_full(items, lib.object_unref);
    return result;
  }

  // Removes every item with these attributes, whichever tool wrote it.
  static Status clear(const Libsecret& lib, const std::string& svc, const std::string& acct) {
    GError* error = nullptr;
    gboolean removed = lib.clear(&kSchema, nullptr, &error, "service", svc.c_str(), "username", acct.c_str(), nullptr);
    if (error != nullptr) return fromGError(lib, error);
    if (!removed) return Fail(std::string(kNotFoundMessage), ErrorCode::kNotFound);
    return {};
  }

  static Status fromGError(const Libsecret& lib, GError* error) {
    std::string message = error->message != nullptr ? error->message : "unknown error";
    lib.error_free(error);
    return unavailable(message);
  }

  Env env_;
};

}  // namespace

std::unique_ptr<Keyring> NewSecretServiceKeyring(const Env& env) {
  return std::make_unique<SecretServiceKeyring>(env);
}

}  // namespace ostrel::secret
