// The root command: the global flag, the settings reader set-up and the hook that silences usage.
#include <memory>
#include <string>
#include <utility>

#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_completion.h"

namespace ostrel::cmd {

namespace {

/// Points the settings reader at the home directory; a missing home leaves it empty.
void initConfig(App& app) { app.settings.Init(app.Home(), &app.env); }

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(App& app) {
  auto root = std::make_unique<cli::Command>();
  root->use = "ostrel";
  root->short_help = "ostrel - CLI management tool for Komodo stacks and Git infrastructure";
  root->long_help =
      "ostrel is a fast, lightweight CLI tool for managing Komodo Core stacks,\n"
      "Git repositories, webhooks, and pull-request branch automation across multiple Git providers.\n\n"
      "TLS certificates and host names are always verified. To trust a private certificate authority, set\n"
      "SSL_CERT_FILE to its certificate (PEM) or SSL_CERT_DIR to a hashed directory; both add to the system's store.";
  // Once a command's own run starts, its errors are about the work, not about how it was called.
  root->persistent_pre_run = [](cli::Command& cmd, const Args&) -> Status {
    cmd.SetSilenceUsage(true);
    return {};
  };

  addGitCommands(app, *root);
  addKmdCommands(app, *root);
  addStatusCommand(app, *root);
  addVersionCommand(*root);
  // The targets are checked by a test of the table; a run never fails over a completer.
  attachCompleters(app, *root);

  root->OnInitialize([&app] { initConfig(app); });
  root->PersistentFlags().Bool("no-header", 0, false, "Omit table headers from tabular output");
  return root;
}

}  // namespace ostrel::cmd
