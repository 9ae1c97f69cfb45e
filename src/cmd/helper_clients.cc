#include "cmd/helper_clients.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "cmd/helper_config.h"

namespace ostrel::cmd {

namespace {

CredentialSource sourceOf(secret::Source source) {
  return source == secret::Source::kVariable ? CredentialSource::kVariable : CredentialSource::kKeyring;
}

// The secret store's value, when it has one that is not empty; a keyring that cannot answer counts as holding
// nothing, and its failure is kept.
FoundCredential fromSecretStore(App& app, std::string_view secret_key) {
  FoundCredential found;
  auto v = app.Secrets().LookupSecret(secret_key);
  if (v && !v->value.empty()) {
    found.value = std::move(v->value);
    found.source = sourceOf(v->source);
  } else if (!v && !v.error().Is(ErrorCode::kNotFound)) {
    found.keyring_error = std::move(v.error());
  }
  return found;
}

// The first non-empty of: the secret store's value, the settings file's value, the settings reader's value. The
// reader's variable is the secret store's own, so what it adds comes from the file.
FoundCredential lookupCredential(App& app, std::string_view secret_key, const std::string& from_file,
                                 std::string_view setting) {
  FoundCredential found = fromSecretStore(app, secret_key);
  if (found.source != CredentialSource::kNone) return found;
  found.value = !from_file.empty() ? from_file : app.settings.GetString(setting);
  if (!found.value.empty()) found.source = CredentialSource::kSettingsFile;
  return found;
}

constexpr const char* kNoGitAccount =
    "no Git account configured. Run 'ostrel git configure --url <url> --token -' (the token is read from standard "
    "input, or asked for at a terminal)";

Result<SelectedGitAccount> findGitAccount(const AppConfig& config, std::string_view accountName) {
  if (config.GitAccounts.empty()) return Fail(kNoGitAccount);
  std::string name(accountName);
  if (name.empty()) name = config.DefaultGitAccount;
  if (name.empty()) name = config.GitAccounts.begin()->first;
  auto it = config.GitAccounts.find(name);
  if (it == config.GitAccounts.end()) {
    return Fail("Git account '" + name + "' not found. View configured accounts with 'ostrel git accounts'");
  }
  return SelectedGitAccount{name, it->second};
}

}  // namespace

std::string_view sourceName(CredentialSource source) {
  switch (source) {
    case CredentialSource::kVariable:
      return "variable";
    case CredentialSource::kKeyring:
      return "keyring";
    case CredentialSource::kSettingsFile:
      return "settings file";
    case CredentialSource::kNone:
      break;
  }
  return "none";
}

FoundCredential findGitToken(App& app, const SelectedGitAccount& selected) {
  // A keyring that cannot be reached counts as holding nothing: the settings file may still have a token.
  FoundCredential found = fromSecretStore(app, "git:" + selected.Name + ":token");
  if (found.source == CredentialSource::kNone && !selected.Account.Token.empty()) {
    found.value = selected.Account.Token;
    found.source = CredentialSource::kSettingsFile;
  }
  return found;
}

Result<git::Client> getGitClientFor(App& app, const SelectedGitAccount& selected) {
  const std::string& name = selected.Name;
  FoundCredential found = findGitToken(app, selected);
  const std::string& token = found.value;
  if (token.empty() && found.keyring_error && found.keyring_error->Is(ErrorCode::kKeyringUnavailable)) {
    // Configuring again would meet the same keyring: the variable is what works.
    return Wrap("token for Git account '" + name + "' not found: ", std::move(*found.keyring_error));
  }
  if (token.empty()) {
    return Fail("token for Git account '" + name + "' not found. Reconfigure using '" +
                configureCommand(name, selected.Account) + "'");
  }
  git::Client client =
      git::NewClient(app.Transport(), name, selected.Account.URL, token, selected.Account.Type);
  client.OnProgress = app.progress.Callback();
  return client;
}

Result<git::Client> getGitClientForAccount(App& app, std::string_view accountName) {
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  auto selected = findGitAccount(*config, accountName);
  if (!selected) return std::unexpected(std::move(selected.error()));
  return getGitClientFor(app, *selected);
}

Result<std::vector<SelectedGitAccount>> getSelectedGitAccounts(App& app, std::string_view accountFlag,
                                                               bool allAccounts) {
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->GitAccounts.empty()) return Fail(kNoGitAccount);
  std::vector<SelectedGitAccount> selected;
  if (allAccounts) {
    for (const auto& [name, account] : config->GitAccounts) selected.push_back({name, account});
    return selected;
  }
  auto one = findGitAccount(*config, accountFlag);
  if (!one) return std::unexpected(std::move(one.error()));
  selected.push_back(std::move(*one));
  return selected;
}

