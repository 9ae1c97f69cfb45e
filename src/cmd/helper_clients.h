// Building the API clients of a run from the settings file, the secret store and the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/app.h"
#include "cmd/helper_config.h"
#include "pkg/git/client.h"
#include "pkg/komodo/client.h"

namespace ostrel::cmd {

/// The Komodo client: URL from the settings file or OSTREL_KOMODO_URL; key and secret from the secret store,
/// then the settings file, then the environment.
Result<komodo::Client> getKomodoClient(App& app);

/// Where a credential of the run comes from.
enum class CredentialSource { kNone, kVariable, kKeyring, kSettingsFile };
/// "none", "variable", "keyring", "settings file".
std::string_view sourceName(CredentialSource source);

/// A credential as the clients of the run find it.
struct FoundCredential {
  std::string value;
  CredentialSource source = CredentialSource::kNone;
  /// Why the keyring gave nothing, when it failed otherwise than by not having the item.
  std::optional<Error> keyring_error;
};

/// The Komodo URL getKomodoClient uses: the settings file's, else OSTREL_KOMODO_URL; empty when neither has one.
std::string komodoURL(App& app, const AppConfig& config);
/// Komodo's key and secret, each found as getKomodoClient finds it.
struct KomodoCredentials {
  FoundCredential key;
  FoundCredential secret;
};
KomodoCredentials findKomodoCredentials(App& app, const AppConfig& config);

/// The client of the named account, else of the default one, else of the first configured one; the token from the
/// secret store, else from the settings file.
Result<git::Client> getGitClientForAccount(App& app, std::string_view accountName);

/// With `allAccounts`, a client for every configured account in natural name order (the first failing account
/// fails the whole selection and `accountFlag` is not looked at); else the client of getGitClientForAccount.
Result<std::vector<git::Client>> getSelectedGitClients(App& app, std::string_view accountFlag, bool allAccounts);

/// A configured account by its name.
struct SelectedGitAccount {
  std::string Name;
  GitAccount Account;
};

/// The accounts getSelectedGitClients makes clients for, found the same way, without reading any token.
Result<std::vector<SelectedGitAccount>> getSelectedGitAccounts(App& app, std::string_view accountFlag,
                                                               bool allAccounts);
/// The client of one selected account; its token as getGitClientForAccount finds it.
Result<git::Client> getGitClientFor(App& app, const SelectedGitAccount& account);
/// The token of one selected account as getGitClientFor finds it: the secret store, else the settings file.
FoundCredential findGitToken(App& app, const SelectedGitAccount& account);

/// How long the check of credentials just saved may take, every try included.
inline constexpr std::chrono::seconds kCredentialCheckLimit{10};

/// What the server said to credentials it was asked about, for a configure command.
struct CredentialVerdict {
  bool works = false;
  /// The warning's text when the credentials did not work or could not be checked: a refusal (401, 403) names
  /// its status and asks to check `them` ("it", "them") and configure again; a server that did not answer in time
  /// or could not be reached, or answered otherwise, says so.
  std::string warning;
};
/// The verdict on `what` ("the token", "the key and secret") from a check's status (0: no answer) and error (none
/// when it worked), sent to `url` of `server` ("the server", "Komodo").
CredentialVerdict judgeCredentials(long status, const std::optional<Error>& error, std::string_view what,
                                   std::string_view them, std::string_view server, std::string_view url);
/// `check()` with the run's transport held to kCredentialCheckLimit.
template <class F>
auto withinCheckLimit(App& app, F check) {
  app.Transport().SetDeadline(std::chrono::steady_clock::now() + kCredentialCheckLimit);
  auto result = check();
  app.Transport().SetDeadline(std::nullopt);
  return result;
}
/// `word` as a POSIX shell reads it back: unchanged when it holds only safe characters, else in single quotes.
std::string shellWord(std::string_view word);

/// The `git configure` line that saves the account `name` again as it is: its URL, its type (where it is one that
/// configure takes), its user, and, `with_token`, "--token -", which reads the token from standard input or asks
/// for it.
std::string configureCommand(std::string_view name, const GitAccount& account, bool with_token = true);

/// A text from a server fit for one line of the terminal: control characters become "?".
std::string oneLine(std::string_view text);

/// Owner and name from "owner/repo", also from a pasted repository address; ".git" at the end is dropped.
Result<std::pair<std::string, std::string>> parseRepoArg(std::string_view repoArg);
/// Owner and name of a project in GitLab's nested groups: "group/sub/name" is owner "group/sub" and name "name";
/// a pasted address ("https://host/group/sub/name.git", also with "/-/..." after it) loses its host.
Result<std::pair<std::string, std::string>> parseNestedRepoArg(std::string_view repoArg);
/// parseNestedRepoArg for a client of the GitLab dialect, parseRepoArg for the others.
Result<std::pair<std::string, std::string>> parseRepoArgFor(const git::Client& client, std::string_view repoArg);

/// Asks "`prompt` [y/N]: " on standard output and reads one line: yes for y, yes, j or ja in any case; any other
/// line is no. Input that ends before a whole line is no answer at all, and an error.
Result<bool> confirmAction(App& app, std::string_view prompt);

/// Unless `yes`, asks with confirmAction. True to go on; false after an explicit no, when "Cancelled." has been
/// printed; an error when the question got no answer.
Result<bool> confirmUnlessYes(App& app, bool yes, std::string_view prompt);

}  // namespace ostrel::cmd
