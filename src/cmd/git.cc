// The `git` group: account commands and the repository listing.
#include <map>

#include "cli/command.h"
#include "cli/tabwriter.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/options.h"
#include "cmd/output.h"
#include "cmd/records.h"

namespace ostrel::cmd {

namespace {

struct ListReposOptions {
  std::string Account;
  bool AllAccounts = false;
  bool NoHeader = false;
  std::string Output = "table";
};

nlohmann::ordered_json repoRecord(std::string_view host, const git::RepositoryWithHooks& r) {
  auto hooks = nlohmann::ordered_json::array();
  for (const auto& h : r.Hooks) hooks.push_back(hookRecord(h));
  auto autoDelete = r.AutoDeleteBranch();  // null when unknown
  return {{"account", r.AccountName},
          {"host", host},
          {"repository", r.FullName},
          {"description", r.Description},
          {"private", r.Private},
          {"fork", r.Fork},
          {"default_branch", r.DefaultBranch},
          {"auto_delete_branch", autoDelete ? nlohmann::ordered_json(*autoDelete) : nlohmann::ordered_json()},
          {"html_url", r.HTMLURL},
          {"clone_url", r.CloneURL},
          {"ssh_url", r.SSHURL},
          {"updated_at", jsonTime(r.UpdatedAt)},
          {"webhooks", r.HooksError ? nlohmann::ordered_json(nullptr) : std::move(hooks)}};
}

// "?" when the listing could not learn the setting: never "no" for what is not known.
std::string autoDeleteCell(const git::Repository& r) {
  auto on = r.AutoDeleteBranch();
  return on ? (*on ? "yes" : "no") : "?";
}

std::string webhooksCell(const git::RepositoryWithHooks& r) {
  if (r.HooksError) return "?";  // unknown, which "-" (none) would hide
  if (r.Hooks.empty()) return "-";
  std::string out;
  for (const auto& h : r.Hooks) {
    if (!out.empty()) out += ", ";
    out += h.TargetURL() + " (" + (h.Active ? "active" : "inactive") + ")";
  }
  return out;
}

/// The listing behind both `git list` and `git list repos`.
Status runListRepos(App& app, cli::Command& cmd, const ListReposOptions& opts) {
  auto format = parseOutputFormat(opts.Output);
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format == OutputFormat::kJSON) app.progress.Disable();
  auto clients = getSelectedGitClients(app, opts.Account, opts.AllAccounts);
  if (!clients) return std::unexpected(std::move(clients.error()));
  std::vector<git::RepositoryWithHooks> repos;
  // What could not be read is a warning each; the rest is printed, and the run ends with 1.
  bool incomplete = false;
  for (const auto& client : *clients) {
    auto listed = client.ListRepositoriesWithHooks();
    if (!listed) {
      cmd.Err() << "⚠️  Warning retrieving account '" << client.AccountName << "': " << listed.error().message()
                << "\n";
      incomplete = true;
      continue;
    }
    std::size_t unknown = 0;
    const Error* why = nullptr;
    for (const auto& r : *listed) {
      if (r.AutoDeleteError) {
        if (unknown++ == 0) why = &*r.AutoDeleteError;
      }
      if (!r.HooksError) continue;
      cmd.Err() << "⚠️  Warning retrieving webhooks of '" << r.FullName << "' in account '" << client.AccountName
                << "': " << r.HooksError->message() << "\n";
      incomplete = true;
    }
    // One line for the account: a refused query leaves all of its repositories unknown at once.
    if (unknown > 0) {
      cmd.Err() << "⚠️  Warning retrieving the branch auto-delete setting of " << unknown << " repositories in account '"
                << client.AccountName << "': " << why->message() << "\n";
      incomplete = true;
    }
    repos.insert(repos.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  }
  if (*format == OutputFormat::kJSON) {
    auto records = nlohmann::ordered_json::array();
    std::map<std::string, std::string> host_of;  // by account name
    for (const auto& client : *clients) host_of.emplace(client.AccountName, git::GitHost(client.BaseURL));
    for (const auto& r : repos) records.push_back(repoRecord(host_of[r.AccountName], r));
    if (auto s = writeJSON(cmd.Out(), records); !s) return s;
    return incomplete ? incompleteRun() : Status{};
  }
  if (repos.empty()) {
    cmd.Out() << "No repositories found.\n";
    return incomplete ? incompleteRun() : Status{};
  }
  bool withAccount = opts.AllAccounts || clients->size() > 1;
  cli::TabWriter w(cmd);
  if (!opts.NoHeader) {
    if (withAccount) {
      w.Write("ACCOUNT\tREPOSITORY\tSTATUS\tBRANCH\tPR AUTO-DEL\tWEBHOOKS\n");
      w.Write("-------\t----------\t------\t------\t-----------\t--------\n");
    } else {
      w.Write("REPOSITORY\tSTATUS\tBRANCH\tPR AUTO-DEL\tWEBHOOKS\n");
      w.Write("----------\t------\t------\t-----------\t--------\n");
    }
  }
  for (const auto& r : repos) {
    // GitLab names its visibility, "internal" among them; the other dialects say private or not.
    std::string visibility = r.Visibility.empty() ? (r.Private ? "private" : "public") : r.Visibility;
    std::string status = visibility + (r.Fork ? " (fork)" : "");
    std::string row = r.FullName + "\t" + status + "\t" + (r.DefaultBranch.empty() ? "-" : r.DefaultBranch) +
                      "\t" + autoDeleteCell(r) + "\t" + webhooksCell(r) + "\n";
    w.Write(withAccount ? r.AccountName + "\t" + row : row);
  }
  if (auto s = w.Flush(); !s) return s;
  return incomplete ? incompleteRun() : Status{};
}

void defineListRepos(App& app, cli::Command& cmd) {
  cmd.long_help = cmd.short_help +
                  ".\n"
                  "\n"
                  "The exit status is 1 when any account or repository could not be read; the output holds the rest.\n"
                  "A repository whose webhooks could not be listed shows \"?\" in WEBHOOKS (null in --output json).\n"
                  "\n" +
                  membersHelp(kRepoMembers, "webhooks", kRepoHookMembers);
  OptionsOf<ListReposOptions> o(cmd);
  o.String("account", 'A', "Select a specific Git account (default: configured default account)",
           &ListReposOptions::Account);
  o.Bool("all-accounts", 0, "List repositories across ALL configured Git accounts", &ListReposOptions::AllAccounts);
  o.Inherited("no-header", &ListReposOptions::NoHeader);
  addOutputFlag(cmd);
  o.Inherited("output", &ListReposOptions::Output);
  o.Run(app, runListRepos);
}

}  // namespace

void addGitCommands(App& app, cli::Command& root) {
  cli::Command& git = root.AddCommand();
  git.use = "git";
  git.short_help = "Git repository management (Multi-Account: Gitea / Forgejo / GitHub / GitLab)";
  git.long_help = "Manage Git repositories, accounts, webhooks, and PR settings across multiple Git providers.";

  cli::Command& configure = git.AddCommand();
  configure.use = "configure [flags]";
  configure.short_help = "Configure a Git provider account";
  configure.long_help =
      "Saves Git account metadata to ~/.ostrel.yaml and securely stores the Personal Access Token in the OS "
      "keyring.\n"
      "\n"
      "Left out at a terminal, the token is asked for and not shown as it is typed; --token - reads it from\n"
      "standard input (one line). A token given on the command line is seen by other users in the process list and\n"
      "kept in the shell's history. With the account's variable OSTREL_GIT_<NAME>_TOKEN set (where there is no\n"
      "keyring, say), --token can be left out: the variable supplies the token and nothing is stored.\n"
      "\n"
      "--type is gitea, forgejo, github or gitlab (a URL holding \"gitlab\" gives gitlab); the URL starts with\n"
      "http:// or https://. For GitHub, the web address https://github.com is stored as its API endpoint\n"
      "https://api.github.com; a GitLab account without a URL is https://gitlab.com/api/v4. After saving, one\n"
      "request (within 10 s) checks the token and prints the user it signs in as, or a warning that leaves the\n"
      "account saved and the exit status 0; --no-check skips it.\n"
      "\n"
      "Examples:\n"
      "  # Configure a Gitea account (the token is asked for):\n"
      "  ostrel git configure --name gitea --url https://git.example.com\n"
      "\n"
      "  # Configure a GitHub account, the token read from standard input:\n"
      "  ostrel git configure --name github --type github --token - < github-token.txt";
  configure.run = bindRun(app, runGitConfigure);
  configure.Flags().String("name", 'n', "", "Unique name for the Git account (e.g. 'gitea', 'github', 'work')");
  configure.Flags().String("type", 0, "", "Git provider type: 'gitea', 'forgejo', 'github' or 'gitlab' (optional, auto-detected)");
  configure.Flags().String("url", 'u', "", "Git API Base URL (e.g. https://git.example.com or https://api.github.com)");
  configure.Flags().String("token", 't', "",
                           "Git Personal Access Token, or - to read it from standard input (asked for at a terminal "
                           "when left out)");
  configure.Flags().String("user", 0, "", "Optional username");
  configure.Flags().Bool("no-check", 0, false, "Save without checking the token with the server");

  cli::Command& accounts = git.AddCommand();
  accounts.use = "accounts";
  accounts.aliases = {"account-list", "list-accounts"};
  accounts.short_help = "List all configured Git accounts";
  accounts.long_help = accounts.short_help + ".\n\n" + membersHelp(kAccountMembers);
  accounts.run = bindRun(app, runGitAccounts);
  addOutputFlag(accounts);

  cli::Command& set_default = git.AddCommand();
  set_default.use = "set-default <account_name>";
  set_default.short_help = "Set the default active Git account";
  set_default.args = cli::ExactArgs(1);
  set_default.run = bindRun(app, runGitSetDefault);

  cli::Command& delete_account = git.AddCommand();
  delete_account.use = "delete-account <account_name>";
  delete_account.aliases = {"rm-account", "del-account"};
  delete_account.short_help = "Delete a configured Git account";
  delete_account.args = cli::ExactArgs(1);
  delete_account.run = bindRun(app, runGitDeleteAccount);

  cli::Command& list = git.AddCommand();
  list.use = "list";
  list.short_help = "List Git resources (e.g. repos)";
  defineListRepos(app, list);

  cli::Command& repos = list.AddCommand();
  repos.use = "repos";
  repos.short_help = "List all repositories along with their webhooks";
  defineListRepos(app, repos);

  addInitRepoCommand(app, git);
  addPrAutodelCommands(app, git);
  addWebhookCommands(app, git);
}

}  // namespace ostrel::cmd