Result<std::vector<git::Client>> getSelectedGitClients(App& app, std::string_view accountFlag, bool allAccounts) {
  auto selected = getSelectedGitAccounts(app, accountFlag, allAccounts);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::vector<git::Client> clients;
  for (const auto& account : *selected) {
    auto c = getGitClientFor(app, account);
    if (!c) return std::unexpected(std::move(c.error()));
    clients.push_back(std::move(*c));
  }
  return clients;
}

CredentialVerdict judgeCredentials(long status, const std::optional<Error>& error, std::string_view what,
                                   std::string_view them, std::string_view server, std::string_view url) {
  if (!error) return {true, ""};
  std::string w(what);
  std::string refused = std::string(server) + " refused " + w;
  if (status == 401 || status == 403) {
    return {false, refused + " (" + std::to_string(status) + "): check " + std::string(them) +
                       " and run configure again"};
  }
  std::string unchecked = w + " could not be checked: ";
  if (status == 0 && error->Is(ErrorCode::kTimeout)) {
    return {false, unchecked + std::string(url) + " did not answer within " +
                       std::to_string(kCredentialCheckLimit.count()) + " s"};
  }
  if (status == 0) {
    return {false, unchecked + std::string(url) + " could not be reached (" + oneLine(error->message()) + ")"};
  }
  if (status < 200 || status > 299) {
    return {false, unchecked + std::string(server) + " answered with " + oneLine(error->message()) + ": check the URL"};
  }
  return {false, unchecked + oneLine(error->message())};
}

std::string shellWord(std::string_view word) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string configureCommand(std::string_view name, const GitAccount& account, bool with_token) {
  std::string line = "ostrel git configure --name " + shellWord(name) + " --url " + shellWord(account.URL);
  // A type configure would refuse is left out; configure then derives one from the URL, as the client does.
  std::string type = Lower(TrimSpace(account.Type));
  if (std::find(std::begin(kAccountTypes), std::end(kAccountTypes), type) != std::end(kAccountTypes)) {
    line += " --type " + type;
  }
  if (!account.Username.empty()) line += " --user " + shellWord(account.Username);
  return with_token ? line + " --token -" : line;
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

Result<std::pair<std::string, std::string>> parseRepoArg(std::string_view repoArg) {
  std::string_view s = TrimSpace(repoArg);
  bool address = false;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      address = true;
    }
  }
  auto bad = [&] {
    return Fail("invalid repository format '" + std::string(s) +
                "'. Please specify 'owner/repo' (e.g. 'Docker/authentik')");
  };
  // A pasted repository address: its host goes, and a slash after the name.
  std::string_view path = s;
  if (address) {
    auto host_end = path.find('/');
    if (host_end == std::string_view::npos) return bad();
    path.remove_prefix(host_end + 1);
    if (path.ends_with('/')) path.remove_suffix(1);
  }
  // Exactly two pieces: a third is no part of a repository's name, and taking the last two would act on another.
  auto slash = path.find('/');
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return bad();
  std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  // "." and ".." would climb out of the repository's address on the server.
  auto dots = [](std::string_view p) { return p == "." || p == ".."; };
  if (owner.empty() || name.empty() || dots(owner) || dots(name)) return bad();
  return std::pair{std::string(owner), std::string(name)};
}

