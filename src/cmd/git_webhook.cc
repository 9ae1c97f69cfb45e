// `git webhook`: list, delete and prune webhooks.
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

void addWebhookCommands(App&, cli::Command& git) {
  cli::Command& group = git.AddCommand();
  group.use = "webhook";
  group.aliases = {"webhooks", "hook", "hooks"};
  group.short_help = "Manage Git webhooks";
  group.long_help = "Commands to list, delete, and prune webhooks in Git repositories.";

  cli::Command& list = group.AddCommand();
  list.use = "list <owner/repo>";
  list.short_help = "List all webhooks configured for a specific repository";
  list.args = cli::ExactArgs(1);
  list.run = [](cli::Command& cmd, const Args&) { return notAvailableYet(cmd); };
  list.Flags().String("account", 'A', "", "Select specific Git account (default: configured default account)");

  cli::Command& del = group.AddCommand();
  del.use = "delete <owner/repo>";
  del.aliases = {"del", "remove", "rm"};
  del.short_help = "Delete webhooks from a repository";
  del.long_help =
      "Deletes webhooks from a repository by ID, URL filter, or all at once.\n"
      "\n"
      "Examples:\n"
      "  ostrel git webhook delete Docker/authentik --id 12\n"
      "  ostrel git webhook delete Docker/authentik --all\n"
      "  ostrel git webhook delete Docker/authentik --url ci.example.com";
  del.args = cli::ExactArgs(1);
  del.run = [](cli::Command& cmd, const Args&) { return notAvailableYet(cmd); };
  auto& df = del.Flags();
  df.String("account", 'A', "", "Select specific Git account (default: configured default account)");
  df.Int64("id", 'i', 0, "ID of the webhook to delete");
  df.Bool("all", 'a', false, "Delete all webhooks in the repository");
  df.String("url", 'u', "", "Delete webhooks whose target URL contains this string");
  df.Bool("yes", 'y', false, "Skip interactive confirmation prompt");

  cli::Command& prune = group.AddCommand();
  prune.use = "prune [flags]";
  prune.aliases = {"clean", "cleanup", "delete-all", "remove-all"};
  prune.short_help = "Delete webhooks matching a specific target URL across repositories";
  prune.long_help =
      "Searches repositories for webhooks with the given target URL and batch deletes them.\n"
      "Supports pruning within the default account, a specific account, or across all configured accounts "
      "using '--all-accounts'.\n"
      "\n"
      "Examples:\n"
      "  # Preview matching webhooks without deleting (Dry-Run):\n"
      "  ostrel git webhook prune --url ci.example.com --dry-run\n"
      "\n"
      "  # Prune matching webhooks in default account:\n"
      "  ostrel git webhook prune --url ci.example.com\n"
      "\n"
      "  # Prune matching webhooks across ALL configured accounts:\n"
      "  ostrel git webhook prune --url ci.example.com --all-accounts -y";
  prune.run = [](cli::Command& cmd, const Args&) { return notAvailableYet(cmd); };
  auto& pf = prune.Flags();
  pf.String("url", 'u', "", "Target URL filter of webhooks to delete (required)");
  pf.Bool("dry-run", 0, false, "Preview webhooks that would be deleted without modifying anything");
  pf.Bool("yes", 'y', false, "Skip interactive confirmation prompt");
  pf.String("account", 'A', "", "Select specific Git account");
  pf.Bool("all-accounts", 0, false, "Search and delete across all configured Git accounts");
}

}  // namespace ostrel::cmd
