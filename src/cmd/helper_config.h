// The settings file ~/.ostrel.yaml: the settings record, its accounts, and the operations that change it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "pkg/git/client.h"

namespace ostrel::cmd {

/// The public GitHub host name, and the API endpoint stored for GitHub accounts without a URL.
using git::kGitHubAPI;
using git::kGitHubHost;

/// One configured Git account; its name is its key in AppConfig::GitAccounts.
struct GitAccount {
  std::string Type;
  std::string URL;
  std::string Username;
  std::string Token;  // only a token the file already held; never written by this program
};

/// The settings record.
struct AppConfig {
  std::string KomodoURL;
  std::string KomodoKey;     // only a key the file already held
  std::string KomodoSecret;  // only a secret the file already held
  std::string DefaultGitAccount;
  std::map<std::string, GitAccount, NaturalLess> GitAccounts;
};

/// ~/.ostrel.yaml, or "unable to determine user home directory: %w".
Result<std::string> getConfigFilePath(const App& app);
/// Reads the file afresh (an empty record when it does not exist) and migrates the older single-account layout.
/// When the keyring refuses the older layout's token, the record holds it in the account's Token for this run and
/// app.pending_migration is set.
Result<AppConfig> LoadAppConfig(App& app);
/// Writes the whole record (see PendingMigration), then makes the settings reader read the file again.
Status saveAppConfig(App& app, const AppConfig& config);
/// Stores the Komodo URL in the file and key and secret in the secret store.
Status SaveKomodoConfig(App& app, std::string_view url, std::string_view key, std::string_view secret);
/// The account types a save accepts (in any case, around white space); an account the file already holds keeps
/// whatever word it has.
inline constexpr std::string_view kAccountTypes[] = {"gitea", "forgejo", "github", "gitlab"};

/// Refuses a Komodo URL SaveKomodoConfig would refuse: not http or https with a host, user information, spaces,
/// control characters or bytes that are no UTF-8.
Status CheckKomodoURL(std::string_view url);
/// Refuses what SaveGitAccount would refuse, before anything is read or stored: an empty or unusable name, a type
/// other than kAccountTypes, a URL as CheckKomodoURL refuses it (an empty one passes), a user that is no UTF-8.
Status CheckGitAccount(std::string_view name, std::string_view accountType, std::string_view url,
                       std::string_view username);
/// Adds or replaces one account and stores its token; an empty token stores none (the account's variable in the
/// environment supplies it).
Status SaveGitAccount(App& app, std::string_view name, std::string_view accountType, std::string_view url,
                      std::string_view token, std::string_view username);
/// Makes an existing account the default.
Status SetDefaultGitAccount(App& app, std::string_view name);
/// Removes an account and its stored token.
Status DeleteGitAccount(App& app, std::string_view name);

}  // namespace ostrel::cmd
