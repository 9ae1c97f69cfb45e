// The command framework: nested commands with aliases, flags, help, suggestions and shell completion.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::cli {

class Command;

/// Where a run reads and writes.
struct IO {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int out_columns = 0;  // width of the terminal that standard output shows on; 0 when it is no terminal
};

/// Shell completion directives; the values are the ones the generated scripts understand.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

/// Candidates for the word being completed and the directive for the shell.
struct Completion {
  std::vector<std::string> candidates;
  int directive = kDirectiveDefault;
};

/// A completer: the command (flags typed so far already parsed into it), positional words, partial word.
using Completer =
    std::function<Completion(Command& cmd, const std::vector<std::string>& args, std::string_view to_complete)>;
/// A run function or hook: the command and its positional words.
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
/// A positional-argument validator.
using ArgsValidator = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

/// Succeeds for exactly n positional words, else "accepts %d arg(s), received %d".
ArgsValidator ExactArgs(int n);

enum class FlagType { kBool, kString, kInt64 };

/// One flag: its definition and, after parsing, its value in text form.
struct Flag {
  std::string name;
  char shorthand = 0;  // 0 when the flag has no one-letter form
  FlagType type = FlagType::kString;
  std::string usage;
  std::string default_value;  // text form: "false", "0", "" ...
  std::string value;          // current value in text form
  std::vector<std::string> values;  // a text flag's every value on the command line, in order (value is the last)
  std::string noun;           // what the value names, for its errors ("webhook id"); empty: "value for --name"
  bool changed = false;       // set on the command line
  Completer completer;        // completes the flag's value; may be empty
};

/// The flags defined on one command (its own, or its persistent ones).
class FlagSet {
 public:
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Int64(std::string name, char shorthand, std::int64_t def, std::string usage);

  Flag* Lookup(std::string_view name);
  Flag* LookupShort(char shorthand);
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& Add(std::string name, char shorthand, FlagType type, std::string def, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

/// One command of the tree; a command without a run function is a group.
class Command {
 public:
  std::string use;         // first word is the name; the rest documents arguments
  std::vector<std::string> aliases;
  std::string short_help;  // one line, shown in the parent's list
  std::string long_help;   // shown by --help; short_help when empty
  std::string example;     // shown under "Examples:"
  bool hidden = false;     // left out of help listings and suggestions
  RunFunc run;             // empty for a group
  RunFunc persistent_pre_run;  // runs before the run function of this command and its descendants
  ArgsValidator args;      // empty: any number of positional words
  Completer valid_args;    // completes positional words; may be empty
  bool disable_flag_parsing = false;  // every word after the command reaches the run function as it stands
  /// Groups of flags of which a run may set at most one each; checked before any hook or run function.
  std::vector<std::vector<std::string>> exclusive_flags;
  /// On the root: the text `--version` prints (a flag the framework adds when this is set).
  std::function<std::string()> version;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  /// Adds a new empty subcommand and returns it.
  Command& AddCommand();

  /// Registers a function that runs once per run, after flags are parsed and before the run function (root only).
  void OnInitialize(std::function<void()> init);

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  /// Any flag of the merged set: own flags, own persistent flags, persistent flags of ancestors.
  Flag* LookupFlag(std::string_view name);
  Result<bool> GetBool(std::string_view name);
  Result<std::string> GetString(std::string_view name);
  Result<std::int64_t> GetInt64(std::string_view name);

  std::string Name() const;
  std::string CommandPath() const;  // "ostrel git webhook list"
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  bool Runnable() const { return static_cast<bool>(run); }
  /// The name or alias this run used to select the command.
  const std::string& CalledAs() const { return called_as_; }

  void SetSilenceUsage(bool v) { silence_usage_ = v; }
  bool SilenceUsage() const { return silence_usage_; }

  /// The run's streams (set on the root by Execute).
  std::istream& In();
  std::ostream& Out();
  std::ostream& Err();
  /// The width of the terminal standard output shows on, 0 when it goes to no terminal.
  int OutColumns();
  void SetIO(IO io) { io_ = io; }

  /// The full help text, as `--help` prints it.
  std::string HelpText();
  /// The usage text printed after flag and argument errors.
  std::string UsageText();
  /// Prints the help to standard output.
  void PrintHelp();

 private:
  friend class Runner;
  std::string use_line() const;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<std::function<void()>> initializers_;
  bool silence_usage_ = false;
  bool builtin_help_ = false;  // the framework's own `help` command
  std::string called_as_;
  IO io_;
};

/// Runs the tree on the arguments (without the program name); prints errors; returns the exit status, 0 or 1.
int Execute(Command& root, const std::vector<std::string>& args, IO io);

}  // namespace ostrel::cli
