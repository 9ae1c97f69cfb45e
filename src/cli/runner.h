// The framework's internals shared by command.cc, help.cc and complete.cc: flag sets, command lookup, parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace ostrel::cli {

/// Go's %q: the text in double quotes with escapes.
std::string Quote(std::string_view text);
/// Case-insensitive edit distance.
int EditDistance(std::string_view a, std::string_view b);
/// `text` without trailing white space.
std::string TrimRight(std::string_view text);
/// The value placeholder and the help text: a `word` in backquotes names the value, else the flag's type does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f);
/// Whether the flag's default is its type's zero value, which help leaves unmentioned.
bool DefaultIsZero(const Flag& f);

/// Adds the hidden completion-request command and the `completion` command to the root.
void AddCompletionCommands(Command& root);

/// The command a run selects and the words left for it.
struct Found {
  Command* cmd = nullptr;
  std::vector<std::string> args;
  std::optional<Error> error;  // a word under a group that names none of its subcommands; ends in the help pointer
};

/// Flag words and positional words after parsing.
struct Parsed {
  std::vector<std::string> args;
  bool saw_dash = false;  // "--" ended the flags
};

/// Reaches into Command for the parts of a run that its public interface leaves out.
class Runner {
 public:
  /// Adds help and completion commands and help flags, and resets every flag to its default.
  static void Prepare(Command& root);
  static void EnsureHelpFlag(Command& cmd);

  /// Own flags, own persistent flags, then the persistent flags of ancestors; a name is taken once.
  static std::vector<Flag*> MergedFlags(Command& cmd);
  /// Own flags and own persistent flags, sorted by name.
  static std::vector<Flag*> LocalFlags(Command& cmd);
  /// Ancestors' persistent flags not shadowed by the command's own, sorted by name.
  static std::vector<Flag*> InheritedFlags(Command& cmd);
  static Flag* FindShort(Command& cmd, char shorthand);

  /// Walks the words from the root into subcommands, skipping flags.
  static Found Find(Command& root, const std::vector<std::string>& args);
  /// Parses the merged flag set of `cmd` out of `args`.
  static Result<Parsed> ParseFlags(Command& cmd, const std::vector<std::string>& args);
  /// The text form of `value` for `flag`, or the parse error.
  static Status SetFlag(Flag& flag, std::string_view value);

  /// Shown in help listings, suggestions and completions: not hidden, not help, runnable or with such children.
  static bool IsAvailable(const Command& cmd);
  static bool IsHelpCommand(const Command& cmd) { return cmd.builtin_help_; }
  static bool HasAvailableSubCommands(const Command& cmd);
  static std::vector<Command*> SortedCommands(const Command& cmd);
  /// Visible children of `cmd` whose name is close to `typed` or starts with it.
  static std::vector<std::string> Suggestions(const Command& cmd, std::string_view typed);
  static std::string UseLine(const Command& cmd) { return cmd.use_line(); }
  static void SetCalledAs(Command& cmd, std::string name) { cmd.called_as_ = std::move(name); }
  static const std::vector<std::function<void()>>& Initializers(Command& root) { return root.initializers_; }
  static void MarkHelpCommand(Command& cmd) { cmd.builtin_help_ = true; }
};

}  // namespace ostrel::cli
