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
      "Saves the Komodo URL to ~/.ostrel.yaml and securely stores the API Key and API Secret in the OS keyring.\n"
      "\n"
      "Left out at a terminal, key and secret are asked for and not shown as they are typed; - for one of them\n"
      "reads it from standard input (one line). Values given on the command line are seen by other users in the\n"
      "process list and kept in the shell's history. The URL starts with http:// or https://.\n"
      "\n"
      "After saving, one read request (within 10 s) checks key and secret, or warns and leaves them saved with\n"
      "the exit status 0; --no-check skips it.";
  configure.example =
      "  # Key and secret asked for at the terminal:\n"
      "  ostrel kmd configure --url https://komodo.example.com\n"
      "\n"
      "  # The secret read from standard input:\n"
      "  ostrel kmd configure --url https://komodo.example.com --key <api-key> --secret - < komodo-secret.txt";
  configure.run = bindRun(app, runKmdConfigure);
  configure.Flags().String("url", 'u', "", "Komodo API Base URL (e.g. https://komodo.example.com)");
  configure.Flags().String("key", 'k', "",
                           "Komodo API Key, or - to read it from standard input (asked for at a terminal when left "
                           "out)");
  configure.Flags().String("secret", 's', "",
                           "Komodo API Secret, or - to read it from standard input (asked for at a terminal when "
                           "left out)");
  configure.Flags().Bool("no-check", 0, false, "Save without checking key and secret with Komodo");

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
