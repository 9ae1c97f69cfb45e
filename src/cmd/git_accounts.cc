// The Git account commands: configure, accounts, set-default and delete-account.
#include <ostream>

#include "cli/tabwriter.h"
#include "cmd/commands.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"
#include "cmd/output.h"

namespace ostrel::cmd {

namespace {

// A flag that cannot be read counts as empty.
std::string flag(cli::Command& cmd, std::string_view name) { return cmd.GetString(name).value_or(""); }

}  // namespace

Status runGitConfigure(App& app, cli::Command& cmd, const Args&) {
  std::string name = flag(cmd, "name");
  std::string type = flag(cmd, "type");
  std::string url = flag(cmd, "url");
  std::string token = flag(cmd, "token");
  std::string user = flag(cmd, "user");
  if (token.empty()) return missingRequirement(cmd, "❌ Error: The flag '--token' (or '-t') is required");

  // A URL of slashes alone is no URL: saving it would store an empty one.
  if (url.find_first_not_of('/') == std::string::npos) url.clear();
  // These tests compare the flags as typed; SaveGitAccount trims and folds them afterwards.
  bool on_github = url.find(kGitHubHost) != std::string::npos;
  if (name.empty()) name = on_github || type == "github" ? "github" : "gitea";
  if (url.empty() && (type == "github" || name == "github")) {
    url = kGitHubAPI;
    if (type.empty()) type = "github";
  }
  if (url.empty()) return missingRequirement(cmd, "❌ Error: The flag '--url' (or '-u') is required");

  if (auto s = SaveGitAccount(app, name, type, url, token, user); !s) {
    return Wrap("failed to save Git account: ", s.error());
  }
  cmd.Out() << "✅ Git account '" << name << "' (" << url << ") successfully saved (token stored in OS keyring).\n";
  return {};
}

Status runGitAccounts(App& app, cli::Command& cmd, const Args&) {
  auto format = parseOutputFormat(cmd.GetString("output").value_or("table"));
  if (!format) return std::unexpected(std::move(format.error()));
  auto config = LoadAppConfig(app);
  if (!config) return Fail(config.error());
  if (*format == OutputFormat::kJSON) {
    auto records = nlohmann::ordered_json::array();
    for (const auto& [name, account] : config->GitAccounts) {
      records.push_back({{"account", name},
                         {"type", account.Type},
                         // an empty URL of type github is the public API, as for the account's client
                         {"host", git::GitHost(account.URL.empty() && account.Type == git::kGitHub
                                                   ? kGitHubAPI
                                                   : std::string_view(account.URL))},
                         {"api_url", account.URL},
                         {"user", account.Username},
                         {"default", name == config->DefaultGitAccount}});
    }
    return writeJSON(cmd.Out(), records);
  }
  if (config->GitAccounts.empty()) {
    cmd.Out() << "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token <token>'\n";
    return {};
  }
  cli::TabWriter table(cmd.Out());
  if (!cmd.GetBool("no-header").value_or(false)) {
    table.Write("ACCOUNT\tTYPE\tURL\tDEFAULT\n");
    table.Write("-------\t----\t---\t-------\n");
  }
  for (const auto& [name, account] : config->GitAccounts) {  // natural name order
    table.Write(name + "\t" + account.Type + "\t" + account.URL + "\t" +
                (name == config->DefaultGitAccount ? "yes (*)" : "no") + "\n");
  }
  return table.Flush();
}

Status runGitSetDefault(App& app, cli::Command& cmd, const Args& args) {
  const std::string& name = args.at(0);
  if (auto s = SetDefaultGitAccount(app, name); !s) return s;
  cmd.Out() << "✅ Default Git account set to '" << name << "'.\n";
  return {};
}

Status runGitDeleteAccount(App& app, cli::Command& cmd, const Args& args) {
  const std::string& name = args.at(0);
  if (auto s = DeleteGitAccount(app, name); !s) return s;
  cmd.Out() << "✅ Git account '" << name << "' successfully deleted.\n";
  return {};
}

}  // namespace ostrel::cmd
