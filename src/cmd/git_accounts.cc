// The Git account commands: configure, accounts, set-default and delete-account.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "cli/tabwriter.h"
#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"
#include "cmd/output.h"
#include "pkg/secret/secret.h"

namespace ostrel::cmd {

namespace {

// A flag that cannot be read counts as empty.
std::string flag(cli::Command& cmd, std::string_view name) { return cmd.GetString(name).value_or(""); }

// Public GitHub's web address, which API requests do not go to: http or https, with or without "/" at the end.
bool isGitHubWebAddress(std::string_view url) {
  std::string u = Lower(url);
  while (u.ends_with('/')) u.pop_back();
  return u == "https://" + std::string(kGitHubHost) || u == "http://" + std::string(kGitHubHost);
}

// For an account of type github elsewhere than public GitHub whose path lacks /api/v3: the URL a GitHub Enterprise
// Server's API would have there. The URL has passed CheckGitAccount, so it has a scheme and a host.
std::optional<std::string> enterpriseAPIURL(std::string_view url) {
  std::size_t scheme_end = url.find("://") + 3;
  std::string_view rest = url.substr(scheme_end);
  std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string host =
      Lower(authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':')));
  if (host == kGitHubHost || host == "api." + std::string(kGitHubHost)) return std::nullopt;
  if (path_at != std::string_view::npos && rest.substr(path_at).find("/api/v3") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(url.substr(0, scheme_end)) + std::string(authority) + "/api/v3";
}

// One request for the user the token signs in as: a line on standard output when it works, else a warning on
// standard error. The account is saved either way, so neither changes the exit status.
bool checkToken(App& app, cli::Command& cmd, const std::string& name, const GitAccount& account,
                const std::string& token) {
  git::Client client = git::NewClient(app.Transport(), name, account.URL, token, account.Type);
  git::Identity id = withinCheckLimit(app, [&] { return client.AuthenticatedUser(); });
  auto verdict = judgeCredentials(id.status, id.error, "the token", "it", "the server", client.BaseURL);
  if (verdict.works) {
    cmd.Out() << "Token works: signed in as " << oneLine(id.user->UserName) << ".\n";
  } else {
    cmd.Err() << "⚠️  Warning: " << verdict.warning << "\n";
  }
  return verdict.works;
}

}  // namespace

