// `kmd configure`: the Komodo address in the settings file, key and secret in the keyring.
#include <ostream>

#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"

namespace ostrel::cmd {

Status runKmdConfigure(App& app, cli::Command& cmd, const Args&) {
  // Taken as typed; a flag that cannot be read counts as empty.
  std::string url = cmd.GetString("url").value_or("");
  std::string key = cmd.GetString("key").value_or("");
  std::string secret = cmd.GetString("secret").value_or("");
  bool no_check = cmd.GetBool("no-check").value_or(false);
  // A URL of slashes alone would be saved as no URL at all. Key and secret left out are asked for at a terminal.
  bool no_url = url.find_first_not_of('/') == std::string::npos;
  if (no_url || ((key.empty() || secret.empty()) && !canAskForSecret(app))) {
    return missingRequirement(cmd, "The flags '--url', '--key', and '--secret' are all required");
  }
  // Everything is checked before anything is asked for, read or stored.
  if (auto s = oneFromStandardInput({{"key", key}, {"secret", secret}}); !s) return s;
  if (auto s = CheckKomodoURL(url); !s) return Wrap("failed to save Komodo configuration: ", s.error());
  auto api_key = secretFlagValue(app, "key", key, "Komodo API key: ");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  auto api_secret = secretFlagValue(app, "secret", secret, "Komodo API secret: ");
  if (!api_secret) return std::unexpected(std::move(api_secret.error()));

  if (auto s = SaveKomodoConfig(app, url, *api_key, *api_secret); !s) {
    return Wrap("failed to save Komodo configuration: ", s.error());
  }
  cmd.Out() << "✅ Komodo configuration successfully saved (credentials stored in OS keyring).\n";
  if (no_check) return {};

  // One read with what was just saved; the configuration stays saved whatever the answer, and the exit status 0.
  komodo::Client client = komodo::NewClient(app.Transport(), url, *api_key, *api_secret);
  komodo::CredentialCheck check = withinCheckLimit(app, [&] { return client.CheckCredentials(); });
  auto verdict = judgeCredentials(check.status, check.error, "the key and secret", "them", "Komodo", client.BaseURL);
  if (verdict.works) {
    cmd.Out() << "Key and secret work: Komodo Core " << oneLine(check.version) << " answered.\n";
  } else {
    cmd.Err() << "⚠️  Warning: " << verdict.warning << "\n";
  }
  return {};
}

}  // namespace ostrel::cmd
