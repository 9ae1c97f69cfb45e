// Help and usage texts, laid out the way users of kubectl and gh know them.
#include <algorithm>
#include <string>

#include "cli/command.h"
#include "cli/runner.h"

namespace ostrel::cli {

// Returns the placeholder for the flag's value and the help text without its backquotes: "write to
// `file`" gives "file" and "write to file". A single unmatched backquote stays in the text, and
// the type then supplies the placeholder.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (f.type) {
    // A switch takes no value, so it gets no placeholder and callers leave that part out.
    case FlagType::kBool: return {"", usage};
    case FlagType::kInt64: return {"int", usage};
    case FlagType::kString: return {"string", usage};
  }
  return {"", usage};
}

// Compares the default as text. Callers print "(default ...)" only when this is false, so a plain
// 0, false or empty string adds no noise.
bool DefaultIsZero(const Flag& f) {
  switch (f.type) {
    case FlagType::kBool: return f.default_value == "false";
    case FlagType::kInt64: return f.default_value == "0";
    case FlagType::kString: return f.default_value.empty();
  }
  return true;
}

namespace {

constexpr size_t kMinNamePadding = 11;

/// The aligned flag table: names, placeholder, three spaces at the widest, then the help text.
std::string flagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // The six spaces equal the width of "  -x, ", so the long names line up with or without a
    // shorthand.
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    width = std::max(width, left.size() + 1);
    if (!DefaultIsZero(*f)) {
      usage += " (default " + (f->type == FlagType::kString ? Quote(f->default_value) : f->default_value) + ")";
    }
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  // The help text starts at width + 2. If the longest left side has 12 characters, width is 13 and
  // text and continuation lines both begin after 15.
  std::string indent(width + 2, ' ');
  for (const auto& [left, usage] : lines) {
    out += left + " " + std::string(width - left.size(), ' ') + " ";
    // Continuation lines of a long help text line up under its first line.
    for (char c : usage) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Command::use_line() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  // A `use` text that already places "[flags]" itself is left as it is, so the marker appears just
  // once.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageText() {
  // Must come before the flag lists are collected, so that the help flag is among them.
  Runner::EnsureHelpFlag(*this);
  bool subs = Runner::HasAvailableSubCommands(*this);
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + use_line();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    size_t pad = kMinNamePadding;
    // Takes in every child, even those not listed, so `pad - name.size()` below can't wrap around
    // as an unsigned number.
    for (const auto& child : children_) pad = std::max(pad, child->Name().size());
    s += "\n\nAvailable Commands:";
    for (Command* child : Runner::SortedCommands(*this)) {
      if (!Runner::IsAvailable(*child) && !Runner::IsHelpCommand(*child)) continue;
      std::string name = child->Name();
      s += "\n  " + name + std::string(pad - name.size(), ' ') + " " + child->short_help;
    }
  }
  // The table ends with a newline; trimming it leaves exactly one blank line before the next
  // section.
  if (auto local = Runner::LocalFlags(*this); !local.empty()) s += "\n\nFlags:\n" + TrimRight(flagUsages(local));
  if (auto inherited = Runner::InheritedFlags(*this); !inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + TrimRight(flagUsages(inherited));
  }
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::HelpText() {
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  std::string s;
  if (!text.empty()) s = text + "\n\n";
  // A command that can't run and has no children shows its description alone.
  if (Runnable() || !children_.empty()) s += UsageText();
  return s;
}

}  // namespace ostrel::cli
