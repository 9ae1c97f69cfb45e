// The `git` group: account commands and the repository listing.
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

namespace {

/// The listing behind both `git list` and `git list repos`.
Status runListRepos(App&, cli::Command& cmd, const Args&) { return notAvailableYet(cmd); }

void addListFlags(cli::Command& cmd) {
  cmd.Flags().String("account", 'A', "", "Select a specific Git account (default: configured default account)");
  cmd.Flags().Bool("all-accounts", 0, false, "List repositories across ALL configured Git accounts");
}

}  // namespace

void addGitCommands(App& app, cli::Command& root) {
  cli::Command& git = root.AddCommand();
  git.use = "git";
  git.short_help = "Git repository management (Multi-Account: Gitea / Forgejo / GitHub)";
  git.long_help = "Manage Git repositories, accounts, webhooks, and PR settings across multiple Git providers.";

  cli::Command& configure = git.AddCommand();
  configure.use = "configure [flags]";
  configure.short_help = "Configure a Git provider account";
  configure.long_help =
      "Saves Git account metadata to ~/.ostrel.yaml and securely stores the Personal Access Token in the OS "
      "keyring.\n"
      "\n"
      "Examples:\n"
      "  # Configure a Gitea account:\n"
      "  ostrel git configure --name gitea --url https://git.example.com --token <your-token>\n"
      "\n"
      "  # Configure a GitHub account:\n"
      "  ostrel git configure --name github --type github --token <your-github-token>";
  configure.run = bindRun(app, runGitConfigure);
  configure.Flags().String("name", 'n', "", "Unique name for the Git account (e.g. 'gitea', 'github', 'work')");
  configure.Flags().String("type", 0, "", "Git provider type: 'gitea', 'forgejo', or 'github' (optional, auto-detected)");
  configure.Flags().String("url", 'u', "", "Git API Base URL (e.g. https://git.example.com or https://api.github.com)");
  configure.Flags().String("token", 't', "", "Git Personal Access Token (required)");
  configure.Flags().String("user", 0, "", "Optional username");

  cli::Command& accounts = git.AddCommand();
  accounts.use = "accounts";
  accounts.aliases = {"account-list", "list-accounts"};
  accounts.short_help = "List all configured Git accounts";
  accounts.run = bindRun(app, runGitAccounts);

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
  list.run = bindRun(app, runListRepos);
  addListFlags(list);

  cli::Command& repos = list.AddCommand();
  repos.use = "repos";
  repos.short_help = "List all repositories along with their webhooks";
  repos.run = bindRun(app, runListRepos);
  addListFlags(repos);

  addInitRepoCommand(app, git);
  addPrAutodelCommands(app, git);
  addWebhookCommands(app, git);
}

}  // namespace ostrel::cmd
