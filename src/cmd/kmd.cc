// The `kmd` group: Komodo Core commands.
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/records.h"

namespace ostrel::cmd {

void addKmdCommands(App& app, cli::Command& root) {
  cli::Command& kmd = root.AddCommand();
  kmd.use = "kmd";
  kmd.short_help = "Komodo management commands";
  kmd.long_help = "Commands for interacting directly with the Komodo Core API.";

  cli::Command& configure = kmd.AddCommand();
  configure.use = "configure [flags]";
  configure.short_help = "Configure Komodo Core API credentials";
  configure.long_help =
      "Saves the Komodo URL to ~/.ostrel.yaml and securely stores the API Key and API Secret in the OS keyring.";
  configure.example = "  ostrel kmd configure --url https://komodo.example.com --key <api-key> --secret <api-secret>";
  configure.run = bindRun(app, runKmdConfigure);
  configure.Flags().String("url", 'u', "", "Komodo API Base URL (e.g. https://komodo.example.com)");
  configure.Flags().String("key", 'k', "", "Komodo API Key (required)");
  configure.Flags().String("secret", 's', "", "Komodo API Secret (required)");

  cli::Command& list = kmd.AddCommand();
  list.use = "list";
  list.short_help = "List all stacks from Komodo Core";
  list.long_help =
      "Retrieves all stacks from Komodo along with their runtime status, git provider, repo, and webhook "
      "configuration.\n"
      "\n"
      "With --output json, tags are given by name (a tag Komodo does not name keeps its id); the exit status is 1\n"
      "when the tags could not be read, and they are then given by id.\n" +
      membersHelp(kStackMembers);
  list.run = bindRun(app, runKmdList);
  addOutputFlag(list);

  addKmdWebhooksCommand(app, kmd);
}

}  // namespace ostrel::cmd
