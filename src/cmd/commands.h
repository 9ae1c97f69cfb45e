// The commands of the tree: the functions that attach each group to its parent, and the run functions.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

// Groups and their commands, each attached to its parent (root.cc and git.cc call these).
void addGitCommands(App& app, cli::Command& root);
void addKmdCommands(App& app, cli::Command& root);
void addKmdWebhooksCommand(App& app, cli::Command& kmd);
void addInitRepoCommand(App& app, cli::Command& git);
void addPrAutodelCommands(App& app, cli::Command& git);
void addWebhookCommands(App& app, cli::Command& git);
/// `status`: whether the settings, the keyring, Komodo and the Git accounts work.
void addStatusCommand(App& app, cli::Command& root);
/// `version` and the root's `--version`.
void addVersionCommand(cli::Command& root);
/// "ostrel VERSION" (with the commit of a checkout) and libcurl's version line, each ending in a newline.
std::string versionText();

// git account commands
Status runGitConfigure(App& app, cli::Command& cmd, const Args& args);
Status runGitAccounts(App& app, cli::Command& cmd, const Args& args);
Status runGitSetDefault(App& app, cli::Command& cmd, const Args& args);
Status runGitDeleteAccount(App& app, cli::Command& cmd, const Args& args);

// kmd commands
Status runKmdConfigure(App& app, cli::Command& cmd, const Args& args);
Status runKmdList(App& app, cli::Command& cmd, const Args& args);

}  // namespace ostrel::cmd
