// Shell completion: the hidden request command the scripts call, and the `completion` command that prints them.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/runner.h"
#include "cli/scripts.h"

namespace ostrel::cli {

namespace {

constexpr std::string_view kRequestCmd = "__complete";
constexpr std::string_view kRequestNoDescCmd = "__completeNoDesc";

// Puts one space between words for the error messages. The result is only for reading and can't be
// split back, since a word may hold spaces itself.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

/// A word that names a flag completely: "--x..." or "-x...".
bool isFlagArg(std::string_view arg) {
  // A lone "-" and a lone "--" both fail the length tests, so neither is taken for a flag waiting
  // for its value.
  return (arg.size() >= 3 && arg.substr(0, 2) == "--") || (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// The length of the name alone picks the lookup, so a one-character name is searched among the
// shorthands however many dashes were typed. Returns null when no flag matches, which complete()
// relies on.
Flag* flagByTypedName(Command& cmd, std::string_view name) {
  if (name.size() == 1) return Runner::FindShort(cmd, name[0]);
  return cmd.LookupFlag(name);
}

/// "--name\tusage" and "-n\tusage" for a flag whose forms start with the typed text.
void addFlagNames(const Flag& f, std::string_view partial, std::vector<std::string>& out) {
  std::string long_form = "--" + f.name;
  if (long_form.starts_with(partial)) out.push_back(long_form + "\t" + f.usage);
  if (f.shorthand != 0) {
    std::string short_form = std::string("-") + f.shorthand;
    if (short_form.starts_with(partial)) out.push_back(short_form + "\t" + f.usage);
  }
}

struct Answer {
  // Each entry is a name, optionally followed by a tab and a description; runRequest cuts at the
  // tab when descriptions are off.
  std::vector<std::string> candidates;
  // A set of bits that tells the shell script how to treat the candidates. Early returns on errors
  // leave it at the default.
  int directive = kDirectiveDefault;
  std::string error;  // shown on standard error only; the scripts ignore it
};

/// The candidates for the last word of `words`, given everything before it.
Answer complete(Command& root, const std::vector<std::string>& words) {
  Answer answer;
  // `words` must not be empty, or back() is undefined; the request command's `args` check ensures
  // that. The last word itself may be an empty string, which every candidate starts with.
  std::string partial = words.back();
  std::vector<std::string> typed(words.begin(), words.end() - 1);

  // Only the finished words take part in finding the command, so a half-typed subcommand name
  // stays in `partial` and is matched against the names further down.
  Found found = Runner::Find(root, typed);
  if (found.error) {
    answer.error = "unable to find a command for arguments: [" + joinWords(typed) + "]";
    return answer;
  }
  Command& cmd = *found.cmd;
  std::vector<std::string> args = found.args;

  // A flag value being completed: "--flag=part", "-f=part", or "--flag" / "-f" as the word before.
  Flag* value_flag = nullptr;
  // An unknown flag is only noted here and reported after parsing, because an earlier "--" turns
  // the same word into an ordinary argument.
  bool unknown_flag = false;
  std::string unknown_name;
  if (!cmd.disable_flag_parsing) {
    std::string name;
    bool with_equal = false;
    bool naming_flag = false;
    // A working copy without the flag being completed. It replaces `args` only once the flag
    // proves to take a value; otherwise the typed words must stay whole.
    std::vector<std::string> trimmed = args;
    // In a group of one-letter flags (-yA) the last names the value's flag; the others still count.
    auto keepOtherShorts = [&](std::string_view group) {
      // With "-yA" the group has three characters and "-y" is kept, so y still counts as given.
      // With "-A" nothing is left to keep.
      if (group.size() > 2) trimmed.push_back(std::string(group.substr(0, group.size() - 1)));
    };
    if (!partial.empty() && partial[0] == '-') {
      if (size_t eq = partial.find('='); eq != std::string::npos) {
        if (partial.starts_with("--")) {
          // For "--out=ab" eq is 5, so the name is the three characters from position 2, "out",
          // and `partial` becomes "ab" below.
          name = partial.substr(2, eq - 2);
        } else if (eq > 1) {
          // The letter just before the sign owns the value: in "-yA=ab" eq is 3, the name is "A"
          // and "-y" goes back into `trimmed`.
          name = partial.substr(eq - 1, 1);
          keepOtherShorts(std::string_view(partial).substr(0, eq));
        }
        partial = partial.substr(eq + 1);
        with_equal = true;
      } else {
        // A dash word without "=" is a flag name still being typed, so the word before it is not
        // examined as a flag that wants a value.
        naming_flag = true;
      }
    }
    if (!naming_flag && name.empty() && !args.empty()) {
      const std::string prev = args.back();
      if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
        // The flag has no value yet, so it is taken out of the words to parse; its value is what
        // is being completed.
        trimmed.pop_back();
        if (prev.starts_with("--")) {
          name = prev.substr(2);
        } else {
          // In a group such as "-yA" only the last letter can take the next word as its value.
          name = prev.substr(prev.size() - 1);
          keepOtherShorts(prev);
        }
      }
    }
    if (!name.empty()) {
      value_flag = flagByTypedName(cmd, name);
      if (value_flag == nullptr) {
        unknown_flag = true;
        unknown_name = name;
        // Undoes the cut at "=", so that after a "--" the whole word is completed as an argument.
        partial = words.back();
      } else if (!with_equal && value_flag->type == FlagType::kBool) {
        // `args` keeps the switch in this case, so parsing still counts it as given. A form like
        // "--flag=t" does not come here, since the equal sign makes the text a value even for a
        // switch.
        value_flag = nullptr;  // a switch takes no value: the word is a positional one
      } else {
        args = std::move(trimmed);
      }
    }
  }

  // Stays true when the command parses its own flags, so flag names can still be offered for it.
  bool flag_completion = true;
  if (!cmd.disable_flag_parsing) {
    // Has to run before the checks of `value` and `changed` below, which depend on what the typed
    // words set.
    auto parsed = Runner::ParseFlags(cmd, args);
    if (!parsed) {
      answer.error = "error while parsing flags from args [" + joinWords(args) + "]: " + parsed.error().message();
      return answer;
    }
    flag_completion = !parsed->saw_dash;
    if (unknown_flag && flag_completion) {
      answer.error = "subcommand '" + cmd.Name() + "' does not support flag '" + unknown_name + "'";
      return answer;
    }
    // Once help is asked for, the other words no longer matter, so nothing is offered, not even
    // file names.
    if (Flag* help = cmd.LookupFlag("help"); help != nullptr && help->value == "true") {
      answer.directive = kDirectiveNoFileComp;
      return answer;
    }
    // From here on `args` holds only what flag parsing left over, which is what the subcommand
    // test and the completers expect.
    args = std::move(parsed->args);
  }

  // Flag names.
  if (value_flag == nullptr && !partial.empty() && partial[0] == '-' && partial.find('=') == std::string::npos &&
      flag_completion) {
    // Flags already given on the line are skipped, here and in the local list, so "--" offers just
    // those not yet used.
    for (Flag* f : Runner::InheritedFlags(cmd)) {
      if (!f->changed) addFlagNames(*f, partial, answer.candidates);
    }
    for (Flag* f : Runner::LocalFlags(cmd)) {
      if (!f->changed) addFlagNames(*f, partial, answer.candidates);
    }
    answer.directive = kDirectiveNoFileComp;
    // A command that parses its own flags may know more than are declared here, so its completer
    // gets a turn as well.
    if (!cmd.disable_flag_parsing) return answer;
  } else if (value_flag == nullptr) {
    // Subcommand names, unless a positional word or a flag of this command itself is already typed.
    bool own_flag_given = std::any_of(cmd.Flags().flags().begin(), cmd.Flags().flags().end(),
                                      [](const auto& f) { return f->changed; });
    if (args.empty() && !own_flag_given) {
      std::vector<Command*> subs;
      for (Command* sub : Runner::SortedCommands(cmd)) {
        // The help command is let in by a test of its own, the same rule the help text and the man
        // page use for listing commands.
        if (Runner::IsAvailable(*sub) || Runner::IsHelpCommand(*sub)) subs.push_back(sub);
      }
      for (Command* sub : subs) {
        if (sub->Name().starts_with(partial)) answer.candidates.push_back(sub->Name() + "\t" + sub->short_help);
        // Set as soon as there is one subcommand to list, whether or not its name fits, so a
        // mistyped name does not bring up files.
        answer.directive = kDirectiveNoFileComp;
      }
      // Aliases only when no name fits, so the list stays short.
      if (answer.candidates.empty()) {
        for (Command* sub : subs) {
          for (const auto& alias : sub->aliases) {
            if (alias.starts_with(partial)) answer.candidates.push_back(alias + "\t" + sub->short_help);
          }
        }
      }
    }
  }

  // A flag value never falls back to the command's own completer: if the flag has none, the answer
  // stays empty with the default directive.
  const Completer& completer = value_flag != nullptr && flag_completion ? value_flag->completer : cmd.valid_args;
  if (completer) {
    Completion more = completer(cmd, args, partial);
    // Taken as they come, without filtering by `partial`; that is left to the completer. Its
    // directive replaces the one set for subcommands or flag names instead of being merged with
    // it.
    answer.candidates.insert(answer.candidates.end(), more.candidates.begin(), more.candidates.end());
    answer.directive = more.directive;
  }
  return answer;
}

// Names each set bit in the order of the table, for example "no space, keep order" when those two
// are set. No known bit gives "default".
std::string directiveNames(int directive) {
  static const std::pair<int, const char*> names[] = {
      {kDirectiveError, "error"},           {kDirectiveNoSpace, "no space"},
      {kDirectiveNoFileComp, "no file completion"}, {kDirectiveFilterFileExt, "file extensions"},
      {kDirectiveFilterDirs, "directories"}, {kDirectiveKeepOrder, "keep order"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (directive & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? "default" : out;
}

// Answers on standard output with one candidate a line and a closing line of ":" and the directive
// number. Messages for people go to standard error, so they can't mix with what the scripts read.
Status runRequest(Command& cmd, const std::vector<std::string>& words) {
  Answer answer = complete(cmd.Root(), words);
  // Both request names lead here through an alias, so the name actually typed decides whether
  // descriptions are sent.
  bool descriptions = cmd.CalledAs() != kRequestNoDescCmd;
  std::string out;
  for (std::string c : answer.candidates) {
    // Without a tab find() gives npos and substr() keeps the whole candidate.
    if (!descriptions) c = c.substr(0, c.find('\t'));
    c = c.substr(0, c.find('\n'));  // a second line would read as another candidate
    size_t b = c.find_first_not_of(" \t\r");
    c = b == std::string::npos ? "" : TrimRight(c.substr(b));
    out += c + "\n";
  }
  out += ':';
  out += std::to_string(answer.directive);
  out += '\n';
  cmd.Out() << out;
  if (!answer.error.empty()) cmd.Err() << "completion: " << answer.error << "\n";
  cmd.Err() << "completion ended with directive " << answer.directive << " (" << directiveNames(answer.directive)
            << ")\n";
  // Succeeds even when complete() reported an error; the failure shows only in the text on
  // standard error.
  return {};
}

// For commands that take no file arguments: offers nothing and asks the shell not to fall back to
// file names.
Completion noFiles(Command&, const std::vector<std::string>&, std::string_view) {
  return {{}, kDirectiveNoFileComp};
}

// Makes a single pass and never rescans what it inserts, so a program name that looked like a
// placeholder would be left alone. Near the end substr() returns a shorter piece, which simply
// fails to match.
std::string fill(std::string_view script, std::string_view prog, std::string_view request) {
  std::string out;
  out.reserve(script.size() + 64);
  for (size_t i = 0; i < script.size();) {
    if (script.substr(i, 6) == "@PROG@") {
      out += prog;
      i += 6;
    } else if (script.substr(i, 9) == "@REQUEST@") {
      out += request;
      i += 9;
    } else {
      out += script[i++];
    }
  }
  return out;
}

void addShell(Command& parent, const std::string& prog, std::string shell, std::string long_help,
              std::string_view script) {
  Command& c = parent.AddCommand();
  c.use = shell;
  c.short_help = "Generate the autocompletion script for " + shell;
  c.long_help = std::move(long_help);
  c.valid_args = noFiles;
  c.Flags().Bool("no-descriptions", 0, false, "disable completion descriptions");
  // `prog` is copied, but `script` is only a view, so the script text must live as long as the
  // command.
  c.run = [prog, script](Command& cmd, const std::vector<std::string>&) -> Status {
    bool no_desc = cmd.GetBool("no-descriptions").value_or(false);
    // The request name is written into the script, so whether descriptions appear is settled when
    // the script is generated, not at each completion.
    cmd.Out() << fill(script, prog, no_desc ? kRequestNoDescCmd : kRequestCmd);
    // Flushing first brings write errors, such as a full disk, into the stream state that the next
    // line tests.
    cmd.Out().flush();
    if (!cmd.Out()) return Fail("failed to write the completion script");
    return {};
  };
}

}  // namespace

void AddCompletionCommands(Command& root) {
  // Both names are looked up before anything is added, and a command the program already defines
  // under either name is kept in place of the built-in one.
  bool have_request = false, have_completion = false;
  for (const auto& child : root.Commands()) {
    have_request |= child->Name() == kRequestCmd;
    have_completion |= child->Name() == "completion";
  }
  const std::string prog = root.Name();
  if (!have_completion) {
    Command& completion = root.AddCommand();
    completion.use = "completion";
    completion.short_help = "Generate the autocompletion script for the specified shell";
    completion.long_help = "Generate the autocompletion script for " + prog +
                           " for the specified shell.\n"
                           "See each sub-command's help for details on how to use the generated script.";
    completion.valid_args = noFiles;
    addShell(completion, prog, "bash",
             "Generate the autocompletion script for the bash shell (bash 4 or newer; the bash-completion\n"
             "package is not needed).\n\n"
             "To load completions in your current shell session:\n\n"
             "\tsource <(" + prog + " completion bash)\n\n"
             "To load completions for every new session, execute once:\n\n"
             "\t" + prog + " completion bash > ~/.local/share/bash-completion/completions/" + prog + "\n\n"
             "(with the bash-completion package), or add the line above to ~/.bashrc.\n\n"
             "You will need to start a new shell for this setup to take effect.",
             kBashScript);
    addShell(completion, prog, "fish",
             "Generate the autocompletion script for the fish shell.\n\n"
             "To load completions in your current shell session:\n\n"
             "\t" + prog + " completion fish | source\n\n"
             "To load completions for every new session, execute once:\n\n"
             "\t" + prog + " completion fish > ~/.config/fish/completions/" + prog + ".fish\n\n"
             "You will need to start a new shell for this setup to take effect.",
             kFishScript);
    addShell(completion, prog, "zsh",
             "Generate the autocompletion script for the zsh shell.\n\n"
             "If shell completion is not already enabled in your environment you will need\n"
             "to enable it. You can execute the following once:\n\n"
             "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
             "To load completions in your current shell session:\n\n"
             "\tsource <(" + prog + " completion zsh)\n\n"
             "To load completions for every new session, save the script as _" + prog +
             " in a folder of your $fpath:\n\n"
             "\t" + prog + " completion zsh > \"${fpath[1]}/_" + prog + "\"\n\n"
             "You will need to start a new shell for this setup to take effect.",
             kZshScript);
  }
  if (!have_request) {
    Command& request = root.AddCommand();
    request.use = std::string(kRequestCmd) + " [command-line]";
    request.aliases = {std::string(kRequestNoDescCmd)};
    request.hidden = true;
    // The words to complete may contain flags such as "--out"; these must reach runRequest
    // untouched and not be parsed as flags of the request command.
    request.disable_flag_parsing = true;
    request.short_help = "Request shell completion choices for the specified command-line";
    request.long_help = std::string(kRequestCmd) +
                        " is a special command that is used by the shell completion logic\n"
                        "to request completion choices for the specified command-line.";
    // Guarantees complete() a last word. An empty string still counts as one argument, so
    // completing after a space passes.
    request.args = [](Command&, const std::vector<std::string>& args) -> Status {
      if (args.empty()) return Fail("requires at least 1 arg(s), only received 0");
      return {};
    };
    request.run = runRequest;
  }
}

}  // namespace ostrel::cli
