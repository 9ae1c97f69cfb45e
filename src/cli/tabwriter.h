// A tab-aligned text writer: cells separated by tabs, aligned in blocks of adjacent lines.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace ostrel::cli {

/// Minimum cell width 0, tab width 0, padding 3, pad character space; widths in code points.
/// Output is held until Flush.
///
/// Given a width (the terminal's columns), a line wider than that has its last cell cut to fit, ending in "…"; a
/// line whose other cells alone fill the width is left whole. Width 0 cuts nothing. Widths for the cut are
/// terminal columns: East Asian wide characters count two.
class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, int padding = 3, int width = 0)
      : out_(out), padding_(padding), width_(width) {}
  /// A table on the command's standard output, cut to the terminal that shows it (none when it is no terminal).
  explicit TabWriter(Command& cmd) : TabWriter(cmd.Out(), 3, cmd.OutColumns()) {}
  void Write(std::string_view text) { buffer_.append(text); }
  /// Aligns and writes everything written so far; fails when the stream fails.
  Status Flush();

 private:
  std::ostream& out_;
  int padding_;
  int width_;
  std::string buffer_;
};

}  // namespace ostrel::cli