Result<std::pair<std::string, std::string>> parseNestedRepoArg(std::string_view repoArg) {
  std::string_view s = TrimSpace(repoArg);
  bool address = s.starts_with("https://") || s.starts_with("http://");
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  auto bad = [&] {
    return Fail("invalid repository format '" + std::string(s) +
                "'. Please specify 'owner/repo' or 'group/subgroup/repo' (e.g. 'Docker/authentik')");
  };
  std::string_view path = s;
  if (address) {
    auto host_end = path.find('/');
    if (host_end == std::string_view::npos) return bad();
    path.remove_prefix(host_end + 1);
  }
  // A web page of the project: what follows "/-/" is the page, not the project.
  if (auto page = path.find("/-/"); page != std::string_view::npos) path = path.substr(0, page);
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return bad();
  std::string_view owner = path.substr(0, last);
  std::string_view name = path.substr(last + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  // Every piece must name something: an empty one, "." or ".." would climb out of the project's address.
  auto unusable = [](std::string_view p) { return p.empty() || p == "." || p == ".."; };
  if (unusable(name)) return bad();
  for (std::size_t start = 0;;) {
    auto slash = owner.find('/', start);
    if (unusable(owner.substr(start, slash == std::string_view::npos ? slash : slash - start))) return bad();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::pair{std::string(owner), std::string(name)};
}

Result<std::pair<std::string, std::string>> parseRepoArgFor(const git::Client& client, std::string_view repoArg) {
  return client.IsGitLab() ? parseNestedRepoArg(repoArg) : parseRepoArg(repoArg);
}

Result<bool> confirmAction(App& app, std::string_view prompt) {
  *app.io.out << prompt << " [y/N]: " << std::flush;
  std::string line;
  // A line without its newline means the input ended before the answer was complete.
  if (app.io.in == nullptr || !std::getline(*app.io.in, line) || app.io.in->eof()) {
    *app.io.out << "\n" << std::flush;
    return Fail("no answer to the question: standard input ended; pass --yes to go on without asking");
  }
  // An answer typed at a terminal ended its line there; one read from elsewhere did not show.
  if (!app.input_is_terminal) *app.io.out << "\n";
  std::string answer = Lower(TrimSpace(line));
  return answer == "y" || answer == "yes" || answer == "j" || answer == "ja";
}

Result<bool> confirmUnlessYes(App& app, bool yes, std::string_view prompt) {
  if (yes) return true;
  auto answer = confirmAction(app, prompt);
  if (answer && !*answer) *app.io.out << "Cancelled.\n";
  return answer;
}

std::string komodoURL(App& app, const AppConfig& config) {
  return !config.KomodoURL.empty() ? config.KomodoURL : app.settings.GetString("komodo_url");
}

KomodoCredentials findKomodoCredentials(App& app, const AppConfig& config) {
  return {lookupCredential(app, "komodo:key", config.KomodoKey, "komodo_key"),
          lookupCredential(app, "komodo:secret", config.KomodoSecret, "komodo_secret")};
}

Result<komodo::Client> getKomodoClient(App& app) {
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  std::string url = komodoURL(app, *config);
  // Without a URL there is nothing to ask the keyring for.
  if (url.empty()) {
    return Fail("Komodo URL not configured. Run 'ostrel kmd configure --url <url>' (it asks for the API key and "
                "secret), or set OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET");
  }
  auto found = findKomodoCredentials(app, *config);
  const std::string& key = found.key.value;
  const std::string& secret = found.secret.value;
  if (key.empty() || secret.empty()) {
    auto unreachable = [](const FoundCredential& f) {
      return f.keyring_error && f.keyring_error->Is(ErrorCode::kKeyringUnavailable);
    };
    if (unreachable(found.key) || unreachable(found.secret)) {
      return Fail("incomplete Komodo credentials: the system keyring is unavailable: set OSTREL_KOMODO_KEY and "
                  "OSTREL_KOMODO_SECRET instead");
    }
    return Fail("incomplete Komodo credentials. Run 'ostrel kmd configure --url " + shellWord(url) +
                "' (it asks for the API key and secret)");
  }
  komodo::Client client = komodo::NewClient(app.Transport(), url, key, secret);
  client.OnProgress = app.progress.Callback();
  return client;
}

}  // namespace ostrel::cmd
