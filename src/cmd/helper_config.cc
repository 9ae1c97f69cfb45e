#include "cmd/helper_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kFileName = ".ostrel.yaml";
constexpr std::string_view kIndent = "    ";

std::string tokenKey(std::string_view name) { return "git:" + std::string(name) + ":token"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` holds a control character; bytes that are no UTF-8 are skipped.
bool hasControl(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    if (!NextCodePoint(s, i, c)) {
      ++i;
    } else if (IsControl(c)) {
      return true;
    }
  }
  return false;
}

// Whether `port` (what follows the host's ":") is a port number.
bool isPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit);
}

// The host of an authority ("host", "host:port", "[v6]:port"), or nullopt when what follows it is no port.
std::optional<std::string_view> hostOf(std::string_view authority) {
  std::string_view rest;
  std::string_view host;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty() && (!rest.starts_with(':') || !isPort(rest.substr(1)))) return std::nullopt;
  return host;
}

// A base URL the settings file may hold: no user information, since a password or token there would be stored in
// the clear, and nothing that no URL can carry and that would break the table of accounts; then an address a
// request can go to, http or https with a host. `example` is shown with the refusal of the last.
Status checkURL(std::string_view url, std::string_view example) {
  if (!IsValidUtf8(url)) return Fail("URL is not valid UTF-8");  // the file could not hold it
  if (url.find(' ') != std::string_view::npos || hasControl(url)) {
    return Fail("URL cannot contain spaces or control characters");
  }
  std::size_t scheme = url.find("://");
  std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return Fail("URL cannot contain a user name or password: it would be stored in the settings file, while "
                "credentials belong in the OS keyring");
  }
  std::string lower = Lower(url.substr(0, scheme == std::string_view::npos ? 0 : scheme));
  auto host = hostOf(authority);
  if ((lower != "http" && lower != "https") || !host || host->empty()) {
    return Fail("invalid URL \"" + std::string(url) + "\": give http:// or https:// and a host, as in " +
                std::string(example));
  }
  return {};
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// ---- Writing YAML -------------------------------------------------------------------------------------------

// Characters a YAML reader takes as they stand inside any scalar.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls, U+0085 (a line break) among them
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

// Plain texts that YAML readers (1.1 and 1.2) turn into booleans, null, numbers or other non-texts.
bool specialWord(std::string_view s) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "~", "null", "true", "false", "yes", "no", "y", "n", "on", "off", ".inf", "+.inf", "-.inf", ".nan", "=", "<<"};
  std::string lower = Lower(s);
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Whether `s` reads back as the same text when written plain (block context).
bool plainIsSafe(std::string_view s) {
  if (s.empty()) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (isDigit(s.front())) return false;  // numbers, dates, sexagesimals
  if ((s.front() == '+' || s.front() == '.') && s.size() > 1 && (isDigit(s[1]) || s[1] == '.')) return false;
  if (specialWord(s)) return false;
  if (s.find(": ") != std::string_view::npos || s.ends_with(':') || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    if (!NextCodePoint(s, i, c) || !printable(c)) return false;
  }
  return true;
}

// `s` in double quotes with YAML escapes; fails for bytes that are no UTF-8, which a YAML file cannot carry.
Result<std::string> doubleQuoted(std::string_view s, std::string_view what) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c;
    if (!NextCodePoint(s, i, c)) return Fail(std::string(what) + " is not valid UTF-8");
    char buf[16];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c <= 0xFF) {  // U+0085 too: yaml-cpp decodes "\N" to a lone byte, "\x85" correctly
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

Result<std::string> scalar(std::string_view s, std::string_view what) {
  if (plainIsSafe(s)) return std::string(s);
  return doubleQuoted(s, what);
}

class Writer {
 public:
  Status Field(int depth, std::string_view key, std::string_view value, std::string_view what) {
    auto v = scalar(value, what);
    if (!v) return Fail(v.error());
    indent(depth);
    out_ += std::string(key) + ": " + *v + "\n";
    return {};
  }
  // A mapping key of the user's choosing; beyond YAML's limit for simple keys it is written as an explicit key.
  Status Key(int depth, std::string_view key, std::string_view what) {
    auto k = scalar(key, what);
    if (!k) return Fail(k.error());
    indent(depth);
    if (k->size() > 1000) {
      out_ += "? " + *k + "\n";
      indent(depth);
      out_ += ":\n";
    } else {
      out_ += *k + ":\n";
    }
    return {};
  }
  void Raw(std::string_view text) { out_ += text; }
  std::string Take() { return std::move(out_); }

 private:
  void indent(int depth) {
    for (int i = 0; i < depth; ++i) out_ += kIndent;
  }
  std::string out_;
};

// The record, and the older layout's keys when a migration is pending (the migrated account is left out).
Result<std::string> encodeConfig(const AppConfig& config, const PendingMigration* pending) {
  Writer w;
  if (auto s = w.Field(0, "komodo_url", config.KomodoURL, "komodo_url"); !s) return Fail(s.error());
  if (!config.KomodoKey.empty()) {
    if (auto s = w.Field(0, "komodo_key", config.KomodoKey, "komodo_key"); !s) return Fail(s.error());
  }
  if (!config.KomodoSecret.empty()) {
    if (auto s = w.Field(0, "komodo_secret", config.KomodoSecret, "komodo_secret"); !s) return Fail(s.error());
  }
  if (auto s = w.Field(0, "default_git_account", config.DefaultGitAccount, "default_git_account"); !s) {
    return Fail(s.error());
  }
  auto saved = [&](const std::string& name) { return pending == nullptr || name != pending->account; };
  bool none = std::none_of(config.GitAccounts.begin(), config.GitAccounts.end(),
                           [&](const auto& entry) { return saved(entry.first); });
  w.Raw(none ? "git_accounts: {}\n" : "git_accounts:\n");
  for (const auto& [name, account] : config.GitAccounts) {
    if (!saved(name)) continue;
    if (auto s = w.Key(1, name, "an account name"); !s) return Fail(s.error());
    std::string what = "a field of account " + name;
    if (auto s = w.Field(2, "type", account.Type, what); !s) return Fail(s.error());
    if (auto s = w.Field(2, "url", account.URL, what); !s) return Fail(s.error());
    if (!account.Username.empty()) {
      if (auto s = w.Field(2, "username", account.Username, what); !s) return Fail(s.error());
    }
    if (!account.Token.empty()) {
      if (auto s = w.Field(2, "token", account.Token, what); !s) return Fail(s.error());
    }
  }
  if (pending != nullptr) {
    if (!pending->git_url.empty()) {
      if (auto s = w.Field(0, "git_url", pending->git_url, "git_url"); !s) return Fail(s.error());
    }
    if (!pending->git_token.empty()) {
      if (auto s = w.Field(0, "git_token", pending->git_token, "git_token"); !s) return Fail(s.error());
    }
  }
  return w.Take();
}

// ---- Reading YAML -------------------------------------------------------------------------------------------

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ")";
}

// A text field: a scalar, or null for empty.
Result<std::string> text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::string();
  if (node.IsScalar()) return node.Scalar();
  return Fail(std::string(what) + " is not a text" + where(node));
}

struct Parsed {
  AppConfig config;
  std::string git_url;  // the older layout's keys as the file holds them
  std::string git_token;
};

// The record from the file's content, or what is wrong with its shape; never a partial record.
Result<Parsed> parseConfig(const std::string& content) {
  // yaml-cpp takes a control byte for the end of the input and returns what came before it.
  if (std::size_t at = FindControlByte(content); at != std::string::npos) {
    std::size_t line_start = content.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(content[at])));
    return Fail("line " + std::to_string(std::count(content.begin(), content.begin() + at, '\n') + 1) + ", column " +
                std::to_string(at - line_start + 1) + ": control byte " + byte + " is not allowed");
  }
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(e.msg);
    return Fail("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " +
                e.msg);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  Parsed parsed;
  if (!root.IsDefined() || root.IsNull()) return parsed;
  if (!root.IsMap()) return Fail("the top level is not a mapping");
  AppConfig& config = parsed.config;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    std::string* field = key == "komodo_url"            ? &config.KomodoURL
                         : key == "komodo_key"          ? &config.KomodoKey
                         : key == "komodo_secret"       ? &config.KomodoSecret
                         : key == "default_git_account" ? &config.DefaultGitAccount
                         : key == "git_url"             ? &parsed.git_url
                         : key == "git_token"           ? &parsed.git_token
                                                        : nullptr;
    if (field != nullptr) {
      auto t = text(value, key);
      if (!t) return Fail(t.error());
      *field = std::move(*t);
      continue;
    }
    if (key != "git_accounts" || value.IsNull()) continue;
    if (!value.IsMap()) return Fail("git_accounts is not a mapping of account names" + where(value));
    for (const auto& acc : value) {
      auto name = text(acc.first, "an account name");
      if (!name) return Fail(name.error());
      GitAccount account;
      if (!acc.second.IsNull()) {
        if (!acc.second.IsMap()) return Fail("git_accounts." + *name + " is not a mapping" + where(acc.second));
        for (const auto& f : acc.second) {
          if (!f.first.IsScalar()) continue;
          const std::string& fkey = f.first.Scalar();
          std::string* afield = fkey == "type"       ? &account.Type
                                : fkey == "url"      ? &account.URL
                                : fkey == "username" ? &account.Username
                                : fkey == "token"    ? &account.Token
                                                     : nullptr;
          if (afield == nullptr) continue;
          auto t = text(f.second, "git_accounts." + *name + "." + fkey);
          if (!t) return Fail(t.error());
          *afield = std::move(*t);
        }
      }
      config.GitAccounts.insert_or_assign(std::move(*name), std::move(account));
    }
  }
  return parsed;
}

}  // namespace

Result<std::string> getConfigFilePath(const App& app) {
  auto home = app.Home();
  if (!home) return Wrap("unable to determine user home directory: ", Error("$HOME is not set"));
  std::string path = *home;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(kFileName);
}

Result<AppConfig> LoadAppConfig(App& app) {
  app.pending_migration.reset();
  auto path = getConfigFilePath(app);
  if (!path) return Fail(path.error());
  auto content = ReadFileIfExists(*path);
  if (!content) return Wrap("cannot read settings file " + *path + ": ", content.error());
  Parsed parsed;
  if (*content) {
    auto p = parseConfig(**content);
    if (!p) return Wrap("cannot read settings file " + *path + ": ", p.error());
    parsed = std::move(*p);
  }
  AppConfig config = std::move(parsed.config);

  // The older single-account layout: git_url and git_token at the top level (or in the environment).
  std::string git_url = app.settings.GetString("git_url");
  if (git_url.empty() || !config.GitAccounts.empty()) return config;
  std::string name = "default", type = "gitea";
  if (git_url.find(kGitHubHost) != std::string::npos) {
    name = type = "github";
  } else if (git_url.find("git.") != std::string::npos) {
    name = "gitea";
  }
  GitAccount account;
  account.Type = type;
  account.URL = git_url;
  if (std::string token = app.settings.GetString("git_token"); !token.empty()) {
    if (!app.Secrets().SetSecret(tokenKey(name), token)) {
      // Saving the migrated record would drop the token from the file without storing it anywhere: the token
      // serves this run only, saves write the older keys back, and the next run tries again.
      account.Token = std::move(token);
      app.pending_migration = PendingMigration{name, std::move(parsed.git_url), std::move(parsed.git_token)};
    }
  }
  config.GitAccounts.insert_or_assign(name, std::move(account));
  if (config.DefaultGitAccount.empty()) config.DefaultGitAccount = name;
  if (!app.pending_migration) (void)saveAppConfig(app, config);  // on failure this runs again next time
  return config;
}

Status saveAppConfig(App& app, const AppConfig& config) {
  auto path = getConfigFilePath(app);
  if (!path) return Fail(path.error());
  const PendingMigration* pending = app.pending_migration ? &*app.pending_migration : nullptr;
  // Once the migrated account is gone from the record (deleted), its older keys go with it.
  if (pending != nullptr && !config.GitAccounts.contains(pending->account)) pending = nullptr;
  auto yaml = encodeConfig(config, pending);
  if (!yaml) return Wrap("failed to serialize configuration: ", yaml.error());
  if (auto s = WriteFileAtomic(*path, *yaml); !s) return Wrap("failed to write configuration file: ", s.error());
  app.settings.ReadInConfig();
  return {};
}

Status CheckKomodoURL(std::string_view url) { return checkURL(url, "https://komodo.example.com"); }

Status CheckGitAccount(std::string_view name, std::string_view accountType, std::string_view url,
                       std::string_view username) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail("account name cannot be empty");
  // Refused before the keyring is touched: the file could not hold them, and the keyring item would stay behind.
  if (!IsValidUtf8(name)) return Fail("account name is not valid UTF-8");
  // Checked as typed, since that is what the success line shows; a line break would split it and the table rows.
  if (hasControl(name)) return Fail("account name cannot contain control characters");
  if (!IsValidUtf8(accountType)) return Fail("account type is not valid UTF-8");
  if (hasControl(TrimSpace(accountType))) return Fail("account type cannot contain control characters");
  // Only new saves are held to the known kinds: an account the file already has keeps whatever word it holds.
  std::string type = Lower(TrimSpace(accountType));
  if (!type.empty() && std::find(std::begin(kAccountTypes), std::end(kAccountTypes), type) == std::end(kAccountTypes)) {
    return Fail("unknown account type \"" + std::string(TrimSpace(accountType)) +
                "\": choose gitea, forgejo, github or gitlab");
  }
  // An empty URL is filled in for GitHub and GitLab, and left for the command to ask for otherwise.
  if (!url.empty()) {
    if (auto s = checkURL(url, "https://git.example.com"); !s) return s;
  }
  if (!IsValidUtf8(username)) return Fail("username is not valid UTF-8");
  return {};
}

Status SaveKomodoConfig(App& app, std::string_view url, std::string_view key, std::string_view secret) {
  if (auto s = CheckKomodoURL(url); !s) return s;
  auto config = LoadAppConfig(app);
  if (!config) return Fail(config.error());
  config->KomodoURL = std::string(trimTrailingSlashes(url));
  config->KomodoKey.clear();
  config->KomodoSecret.clear();
  auto store = app.Secrets();
  for (const auto& [name, value] : {std::pair{"komodo:key", key}, {"komodo:secret", secret}}) {
    auto s = store.SetSecret(name, value);
    if (s) continue;
    // Nothing is saved, the URL neither: a run needs all three from its environment.
    if (s.error().Is(ErrorCode::kKeyringUnavailable) && s.error().cause() != nullptr) {
      return Wrap("", *s.error().cause(), ": set OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET instead");
    }
    return s;
  }
  return saveAppConfig(app, *config);
}

Status SaveGitAccount(App& app, std::string_view name, std::string_view accountType, std::string_view url,
                      std::string_view token, std::string_view username) {
  if (auto s = CheckGitAccount(name, accountType, url, username); !s) return s;
  std::string trimmed(TrimSpace(name));
  auto config = LoadAppConfig(app);
  if (!config) return Fail(config.error());

  std::string type = Lower(TrimSpace(accountType));
  if (type.empty()) type = git::InferProviderType(url);
  std::string base(trimTrailingSlashes(url));
  if (base.empty()) base = git::DefaultBaseURL(type);

  if (!token.empty()) {
    if (auto s = app.Secrets().SetSecret(tokenKey(trimmed), token); !s) return s;
  }
  // An account saved under the migration's name has a stored token of its own: the older keys have served.
  if (app.pending_migration && app.pending_migration->account == trimmed) app.pending_migration.reset();
  GitAccount account;
  account.Type = std::move(type);
  account.URL = std::move(base);
  account.Username = std::string(username);
  config->GitAccounts.insert_or_assign(trimmed, std::move(account));
  if (config->DefaultGitAccount.empty() || config->GitAccounts.size() == 1) config->DefaultGitAccount = trimmed;
  return saveAppConfig(app, *config);
}

Status SetDefaultGitAccount(App& app, std::string_view name) {
  auto config = LoadAppConfig(app);
  if (!config) return Fail(config.error());
  if (config->GitAccounts.find(std::string(name)) == config->GitAccounts.end()) {
    return Fail("account '" + std::string(name) + "' not found. View configured accounts with 'ostrel git accounts'");
  }
  config->DefaultGitAccount = std::string(name);
  return saveAppConfig(app, *config);
}

Status DeleteGitAccount(App& app, std::string_view name) {
  auto config = LoadAppConfig(app);
  if (!config) return Fail(config.error());
  auto it = config->GitAccounts.find(std::string(name));
  if (it == config->GitAccounts.end()) return Fail("account '" + std::string(name) + "' not found");
  config->GitAccounts.erase(it);
  (void)app.Secrets().DeleteSecret(tokenKey(name));  // a missing or unreachable item changes nothing here
  if (config->DefaultGitAccount == name) {
    config->DefaultGitAccount.clear();
    if (!config->GitAccounts.empty()) config->DefaultGitAccount = config->GitAccounts.begin()->first;
  }
  return saveAppConfig(app, *config);
}

}  // namespace ostrel::cmd
