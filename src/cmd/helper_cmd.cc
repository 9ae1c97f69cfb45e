#include "cmd/helper_cmd.h"

#include <ostream>
#include <utility>

namespace ostrel::cmd {

Status missingRequirement(cli::Command& cmd, std::string message) {
  cmd.PrintHelp();
  cmd.Err() << "\n";
  return Fail(std::move(message));
}

}  // namespace ostrel::cmd
