// What the commands share: the reply to a missing requirement, and the binding of run functions to the run's App.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace ostrel::cmd {

using Args = std::vector<std::string>;

/// For a command that lacks what says what to act on: its help on standard output, an empty line on standard
/// error, and the error `message`, which the framework prints after "Error: ".
Status missingRequirement(cli::Command& cmd, std::string message);

/// Whether a secret flag left out can be asked for: standard input is a terminal that can be read without echo.
bool canAskForSecret(const App& app);

/// Standard input holds one value a run: fails, naming them, when more than one of these flags (name, value) is
/// "-". Checked before any of them is read.
Status oneFromStandardInput(std::initializer_list<std::pair<std::string_view, std::string_view>> flags);

/// The value of the secret flag `--name`. "-", and an empty value where canAskForSecret, stand for one line of
/// standard input: at a terminal typed without echo after `prompt` (written to standard error), else read as it
/// comes; its newline, and a carriage return before it, are dropped, and an empty line is an error. Any other
/// value, and an empty one where nothing can be asked, is returned as it is.
Result<std::string> secretFlagValue(App& app, std::string_view name, const std::string& value,
                                    std::string_view prompt);

/// The end of a run that printed all it could and a line for each thing it could not do or read: exit status 1
/// and no further message.
inline std::unexpected<Error> incompleteRun() { return Fail(Error("", ErrorCode::kIncomplete)); }

/// The results of a run of changes as they come, and its truthful end. While it lives, an interrupt stops new
/// changes instead of ending the process.
class ChangeTally {
 public:
  explicit ChangeTally(std::size_t total) : total_(total) {}
  /// Counts one result; false for a change that was never started, which has no line of its own.
  template <class R>
  bool Take(const R& result) {
    if (result) {
      ++done_;
      return true;
    }
    if (result.error().Is(ErrorCode::kNotStarted)) {
      ++not_started_;
      return false;
    }
    if (result.error().Is(ErrorCode::kAborted)) ++aborted_;
    ++failed_;
    return true;
  }
  std::size_t Done() const { return done_; }
  /// After the summary line: what an interrupt left ("Interrupted: K change(s) not started." and the aborted
  /// requests), then the run's end: status 1 when anything asked was not done or, with `incomplete_read`, not read.
  Status Finish(std::ostream& out, bool incomplete_read = false);

 private:
  std::size_t total_;
  std::size_t done_ = 0, failed_ = 0, not_started_ = 0, aborted_ = 0;
  interrupt::ChangesGuard guard_;
};

/// A run function bound to the run's App.
inline cli::RunFunc bindRun(App& app, Status (*fn)(App&, cli::Command&, const Args&)) {
  return [&app, fn](cli::Command& cmd, const Args& args) { return fn(app, cmd, args); };
}

}  // namespace ostrel::cmd
