#include "cmd/helper_cmd.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <utility>

#include "base/terminal.h"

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

bool canAskForSecret(const App& app) { return app.input_is_terminal && app.read_hidden_line; }

Status oneFromStandardInput(std::initializer_list<std::pair<std::string_view, std::string_view>> flags) {
  std::vector<std::string> dashes;
  for (const auto& [name, value] : flags) {
    if (value == "-") dashes.push_back("--" + std::string(name));
  }
  if (dashes.size() < 2) return {};
  std::string names;
  for (std::size_t i = 0; i < dashes.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == dashes.size() ? " and " : ", ") + dashes[i];
  }
  return Fail(names + (dashes.size() == 2 ? " cannot both be -" : " cannot all be -") +
              ": standard input holds one value. Leave the others out to be asked for them at a terminal");
}

Result<std::string> secretFlagValue(App& app, std::string_view name, const std::string& value,
                                    std::string_view prompt) {
  const std::string flag = "--" + std::string(name);
  if (value != "-" && !(value.empty() && canAskForSecret(app))) return value;
  std::string line;
  if (canAskForSecret(app)) {
    auto typed = app.read_hidden_line(prompt);
    // The newline typed did not show.
    *app.io.err << "\n" << std::flush;
    if (!typed) return Wrap("cannot read " + flag + " from the terminal: ", std::move(typed.error()));
    if (typed->empty()) return Fail("no value typed for " + flag);
    return std::move(*typed);
  }
  if (app.io.in == nullptr) return Fail("no value for " + flag + " on standard input");
  for (char c; app.io.in->get(c) && c != '\n';) {
    if (line.size() >= kMaxHiddenLine) {
      return Fail(flag + " -: the line on standard input is longer than " + std::to_string(kMaxHiddenLine) +
                  " bytes");
    }
    line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return Fail("no value for " + flag + " on standard input");
  return line;
}

}  // namespace ostrel::cmd
