// What the commands share: the reply to a missing requirement, and the binding of run functions to the run's App.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace ostrel::cmd {

using Args = std::vector<std::string>;

/// For a command that lacks what says what to act on: its help on standard output, an empty line on standard
/// error, and the error `message` (which begins with "❌ Error: ").
Status missingRequirement(cli::Command& cmd, std::string message);

/// The end of a run that printed all it could and a line for each thing it could not do or read: exit status 1
/// and no further message.
inline std::unexpected<Error> incompleteRun() { return Fail(Error("", ErrorCode::kIncomplete)); }

/// A run function bound to the run's App.
inline cli::RunFunc bindRun(App& app, Status (*fn)(App&, cli::Command&, const Args&)) {
  return [&app, fn](cli::Command& cmd, const Args& args) { return fn(app, cmd, args); };
}

}  // namespace ostrel::cmd
