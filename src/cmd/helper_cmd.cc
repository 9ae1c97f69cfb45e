#include "cmd/helper_cmd.h"

#include <ostream>
#include <utility>

namespace ostrel::cmd {

Status notAvailableYet(const cli::Command& cmd) {
  std::string message = "'";
  message += cmd.CommandPath();
  message += "' is not available yet";
  return Fail(std::move(message));
}

Status missingRequirement(cli::Command& cmd, std::string message) {
  cmd.PrintHelp();
  cmd.Err() << "\n";
  return Fail(std::move(message));
}

}  // namespace ostrel::cmd
