// `git pr-autodel`: switch the delete-branch-after-merge setting of repositories on or off.
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

namespace {

void addSwitch(cli::Command& group, const char* use, std::vector<std::string> aliases, const char* short_help) {
  cli::Command& cmd = group.AddCommand();
  cmd.use = use;
  cmd.aliases = std::move(aliases);
  cmd.short_help = short_help;
  cmd.run = [](cli::Command& c, const Args&) { return notAvailableYet(c); };
  auto& f = cmd.Flags();
  f.String("owner", 'o', "", "Apply to all repositories belonging to this owner/organization");
  f.Bool("all", 'a', false, "Apply to all accessible repositories");
  f.Bool("yes", 'y', false, "Skip interactive confirmation prompt");
  f.String("account", 'A', "", "Select specific Git account (default: configured default account)");
  f.Bool("all-accounts", 0, false, "Apply across all configured Git accounts");
}

}  // namespace

void addPrAutodelCommands(App&, cli::Command& git) {
  cli::Command& group = git.AddCommand();
  group.use = "pr-autodel";
  group.aliases = {"set-pr-autodel", "pr-branch-del", "autodel"};
  group.short_help = "Enable or disable automatic PR branch deletion after merge";
  group.long_help =
      "Controls the repository setting to automatically delete head branches upon pull request merge.\n"
      "Compatible with Gitea, Forgejo, and GitHub (delete_branch_on_merge).\n"
      "Can be applied to a single repository, all repositories of an owner/organization, or all accessible "
      "repositories.\n"
      "\n"
      "Examples:\n"
      "  # Enable or disable for a single repository:\n"
      "  ostrel git pr-autodel enable Docker/authentik\n"
      "  ostrel git pr-autodel disable Docker/authentik\n"
      "\n"
      "  # For all repositories of an owner/organization (e.g. 'Docker'):\n"
      "  ostrel git pr-autodel enable --owner Docker\n"
      "  ostrel git pr-autodel disable --owner Docker -y\n"
      "\n"
      "  # On a specific Git account (e.g. GitHub):\n"
      "  ostrel git pr-autodel enable --account github --owner my-org\n"
      "\n"
      "  # Globally for ALL accessible repositories:\n"
      "  ostrel git pr-autodel enable --all";

  addSwitch(group, "enable [owner/repo]", {"on", "1", "true"}, "Enable automatic deletion of PR branches after merge");
  addSwitch(group, "disable [owner/repo]", {"off", "0", "false"},
            "Disable automatic deletion of PR branches after merge");
}

}  // namespace ostrel::cmd
