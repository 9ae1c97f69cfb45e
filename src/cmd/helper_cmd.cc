#include "cmd/helper_cmd.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace ostrel::cmd {

Status ChangeTally::Finish(std::ostream& out, bool incomplete_read) {
  // Changes that were never handed to the server at all were not started either.
  std::size_t not_started = not_started_ + (total_ - std::min(total_, done_ + failed_ + not_started_));
  bool interrupted = interrupt::Count() > 0;
  if (not_started > 0 && interrupted) out << "Interrupted: " << not_started << " change(s) not started.\n";
  if (aborted_ > 0) out << aborted_ << " request(s) were aborted and may or may not have taken effect.\n";
  out.flush();
  if (interrupted || failed_ > 0 || not_started > 0 || incomplete_read) return incompleteRun();
  return {};
}

Status missingRequirement(cli::Command& cmd, std::string message) {
  cmd.PrintHelp();
  cmd.Err() << "\n";
  return Fail(std::move(message));
}

}  // namespace ostrel::cmd
