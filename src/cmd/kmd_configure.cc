// `kmd configure`: the Komodo address in the settings file, key and secret in the keyring.
#include <ostream>

#include "cmd/commands.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"

namespace ostrel::cmd {

Status runKmdConfigure(App& app, cli::Command& cmd, const Args&) {
  // Taken as typed; a flag that cannot be read counts as empty.
  std::string url = cmd.GetString("url").value_or("");
  std::string key = cmd.GetString("key").value_or("");
  std::string secret = cmd.GetString("secret").value_or("");
  // A URL of slashes alone would be saved as no URL at all.
  bool no_url = url.find_first_not_of('/') == std::string::npos;
  if (no_url || key.empty() || secret.empty()) {
    return missingRequirement(cmd, "❌ Error: The flags '--url', '--key', and '--secret' are all required");
  }
  if (auto s = SaveKomodoConfig(app, url, key, secret); !s) return Wrap("failed to save Komodo configuration: ", s.error());
  cmd.Out() << "✅ Komodo configuration successfully saved (credentials stored in OS keyring).\n";
  return {};
}

}  // namespace ostrel::cmd