Status runGitConfigure(App& app, cli::Command& cmd, const Args&) {
  std::string name = flag(cmd, "name");
  std::string type = flag(cmd, "type");
  std::string url = flag(cmd, "url");
  std::string token = flag(cmd, "token");
  std::string user = flag(cmd, "user");
  bool no_check = cmd.GetBool("no-check").value_or(false);
  // A URL of slashes alone is no URL: saving it would store an empty one.
  if (url.find_first_not_of('/') == std::string::npos) url.clear();
  // These tests compare the flags as typed; SaveGitAccount trims and folds them afterwards.
  bool on_github = url.find(kGitHubHost) != std::string::npos;
  bool on_gitlab = !on_github && git::InferProviderType(url) == git::kGitLab;
  if (name.empty()) name = on_github || type == "github" ? "github" : on_gitlab || type == "gitlab" ? "gitlab" : "gitea";
  // The account's variable stands in for the keyring at every run: with it set and no --token, nothing is asked
  // for or stored, also where the keyring cannot be reached.
  const std::string token_variable = secret::OverrideName("git:" + std::string(TrimSpace(name)) + ":token");
  std::string from_environment = token.empty() ? app.env.Lookup(token_variable).value_or("") : "";
  // A token left out is asked for at a terminal; elsewhere nothing could supply it.
  if (token.empty() && from_environment.empty() && !canAskForSecret(app)) {
    return missingRequirement(cmd, "The flag '--token' (or '-t') is required");
  }

  for (std::string_view public_type : {git::kGitHub, git::kGitLab}) {
    if (url.empty() && (type == public_type || name == public_type)) {
      url = git::DefaultBaseURL(public_type);
      if (type.empty()) type = public_type;
    }
  }
  if (url.empty()) return missingRequirement(cmd, "The flag '--url' (or '-u') is required");

  // Everything is checked before the token is asked for, read or stored: bad input costs nothing.
  if (auto s = CheckGitAccount(name, type, url, user); !s) return Wrap("failed to save Git account: ", s.error());
  std::string kind = Lower(TrimSpace(type));
  if (kind.empty()) kind = git::InferProviderType(url);
  std::optional<std::string> mapped_from;
  if (kind == "github" && isGitHubWebAddress(url)) mapped_from = std::exchange(url, std::string(kGitHubAPI));
  std::optional<std::string> enterprise = kind == "github" ? enterpriseAPIURL(url) : std::nullopt;

  auto secret = from_environment.empty() ? secretFlagValue(app, "token", token, "Token for account '" + name + "': ")
                                         : Result<std::string>(from_environment);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (mapped_from) {
    cmd.Out() << mapped_from.value() << " is GitHub's web address: storing its API endpoint " << kGitHubAPI
              << " instead.\n";
  }
  if (auto s = SaveGitAccount(app, name, type, url, from_environment.empty() ? *secret : "", user); !s) {
    if (s.error().Is(ErrorCode::kKeyringUnavailable) && s.error().cause() != nullptr) {
      GitAccount account{kind, url, user, ""};
      return Wrap("failed to save Git account: ", *s.error().cause(),
                  ": set " + token_variable + " to the token and run '" +
                      configureCommand(TrimSpace(name), account, false) + "' again without --token");
    }
    return Wrap("failed to save Git account: ", s.error());
  }
  if (from_environment.empty()) {
    cmd.Out() << "✅ Git account '" << name << "' (" << url << ") successfully saved (token stored in OS keyring).\n";
  } else {
    cmd.Out() << "✅ Git account '" << name << "' (" << url << ") successfully saved (token taken from "
              << token_variable << ", not stored).\n";
  }

  bool works = false;
  if (!no_check) {
    // The account as saved, its type and URL after the defaults.
    auto config = LoadAppConfig(app);
    std::string key(TrimSpace(name));
    if (config && config->GitAccounts.contains(key)) {
      works = checkToken(app, cmd, key, config->GitAccounts.at(key), *secret);
    } else {
      cmd.Err() << "⚠️  Warning: the token could not be checked: the saved account could not be read back\n";
    }
  }
  // Once the token has worked at this URL, it is the right one.
  if (enterprise && !works) {
    cmd.Err() << "Hint: a GitHub Enterprise Server answers its API under /api/v3; if this is one, run configure "
                 "again with --url "
              << *enterprise << "\n";
  }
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
                         // an empty URL of type github or gitlab is the public API, as for the account's client
                         {"host", git::GitHost(account.URL.empty() ? git::DefaultBaseURL(account.Type)
                                                                   : std::string_view(account.URL))},
                         {"api_url", account.URL},
                         {"user", account.Username},
                         {"default", name == config->DefaultGitAccount}});
    }
    return writeJSON(cmd.Out(), records);
  }
  if (config->GitAccounts.empty()) {
    cmd.Out() << "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token -'\n";
    return {};
  }
  // The user name matters only where some account has one: the column shows then, "-" for the others.
  bool withUser = std::ranges::any_of(config->GitAccounts, [](const auto& a) { return !a.second.Username.empty(); });
  cli::TabWriter table(cmd);
  if (!cmd.GetBool("no-header").value_or(false)) {
    table.Write(withUser ? "ACCOUNT\tTYPE\tURL\tUSER\tDEFAULT\n" : "ACCOUNT\tTYPE\tURL\tDEFAULT\n");
    table.Write(withUser ? "-------\t----\t---\t----\t-------\n" : "-------\t----\t---\t-------\n");
  }
  for (const auto& [name, account] : config->GitAccounts) {  // natural name order
    std::string user = !withUser ? "" : (account.Username.empty() ? "-" : account.Username) + "\t";
    table.Write(name + "\t" + account.Type + "\t" + account.URL + "\t" + user +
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
