// The manual page of a command tree in roff (man macros): every visible command with its use line, aliases, help,
// examples and flags, plus sections the caller writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace ostrel::cli {

/// One tagged paragraph of a section: a tag such as a variable or file name, and its text.
struct ManEntry {
  std::string tag;
  std::string text;
};

/// A section after the ones the tree gives: plain-text paragraphs (split at blank lines), then tagged entries.
struct ManSection {
  std::string title;
  std::string text;
  std::vector<ManEntry> entries;
};

/// What the page says beyond the tree.
struct ManPageInfo {
  std::string section = "1";
  std::string date;    // empty: none, so that the page is the same for every build of one version
  std::string source;  // "ostrel 0.1.0"
  std::string manual = "User Commands";
  std::vector<ManSection> sections;  // after COMMANDS, in this order
};

/// One line of plain text as roff input: backslashes and hyphens escaped, a leading '.' or '\'' made text,
/// characters beyond ASCII as named glyphs, control characters dropped.
std::string RoffEscape(std::string_view text);

/// The page: NAME, SYNOPSIS, DESCRIPTION, OPTIONS (the root's flags), COMMANDS, then the info's sections.
/// Prepares the tree as a run would (help and completion commands, help flags).
std::string ManPage(Command& root, const ManPageInfo& info);

}  // namespace ostrel::cli
