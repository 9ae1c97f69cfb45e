/*
 * Turns a command tree and some extra sections into one roff man page. ManPage prepares the root,
 * then appends the sections in page order to a single string that the helpers share, and
 * writeCommands walks the tree to describe each listed command. Text from commands and flags goes
 * through RoffEscape one line at a time before it meets any markup, because escaping afterwards
 * would destroy the markup. Helpers that open an indented or unfilled block also close it, so each
 * can be called without regard to the state of the one before.
 */
#include "cli/manpage.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "cli/runner.h"

namespace ostrel::cli {

namespace {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The "<=" gives the piece after the last newline too: "a\n" yields "a" and an empty line, and
  // empty text yields one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }
bool isIndented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string trimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

/// Tabs as spaces to the next multiple of eight columns, as a terminal shows them.
std::string expandTabs(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\t') {
      // `out.size()` serves as the current column: after "ab" six spaces are added to reach column
      // 8.
      out.append(8 - out.size() % 8, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

/// Lines kept as they are (no filling), indented under the text, their common indentation removed.
void writeDisplay(std::string& out, std::vector<std::string> lines) {
  while (!lines.empty() && isBlank(lines.front())) lines.erase(lines.begin());
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();
  if (lines.empty()) return;
  // Blank lines at both ends are gone by now, so at least one line has text and this starting
  // value is always replaced.
  size_t indent = std::string::npos;
  for (auto& line : lines) {
    // Has to happen before measuring, so that tabs and spaces compare as columns, and before
    // RoffEscape, which makes a tab a single space.
    line = expandTabs(line);
    if (!isBlank(line)) indent = std::min(indent, line.find_first_not_of(' '));
  }
  out += ".RS 4\n.nf\n";
  for (const auto& line : lines) {
    if (isBlank(line)) {
      out += "\n";
    } else {
      // Removes only the shared part: with lines indented by 2 and 4, the second keeps 2 spaces.
      out += RoffEscape(line.substr(indent)) + "\n";
    }
  }
  out += ".fi\n.RE\n";
}

/// Help text: paragraphs at blank lines; indented lines (commands to type) shown as they are, the rest filled.
void writeText(std::string& out, std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  size_t i = 0;
  while (i < lines.size()) {
    if (isBlank(lines[i])) {
      ++i;
      continue;
    }
    out += ".PP\n";
    // A change of indentation ends a run just as a blank line does, so a command typed right under
    // a sentence still becomes a display of its own.
    bool indented = isIndented(lines[i]);
    std::vector<std::string> run;
    while (i < lines.size() && !isBlank(lines[i]) && isIndented(lines[i]) == indented) run.push_back(lines[i++]);
    if (indented) {
      writeDisplay(out, std::move(run));
    } else {
      // Leading spaces have to go, because roff breaks the line at them even when it is filling
      // text.
      for (const auto& line : run) out += RoffEscape(trimSpaces(line)) + "\n";
    }
  }
}

/// A macro argument in double quotes.
std::string quoteArg(std::string_view text) {
  // Escapes first and handles the quotes second; the other way round, the backslash of "\(dq"
  // would itself be escaped. A bare quote would end the argument early.
  std::string escaped = RoffEscape(text), out = "\"";
  for (char c : escaped) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Ends by switching to the roman font, not to the one before, so it is meant for use within plain
// text.
std::string bold(std::string_view text) { return "\\fB" + RoffEscape(text) + "\\fR"; }

bool isFrameworkHelpFlag(const Command& cmd, const Flag& f) {
  // The usage text must match too, for example "help for serve", so a help flag that a command
  // words differently is still listed.
  return f.name == "help" && f.usage == "help for " + cmd.Name();
}

/// Tagged paragraphs, one a flag; the caller indents them.
void writeFlagEntries(std::string& out, const std::vector<Flag*>& flags) {
  for (const Flag* f : flags) {
    auto [varname, usage] = UnquoteUsage(*f);
    std::string tag;
    if (f->shorthand != 0) tag = bold(std::string("-") + f->shorthand) + ", ";
    tag += bold("--" + f->name);
    if (!varname.empty()) tag += " \\fI" + RoffEscape(varname) + "\\fR";
    if (!DefaultIsZero(*f)) {
      usage += " (default " + (f->type == FlagType::kString ? Quote(f->default_value) : f->default_value) + ")";
    }
    // .TP takes the next input line as the tag, which is why the whole tag is built as one line.
    out += ".TP\n" + tag + "\n";
    bool first = true;
    for (const auto& line : splitLines(usage)) {
      if (isBlank(line)) continue;
      // Filling would join the lines of a long help text; the break keeps them apart as on the
      // terminal.
      if (!first) out += ".br\n";
      out += RoffEscape(trimSpaces(line)) + "\n";
      first = false;
    }
  }
}

void writeFlags(std::string& out, const std::vector<Flag*>& flags) {
  out += ".RS 4\n";
  writeFlagEntries(out, flags);
  out += ".RE\n";
}

void writeCommand(std::string& out, Command& cmd) {
  Runner::EnsureHelpFlag(cmd);
  out += ".SS\n" + RoffEscape(cmd.CommandPath()) + "\n.PP\n";
  bool first = true;
  auto useLine = [&](const std::string& line) {
    if (!first) out += ".br\n";
    out += bold(line) + "\n";
    first = false;
  };
  if (cmd.Runnable()) useLine(Runner::UseLine(cmd));
  if (Runner::HasAvailableSubCommands(cmd)) useLine(cmd.CommandPath() + " [command]");
  if (!cmd.aliases.empty()) {
    out += ".PP\nAliases:";
    for (size_t i = 0; i < cmd.aliases.size(); ++i) out += (i == 0 ? " " : ", ") + bold(cmd.aliases[i]);
    out += "\n";
  }
  writeText(out, TrimRight(cmd.long_help.empty() ? cmd.short_help : cmd.long_help));
  if (!cmd.example.empty()) {
    out += ".PP\nExamples:\n";
    writeDisplay(out, splitLines(cmd.example));
  }
  std::vector<Flag*> local = Runner::LocalFlags(cmd);
  // The help flag is described once under OPTIONS, so it isn't repeated for each command.
  std::erase_if(local, [&](Flag* f) { return isFrameworkHelpFlag(cmd, *f); });
  if (!local.empty()) {
    out += ".PP\nFlags:\n";
    writeFlags(out, local);
  }
  // The root's persistent flags are the global ones, described once under OPTIONS.
  std::vector<Flag*> inherited = Runner::InheritedFlags(cmd);
  // Compares the flag objects, not just the names: a flag of a parent command that shares its name
  // with a global one is still listed here.
  std::erase_if(inherited, [&](Flag* f) { return cmd.Root().PersistentFlags().Lookup(f->name) == f; });
  if (!inherited.empty()) {
    out += ".PP\nFlags inherited from the parent commands:\n";
    writeFlags(out, inherited);
  }
}

void writeCommands(std::string& out, Command& parent) {
  for (Command* child : Runner::SortedCommands(parent)) {
    // Skipping a command also skips everything below it. Otherwise a parent is written right
    // before its own children.
    if (!Runner::IsAvailable(*child) && !Runner::IsHelpCommand(*child)) continue;
    writeCommand(out, *child);
    writeCommands(out, *child);
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, so the bytes of UTF-8 characters stay intact and the locale has
    // no influence.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string RoffEscape(std::string_view text) {
  std::string out;
  // A line that starts with a dot or an apostrophe is a request to roff. The zero-width "\&" in
  // front makes ".bashrc" print as text.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        // A plain "-" may be set as a hyphen; the escaped form is a real minus that works when a
        // flag is copied from the page.
        out += "\\-";
      } else if (c == '\t') {
        out += ' ';
      } else if (c >= 0x20 && c != 0x7f) {
        // Other control characters are dropped, newlines among them, so callers must split text
        // into lines before escaping it.
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp;
    if (!NextCodePoint(text, i, cp)) {
      // An invalid byte becomes the replacement character, and stepping over just that one byte
      // lets decoding resume at the next.
      cp = 0xFFFD;
      ++i;
    }
    if (IsControl(cp)) continue;
    char buf[16];
    // Writes at least four hex digits, so é gives "\[u00E9]". The longest form, "\[u10FFFF]", fits
    // the buffer with room to spare.
    std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

std::string ManPage(Command& root, const ManPageInfo& info) {
  // Comes first so that everything below reads the prepared tree.
  Runner::Prepare(root);
  const std::string name = root.Name();
  // Each field is quoted, so one that is empty or has spaces still holds its position in the title
  // line.
  std::string out = ".TH " + quoteArg(upper(name)) + " " + quoteArg(info.section) + " " + quoteArg(info.date) + " " +
                    quoteArg(info.source) + " " + quoteArg(info.manual) + "\n";
  // Flags, URLs and names are copied from the page: no words broken at line ends, no stretched spaces.
  out += ".nh\n.ad l\n";

  std::string summary = root.short_help;
  // The NAME line adds the program name itself, so a summary like "tool - runs jobs" is cut to
  // "runs jobs" to avoid saying it twice.
  if (summary.starts_with(name + " - ")) summary.erase(0, name.size() + 3);
  out += ".SH NAME\n" + RoffEscape(name) + " \\- " + RoffEscape(summary) + "\n";

  out += ".SH SYNOPSIS\n" + bold(name);
  if (Runner::HasAvailableSubCommands(root)) out += " \\fIcommand\\fR [\\fIsubcommand\\fR ...]";
  out += " [\\fIflags\\fR] [\\fIarguments\\fR]\n";

  out += ".SH DESCRIPTION\n";
  writeText(out, TrimRight(root.long_help.empty() ? root.short_help : root.long_help));
  if (Runner::HasAvailableSubCommands(root)) {
    out += ".PP\nEach command is described under COMMANDS below; " + bold(name + " help") +
           " \\fIcommand\\fR and " + bold(name) + " \\fIcommand\\fR " + bold("--help") +
           " print the same help on the terminal.\n";
  }

  std::vector<Flag*> global;
  std::vector<Flag*> own;
  for (Flag* f : Runner::LocalFlags(root)) {
    if (isFrameworkHelpFlag(root, *f)) continue;
    (root.PersistentFlags().Lookup(f->name) == f ? global : own).push_back(f);
  }
  out += ".SH OPTIONS\n.PP\nEvery command accepts these flags:\n.RS 4\n.TP\n";
  Flag* help = root.Flags().Lookup("help");
  // The short form is printed only if the help flag has one; "--help" is printed in any case.
  if (help != nullptr && help->shorthand != 0) out += bold(std::string("-") + help->shorthand) + ", ";
  out += bold("--help") + "\nPrint the help of the command and exit.\n";
  writeFlagEntries(out, global);
  out += ".RE\n";
  if (!own.empty()) {
    out += ".PP\nFlags of " + bold(name) + " itself:\n";
    writeFlags(out, own);
  }

  if (Runner::HasAvailableSubCommands(root)) {
    out += ".SH COMMANDS\n";
    writeCommands(out, root);
  }

  for (const ManSection& section : info.sections) {
    out += ".SH " + quoteArg(upper(section.title)) + "\n";
    writeText(out, section.text);
    for (const ManEntry& entry : section.entries) {
      out += ".TP\n" + bold(entry.tag) + "\n";
      bool first = true, paragraph = false;
      for (const auto& line : splitLines(entry.text)) {
        if (isBlank(line)) {
          // Blank lines before the first text are ignored and several in a row count as one. For
          // "a", blank, "b" the output is a, .IP, b, which keeps b indented under the tag.
          paragraph = !first;
          continue;
        }
        if (paragraph) out += ".IP\n";
        out += RoffEscape(trimSpaces(line)) + "\n";
        first = paragraph = false;
      }
    }
  }
  return out;
}

}  // namespace ostrel::cli
