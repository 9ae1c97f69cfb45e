#include "cmd/helper_clients.h"

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "cmd/helper_config.h"

namespace ostrel::cmd {

namespace {

// The first non-empty of: the secret store's value, the settings file's value, the settings reader's value.
std::string lookupCredential(App& app, std::string_view secret_key, const std::string& from_file,
                             std::string_view setting) {
  if (auto v = app.Secrets().GetSecret(secret_key); v && !v->empty()) return *v;
  if (!from_file.empty()) return from_file;
  return app.settings.GetString(setting);
}

Result<SelectedGitAccount> findGitAccount(const AppConfig& config, std::string_view accountName) {
  if (config.GitAccounts.empty()) {
    return Fail("no Git account configured. Run 'ostrel git configure --url <url> --token <token>'");
  }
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

Result<git::Client> getGitClientFor(App& app, const SelectedGitAccount& selected) {
  const std::string& name = selected.Name;
  std::string token;
  // A keyring that cannot be reached counts as holding nothing: the settings file may still have a token.
  if (auto v = app.Secrets().GetSecret("git:" + name + ":token"); v) token = *v;
  if (token.empty()) token = selected.Account.Token;
  if (token.empty()) {
    return Fail("token for Git account '" + name + "' not found. Reconfigure using 'ostrel git configure --name " +
                name + " --token <token>'");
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
  if (config->GitAccounts.empty()) {
    return Fail("no Git account configured. Run 'ostrel git configure --url <url> --token <token>'");
  }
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

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

Result<std::pair<std::string, std::string>> parseRepoArg(std::string_view repoArg) {
  std::string_view s = TrimSpace(repoArg);
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  auto bad = [&] {
    return Fail("invalid repository format '" + std::string(s) +
                "'. Please specify 'owner/repo' (e.g. 'Docker/authentik')");
  };
  auto last = s.rfind('/');
  if (last == std::string_view::npos) return bad();
  std::string_view before = s.substr(0, last);
  std::string_view owner = before.substr(before.rfind('/') == std::string_view::npos ? 0 : before.rfind('/') + 1);
  std::string_view name = s.substr(last + 1);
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

Result<komodo::Client> getKomodoClient(App& app) {
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  std::string url = config->KomodoURL;
  if (url.empty()) url = app.settings.GetString("komodo_url");
  // Without a URL there is nothing to ask the keyring for.
  if (url.empty()) return Fail("Komodo URL not configured. Run 'ostrel kmd configure'");
  std::string key = lookupCredential(app, "komodo:key", config->KomodoKey, "komodo_key");
  std::string secret = lookupCredential(app, "komodo:secret", config->KomodoSecret, "komodo_secret");
  if (key.empty() || secret.empty()) return Fail("incomplete Komodo credentials. Run 'ostrel kmd configure'");
  komodo::Client client = komodo::NewClient(app.Transport(), url, key, secret);
  client.OnProgress = app.progress.Callback();
  return client;
}

}  // namespace ostrel::cmd
