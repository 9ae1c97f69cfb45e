// `git init-repo`: create a remote repository and publish the current directory to it.
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

void addInitRepoCommand(App&, cli::Command& git) {
  cli::Command& init = git.AddCommand();
  init.use = "init-repo [name]";
  init.aliases = {"init", "create", "new"};
  init.short_help = "Create a remote Git repository and push the current project directory";
  init.long_help =
      "Creates a new remote repository on your configured Git provider (Gitea / Forgejo / GitHub)\n"
      "for the current working directory, initializes Git locally if needed, creates an initial commit,\n"
      "and pushes the branch to remote origin.\n"
      "\n"
      "Examples:\n"
      "  # Create repo with current directory name and push:\n"
      "  ostrel git init-repo\n"
      "\n"
      "  # Create repo with custom name under an organization:\n"
      "  ostrel git init-repo my-service --org Docker\n"
      "\n"
      "  # Create private repo on GitHub:\n"
      "  ostrel git init-repo --account github --private\n"
      "\n"
      "  # Custom branch and commit message:\n"
      "  ostrel git init-repo -b main -m \"Initial commit created by ostrel\"";
  init.run = [](cli::Command& cmd, const Args&) { return notAvailableYet(cmd); };
  auto& f = init.Flags();
  f.String("account", 'A', "", "Git account to create the repository on (default: active default account)");
  f.String("org", 'o', "", "Organization or owner under which to create the repository");
  f.String("owner", 0, "", "Alias for --org");
  f.Bool("private", 'p', false, "Make the repository private");
  f.String("description", 'd', "", "Repository description");
  f.String("branch", 'b', "main", "Initial/default branch name");
  f.String("message", 'm', "Initial commit created by ostrel", "Commit message for the initial commit");
  f.Bool("https", 0, false, "Use HTTPS clone URL instead of SSH for git remote");
}

}  // namespace ostrel::cmd
