/*
 * Runs a tree of commands on a list of words. Execute stores the streams on the root, has
 * Runner::Prepare add the built-in commands and flags and put the flags back to their defaults,
 * and lets Runner::Find walk down the tree to the command the words select. runCommand then parses
 * the flags into the Flag objects that the tree owns, so the getters, hooks and run functions read
 * the parsed values from the command itself. The search and the parser both resolve names through
 * own flags first and then the persistent flags of ancestors, nearest first, and the two have to
 * agree on that. Failures travel back as error results, and Execute alone turns them into an error
 * line and exit status 1.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "cli/runner.h"

namespace ostrel::cli {

namespace {

/// Go's %q of a single byte, as the flag parser quotes an unknown shorthand.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  // The high half of the byte gives the first digit and the low half the second, so byte 0xC3
  // comes out as '\xc3'.
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

/// A word that the flag skipping of the command search treats as needing the next word as its value.
bool longTakesValue(Command& cmd, std::string_view name) {
  Flag* f = cmd.LookupFlag(name);
  // An unknown name counts as taking a value, because the search may still be above the command
  // that defines the flag. In "list --id 5", read at the root, the 5 is thus skipped and not
  // mistaken for a command word.
  return f == nullptr || f->type != FlagType::kBool;
}

// Follows the same rule for a one-letter flag: only a known boolean leaves the next word alone.
bool shortTakesValue(Command& cmd, char c) {
  Flag* f = Runner::FindShort(cmd, c);
  return f == nullptr || f->type != FlagType::kBool;
}

/// The words of `args` that are neither flags nor flag values, up to "--".
std::vector<std::string> stripFlags(const std::vector<std::string>& args, Command& cmd) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    // A name with "=" carries its value along, so only the bare form uses up another word. The
    // index already stands on that word, and stepping over it may take the index beyond the end,
    // which the loop condition tolerates.
    if (s.starts_with("--") && !has_eq && longTakesValue(cmd, std::string_view(s).substr(2))) {
      ++i;
      continue;
    }
    // Only a lone letter such as "-A" can have its value in the next word here; longer forms such
    // as "-Awork" are skipped as one word.
    if (s.size() == 2 && s[0] == '-' && !has_eq && shortTakesValue(cmd, s[1])) {
      ++i;
      continue;
    }
    // Empty words and a single "-" do not count as command words, although ParseFlags later keeps
    // both as positional words.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

/// `args` without the first word that equals `word` and is no flag value.
std::vector<std::string> argsMinusFirst(const std::vector<std::string>& args, const std::string& word,
                                        Command& cmd) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    // The skipping must match stripFlags exactly, or the word removed would not be the one that
    // was found. With a text flag -A and the words "-A list list", the first "list" is the flag's
    // value and the second one is removed.
    if ((s.starts_with("--") && !has_eq && longTakesValue(cmd, std::string_view(s).substr(2))) ||
        (s.size() == 2 && s[0] == '-' && !has_eq && shortTakesValue(cmd, s[1]))) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == word) {
      // Flags before and after the word keep their places, since ParseFlags reads them later
      // against the command finally selected.
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Tries each child's name and then its aliases before going on to the next child, so on a clash
// the child added first wins. Returns null when nothing matches.
Command* findChild(const Command& cmd, std::string_view word) {
  for (const auto& child : cmd.Commands()) {
    if (child->Name() == word) return child.get();
    for (const auto& alias : child->aliases) {
      if (alias == word) return child.get();
    }
  }
  return nullptr;
}

// Values live in the tree and would otherwise carry over from one Execute to the next. Walks the
// whole subtree, as any command in it may be the one selected.
void resetFlags(Command& cmd) {
  for (FlagSet* set : {&cmd.Flags(), &cmd.PersistentFlags()}) {
    for (const auto& f : set->flags()) {
      f->value = f->default_value;
      f->values.clear();
      f->changed = false;
    }
  }
  for (const auto& child : cmd.Commands()) resetFlags(*child);
}

// Each command gets a help flag of its own because the flag is added to the non-persistent set,
// which descendants do not inherit.
void ensureHelpFlags(Command& cmd) {
  Runner::EnsureHelpFlag(cmd);
  for (const auto& child : cmd.Commands()) ensureHelpFlags(*child);
}

/// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  // Only these spellings count; a mixed form such as "tRUE" matches neither list and gives no
  // value.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

/// Go's rule for underscores in base-prefixed literals: only between digits or after the prefix.
bool underscoreOK(std::string_view s) {
  // Remembers the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore is accepted only straight after
  // '0', so "1_000" and "0x_1f" pass while "_1" and "1__0" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it, so "10_" is refused here.
  return saw != '_';
}

/// A signed 64-bit integer: decimal, or with a 0b, 0o or 0x prefix, underscores between digits. A plain leading
/// zero is decimal: "--id 010" is webhook 10, never 8 as an octal reading would have it. The error says what is
/// wrong in the user's words.
Result<std::int64_t> parseInt64(std::string_view text) {
  auto syntax = [&] { return Fail("not a whole number"); };
  auto range = [&] {
    return Fail(text.starts_with('-') ? "out of range (at least -9223372036854775808)"
                                      : "out of range (at most 9223372036854775807)");
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" stays in base 10, where the x is
    // no digit and gives the syntax error.
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    }
  }
  unsigned long long n = 0;
  bool underscores = false, overflow = false;
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return syntax();
    }
    // Letters are given values from 10 up whatever the base, and this check refuses those the base
    // lacks: in base 16 "f" is 15 and passes, "g" is 16 and fails.
    if (d >= base) return syntax();
    // The scan goes on after an overflow so that a bad character further along is still reported
    // as a syntax error and not as a range error.
    if (overflow) continue;
    // Tests n * base + d against the unsigned maximum without computing it, as the product itself
    // could wrap. In base 10, n = 1844674407370955161 may still take the digit 5 but not 6.
    if (n > (~0ULL - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Checks the full text, not the shortened view, because an underscore may directly follow the
  // base prefix that was cut off above.
  if (underscores && !underscoreOK(text)) return syntax();
  constexpr unsigned long long kLimit = 1ULL << 63;
  // The magnitude is held unsigned, and the negative side reaches one further: 9223372036854775808
  // is out of range alone but valid with a minus sign.
  if (overflow || (!neg && n >= kLimit) || (neg && n > kLimit)) return range();
  // The smallest value is returned directly, since its magnitude has no positive signed
  // counterpart that could be negated.
  if (neg) return n == kLimit ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

/// The framework's `help [command]`.
void addHelpCommand(Command& root) {
  // Makes a repeated Prepare on the same tree harmless, and lets a program supply its own "help"
  // command.
  for (const auto& child : root.Commands()) {
    if (child->Name() == "help") return;
  }
  Command& help = root.AddCommand();
  help.use = "help [command]";
  help.short_help = "Help about any command";
  help.long_help = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                   " help [path to command] for full details.";
  help.run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // Searches from the root, not from `help`, so the words after "help" are read as a command
    // path just as if they had been typed alone.
    Found found = Runner::Find(cmd.Root(), args);
    if (found.error) {
      // The error names the topic and points to the group's help; usage of `help` itself would add nothing.
      cmd.SetSilenceUsage(true);
      return Fail(*found.error);
    }
    found.cmd->PrintHelp();
    return {};
  };
  help.valid_args = [](Command& cmd, const std::vector<std::string>& args, std::string_view partial) {
    Completion c;
    c.directive = kDirectiveNoFileComp;
    // The words already complete select the group whose children are offered; if they lead
    // nowhere, the candidate list stays empty.
    Found found = Runner::Find(cmd.Root(), args);
    if (found.error) return c;
    for (Command* sub : Runner::SortedCommands(*found.cmd)) {
      if ((Runner::IsAvailable(*sub) || Runner::IsHelpCommand(*sub)) && sub->Name().starts_with(partial)) {
        // A tab separates the candidate from its description.
        c.candidates.push_back(sub->Name() + "\t" + sub->short_help);
      }
    }
    return c;
  };
  Runner::MarkHelpCommand(help);
}

// Tells Execute whether the run is finished or whether it still has to print the command's help.
enum class Outcome { kDone, kHelp };

/// One run of the found command, steps 2 to 8: flags, help, initializers, validator, hook, run.
Result<Outcome> runCommand(Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> args = words;
  // With parsing disabled the words pass through untouched, so "--help" and "--version" reach the
  // run function as ordinary words too.
  if (!cmd.disable_flag_parsing) {
    auto parsed = Runner::ParseFlags(cmd, words);
    if (!parsed) return std::unexpected(parsed.error());
    args = std::move(parsed->args);
    // Only the root answers to this flag, and it is looked at before help, so "--version --help"
    // prints the version. Both are reached only after all flags have parsed, which means that a
    // flag error takes precedence over them.
    if (Flag* version = cmd.Flags().Lookup("version");
        cmd.Parent() == nullptr && cmd.version && version != nullptr && version->value == "true") {
      cmd.Out() << cmd.version();
      return Outcome::kDone;
    }
    if (Flag* help = cmd.LookupFlag("help"); help != nullptr && help->value == "true") return Outcome::kHelp;
  }
  // A group has nothing to run and shows its help. Returning here also keeps the initializers and
  // hooks from running for it.
  if (!cmd.Runnable()) return Outcome::kHelp;
  for (const auto& group : cmd.exclusive_flags) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      // What counts is that the flag was given, not its value: a boolean set with "=false" still
      // conflicts with the others of its group.
      if (Flag* f = cmd.LookupFlag(name); f != nullptr && f->changed) set.push_back("--" + name);
    }
    if (set.size() > 1) {
      std::string names;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // Joins the names as a sentence would: two give "--a and --b", three give "--a, --b and
        // --c".
        names += (i == 0 ? "" : i + 1 == set.size() ? " and " : ", ") + set[i];
      }
      return Fail("flags " + names + " cannot be used together");
    }
  }
  // Initializers come after parsing so that they can rely on flag values, and before the validator
  // and the hook, which may need what they set up.
  for (const auto& init : Runner::Initializers(cmd.Root())) init();
  if (cmd.args) {
    if (auto st = cmd.args(cmd, args); !st) return std::unexpected(st.error());
  }
  // Only the nearest hook runs, starting with the command's own. A command that defines one
  // therefore replaces its ancestors' hooks, and the hook receives the selected command, not the
  // one it was defined on.
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->persistent_pre_run) {
      if (auto st = c->persistent_pre_run(cmd, args); !st) return std::unexpected(st.error());
      break;
    }
  }
  if (auto st = cmd.run(cmd, args); !st) return std::unexpected(st.error());
  return Outcome::kDone;
}

}  // namespace

ArgsValidator ExactArgs(int n) {
  // The count is captured by value, as the validator lives on in the command after this call has
  // returned.
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Fail("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    }
    return {};
  };
}

// ---- FlagSet ----

Flag& FlagSet::Add(std::string name, char shorthand, FlagType type, std::string def, std::string usage) {
  // Each flag is allocated separately, so the returned reference and the pointers handed out by
  // lookups stay valid when the vector grows.
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->type = type;
  f->usage = std::move(usage);
  // The default is copied first and moved only on the next line; the other order would leave the
  // default empty.
  f->default_value = def;
  f->value = std::move(def);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  // Boolean values are kept as exactly "true" or "false", because runCommand compares the help and
  // version flags with the text "true".
  return Add(std::move(name), shorthand, FlagType::kBool, def ? "true" : "false", std::move(usage));
}

Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  return Add(std::move(name), shorthand, FlagType::kString, std::move(def), std::move(usage));
}

Flag& FlagSet::Int64(std::string name, char shorthand, std::int64_t def, std::string usage) {
  return Add(std::move(name), shorthand, FlagType::kInt64, std::to_string(def), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) {
  // Zero marks a flag without a letter. Without this check, looking up zero would return the first
  // such flag.
  if (shorthand == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

// ---- Command ----

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent owns the child through the vector, and the child only points back. LookupFlag, Root
  // and CommandPath all climb along this pointer.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand() { return AddCommand(std::make_unique<Command>()); }

// runCommand reads the list of the root only, so a function registered on a subcommand would not
// be called by it.
void Command::OnInitialize(std::function<void()> init) { initializers_.push_back(std::move(init)); }

Flag* Command::LookupFlag(std::string_view name) {
  // The order decides which flag wins when names repeat: a command's own flag hides a persistent
  // one of the same name further up. MergedFlags must keep the same order, or parsing would set
  // one flag and the getters read another.
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = persistent_flags_.Lookup(name)) return f;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

namespace {
Result<Flag*> typedFlag(Command& cmd, std::string_view name, FlagType type, std::string_view type_name) {
  Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return Fail("flag accessed but not defined: " + std::string(name));
  if (f->type != type) {
    // Indexed by the numeric value of FlagType, so the texts must stay in the order of the
    // enumerators.
    static const char* names[] = {"bool", "string", "int64"};
    return Fail("trying to get " + std::string(type_name) + " value of flag of type " +
                names[static_cast<int>(f->type)]);
  }
  return f;
}
}  // namespace

Result<bool> Command::GetBool(std::string_view name) {
  auto f = typedFlag(*this, name, FlagType::kBool, "bool");
  if (!f) return std::unexpected(f.error());
  // The text may also be a default given in the definition, which SetFlag has not checked, so the
  // conversion can still fail here.
  auto v = parseBool((*f)->value);
  if (!v) return Fail("invalid value " + Quote((*f)->value) + " for --" + (*f)->name + ": use true or false");
  return *v;
}

Result<std::string> Command::GetString(std::string_view name) {
  auto f = typedFlag(*this, name, FlagType::kString, "string");
  if (!f) return std::unexpected(f.error());
  return (*f)->value;
}

Result<std::int64_t> Command::GetInt64(std::string_view name) {
  auto f = typedFlag(*this, name, FlagType::kInt64, "int64");
  if (!f) return std::unexpected(f.error());
  // Values set through SetFlag are already plain decimal text, so this second parse reads back the
  // same number.
  return parseInt64((*f)->value);
}

// Without a space the search gives npos, and the whole of `use` is the name; "help [command]"
// gives "help".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::istream& Command::In() {
  // Streams are kept on the root alone, so every command of the tree shares them. A null pointer
  // stands for the standard stream.
  std::istream* in = Root().io_.in;
  return in != nullptr ? *in : std::cin;
}

std::ostream& Command::Out() {
  std::ostream* out = Root().io_.out;
  return out != nullptr ? *out : std::cout;
}

std::ostream& Command::Err() {
  std::ostream* err = Root().io_.err;
  return err != nullptr ? *err : std::cerr;
}

int Command::OutColumns() { return Root().io_.out_columns; }

void Command::PrintHelp() { Out() << HelpText(); }

// ---- Runner ----

void Runner::EnsureHelpFlag(Command& cmd) {
  // A "help" flag the command defines itself is kept, and calling this again adds nothing.
  if (cmd.Flags().Lookup("help") != nullptr) return;
  // The letter is given up if any flag in reach already uses it, inherited ones included; the
  // command then has only the long form.
  char shorthand = FindShort(cmd, 'h') == nullptr ? 'h' : 0;
  cmd.Flags().Bool("help", shorthand, false, "help for " + cmd.Name());
}

// The order matters: the built-in commands come first so that they receive help flags as well, and
// the reset comes last so that it covers the flags just added.
void Runner::Prepare(Command& root) {
  if (!root.Commands().empty()) {
    addHelpCommand(root);
    AddCompletionCommands(root);
  }
  if (root.version && root.Flags().Lookup("version") == nullptr) {
    root.Flags().Bool("version", 0, false, "Print the version and exit");
  }
  ensureHelpFlags(root);
  resetFlags(root);
}

// Collects the flags a command accepts, nearest definition first, and skips a name already taken.
// A hidden ancestor flag thus drops out altogether, its letter included.
std::vector<Flag*> Runner::MergedFlags(Command& cmd) {
  std::vector<Flag*> out;
  auto add = [&](FlagSet& set) {
    for (const auto& f : set.flags()) {
      bool taken = std::any_of(out.begin(), out.end(), [&](Flag* g) { return g->name == f->name; });
      if (!taken) out.push_back(f.get());
    }
  };
  add(cmd.Flags());
  add(cmd.PersistentFlags());
  for (Command* c = cmd.Parent(); c != nullptr; c = c->Parent()) add(c->PersistentFlags());
  return out;
}

namespace {
void sortByName(std::vector<Flag*>& flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
}
}  // namespace

std::vector<Flag*> Runner::LocalFlags(Command& cmd) {
  std::vector<Flag*> out;
  for (FlagSet* set : {&cmd.Flags(), &cmd.PersistentFlags()}) {
    for (const auto& f : set->flags()) {
      bool taken = std::any_of(out.begin(), out.end(), [&](Flag* g) { return g->name == f->name; });
      if (!taken) out.push_back(f.get());
    }
  }
  sortByName(out);
  return out;
}

// Leaves out whatever LocalFlags already lists or a nearer ancestor defines, so the two lists
// together hold the same flags as MergedFlags without overlap.
std::vector<Flag*> Runner::InheritedFlags(Command& cmd) {
  std::vector<Flag*> local = LocalFlags(cmd);
  std::vector<Flag*> out;
  for (Command* c = cmd.Parent(); c != nullptr; c = c->Parent()) {
    for (const auto& f : c->PersistentFlags().flags()) {
      auto same = [&](Flag* g) { return g->name == f->name; };
      if (std::none_of(local.begin(), local.end(), same) && std::none_of(out.begin(), out.end(), same)) {
        out.push_back(f.get());
      }
    }
  }
  sortByName(out);
  return out;
}

Flag* Runner::FindShort(Command& cmd, char shorthand) {
  for (Flag* f : MergedFlags(cmd)) {
    if (f->shorthand == shorthand && shorthand != 0) return f;
  }
  return nullptr;
}

Found Runner::Find(Command& root, const std::vector<std::string>& args) {
  Found found;
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  for (;;) {
    // Computed afresh at each level, because the known flags change with the command and so does
    // the set of words that are flag values. For "git -y list" with a boolean -y on git, the
    // rounds select git, then list, and leave "-y".
    std::vector<std::string> words = stripFlags(rest, *cmd);
    if (words.empty()) break;
    Command* next = findChild(*cmd, words[0]);
    if (next == nullptr) break;
    // Has to use the current command, before moving on to the child, so that it skips the same
    // flag values as the line that found the word.
    rest = argsMinusFirst(rest, words[0], *cmd);
    SetCalledAs(*next, words[0]);
    cmd = next;
  }
  found.cmd = cmd;
  found.args = std::move(rest);
  // A group takes no words of its own: one that names none of its subcommands is a typo, never a request for help.
  if (!cmd->args && !cmd->Runnable() && !cmd->Commands().empty()) {
    // Words after "--" are not counted, so a group followed only by those gives no error and ends
    // up showing its help.
    std::vector<std::string> words = stripFlags(found.args, *cmd);
    if (!words.empty()) {
      std::string block;
      std::vector<std::string> suggestions = Suggestions(*cmd, words[0]);
      if (!suggestions.empty()) {
        block = "\n\nDid you mean this?\n";
        for (const auto& s : suggestions) block += "\t" + s + "\n";
      }
      // The command is set even when there is an error, and Execute uses it to reach the error
      // stream.
      found.error = Error("unknown command " + Quote(words[0]) + " for " + Quote(cmd->CommandPath()) + block +
                          "\nRun '" + cmd->CommandPath() + " --help' for usage.");
    }
  }
  return found;
}

Status Runner::SetFlag(Flag& flag, std::string_view value) {
  // With the noun "webhook id" the text reads: invalid webhook id "x": not a whole number. Without
  // a noun, a flag named id gives: invalid value "x" for --id: not a whole number.
  auto invalid = [&](const Error& e) {
    std::string what = flag.noun.empty() ? "value " + Quote(value) + " for --" + flag.name
                                         : flag.noun + " " + Quote(value);
    return Fail("invalid " + what + ": " + e.message());
  };
  switch (flag.type) {
    case FlagType::kBool: {
      auto v = parseBool(value);
      if (!v) return invalid(Error("use true or false"));
      // Stores one spelling whichever was typed, so "T" and "1" both become "true".
      flag.value = *v ? "true" : "false";
      break;
    }
    case FlagType::kInt64: {
      auto v = parseInt64(value);
      if (!v) return invalid(v.error());
      // Stores the number in decimal: "0x10" becomes "16".
      flag.value = std::to_string(*v);
      break;
    }
    case FlagType::kString:
      flag.value = std::string(value);
      flag.values.emplace_back(value);
      break;
  }
  // Reached only for a valid value; a rejected one leaves the flag as it was.
  flag.changed = true;
  return {};
}

Result<Parsed> Runner::ParseFlags(Command& cmd, const std::vector<std::string>& args) {
  Parsed parsed;
  std::vector<Flag*> flags = MergedFlags(cmd);
  auto byName = [&](std::string_view name) -> Flag* {
    for (Flag* f : flags) {
      if (f->name == name) return f;
    }
    return nullptr;
  };
  auto byShort = [&](char c) -> Flag* {
    for (Flag* f : flags) {
      if (f->shorthand == c) return f;
    }
    return nullptr;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    // Positional words may stand between flags. A lone "-" and an empty word count as positional
    // as well.
    if (s.size() < 2 || s[0] != '-') {
      parsed.args.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        parsed.saw_dash = true;
        // Everything after "--" is taken as it stands, even words that look like flags; the "--"
        // itself is dropped.
        parsed.args.insert(parsed.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
      // Splits at the first "=", so the value may contain more of them, and "--name=" sets an
      // empty value.
      size_t eq = name.find('=');
      std::string_view fname = name.substr(0, eq);
      Flag* f = byName(fname);
      if (f == nullptr) return Fail("unknown flag: --" + std::string(fname));
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
      } else if (f->type == FlagType::kBool) {
        // A boolean does not look at the next word: in "--flag false" the word "false" is
        // positional, and only "--flag=false" turns the flag off.
        value = "true";
      } else if (i < args.size()) {
        // The next word is taken whatever it looks like, so a negative number such as "--id -5"
        // works.
        value = args[i++];
      } else {
        return Fail("flag needs an argument: " + s);
      }
      if (auto st = SetFlag(*f, value); !st) return std::unexpected(st.error());
      continue;
    }
    // One or more one-letter flags: -y, -ya, -Awork, -A=work, -A work.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round handles one letter. With a boolean y and a text flag A, "-yA=work" first sets y
    // and leaves "A=work", then sets A to "work" and leaves nothing.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = byShort(c);
      if (f == nullptr) {
        return Fail("unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(shorts));
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      // The "=" separates only if something follows it; for a text flag, "-A=" gives "=" as the
      // value through the attached form below.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        rest = {};
      } else if (f->type == FlagType::kBool) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        rest = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Fail("flag needs an argument: " + quoteChar(c) + " in -" + std::string(shorts));
      }
      if (auto st = SetFlag(*f, value); !st) return std::unexpected(st.error());
      shorts = rest;
    }
  }
  return parsed;
}

bool Runner::HasAvailableSubCommands(const Command& cmd) {
  for (const auto& child : cmd.Commands()) {
    if (IsAvailable(*child)) return true;
  }
  return false;
}

// Together with HasAvailableSubCommands this descends the tree, so a group counts as available
// only if a runnable command can be reached below it without passing a hidden one.
bool Runner::IsAvailable(const Command& cmd) {
  if (cmd.hidden || cmd.builtin_help_) return false;
  return cmd.Runnable() || HasAvailableSubCommands(cmd);
}

std::vector<Command*> Runner::SortedCommands(const Command& cmd) {
  std::vector<Command*> out;
  for (const auto& child : cmd.Commands()) out.push_back(child.get());
  // Children with equal names keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<std::string> Runner::Suggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> out;
  std::string typed_lower = Lower(typed);
  for (const auto& child : cmd.Commands()) {
    // `help` is left out of the listings but is a visible command all the same.
    if (!IsAvailable(*child) && !IsHelpCommand(*child)) continue;
    std::string name = child->Name();
    // Accepts close misspellings and beginnings of names: "lst" is one edit from "list", while
    // "web" is four from "webhook" and matches only as a prefix. Aliases are not compared.
    if (EditDistance(typed, name) <= 2 || Lower(name).starts_with(typed_lower)) out.push_back(name);
  }
  return out;
}

// ---- helpers ----

std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape are written as hex, so an escape byte shows
          // as \x1b and does not reach the terminal.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A printable character passes through; one that is not (a bidirectional override, say) is escaped so it
    // cannot change how the terminal shows the line, and so is a stray byte.
    size_t start = i;
    char32_t cp = 0;
    if (NextCodePoint(text, i, cp)) {
      if (IsPrint(cp)) {
        out.append(text.substr(start, i - start));
      } else {
        bool wide = cp > 0xFFFF;
        out += wide ? "\\U" : "\\u";
        for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
      }
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // A failed decode leaves the index where it was, so it must be advanced here or the loop
      // would not end. One byte is escaped and decoding starts again at the next.
      ++i;
    }
  }
  out += '"';
  return out;
}

int EditDistance(std::string_view a_in, std::string_view b_in) {
  std::string a = Lower(a_in), b = Lower(b_in);
  // Two rows are enough, since each cell depends only on the row above and the cell to its left.
  // Characters are compared byte by byte, so replacing one multi-byte letter can cost more than
  // one edit.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev. For an empty first text the loop does not
  // run, and the result is the length of the second.
  return prev[b.size()];
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(0, end));
}

// ---- Execute ----

int Execute(Command& root, const std::vector<std::string>& args, IO io) {
  // Must come first, because every later message finds its stream through the root.
  root.SetIO(io);
  Runner::Prepare(root);
  Found found = Runner::Find(root, args);
  Command& cmd = *found.cmd;
  // Ends without the usage text, as the message already names the help command to run.
  if (found.error) {
    cmd.Err() << "Error: " << found.error->message() << "\n";
    return 1;
  }
  auto outcome = runCommand(cmd, found.args);
  if (outcome) {
    if (*outcome == Outcome::kHelp) cmd.PrintHelp();
    cmd.Out().flush();
    return 0;
  }
  // A run that could not do all it was asked has said what failed line by line; it only ends with 1.
  if (outcome.error().Is(ErrorCode::kIncomplete) && outcome.error().message().empty()) return 1;
  cmd.Err() << "Error: " << outcome.error().message() << "\n";
  // Either the command or the root can turn the usage text off; the help command does so for
  // itself when its topic is unknown.
  if (!cmd.SilenceUsage() && !root.SilenceUsage()) cmd.Err() << cmd.UsageText() << "\n";
  return 1;
}

}  // namespace ostrel::cli
