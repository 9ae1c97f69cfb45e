#include "cli/tabwriter.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "cli/safe_output.h"

namespace ostrel::cli {

namespace {

struct Cell {
  size_t begin = 0;
  size_t size = 0;
  int width = 0;  // in code points
};
using Line = std::vector<Cell>;

int codePoints(std::string_view text) {
  int n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

/// `cell` cut so that it takes at most `room` columns (1 or more) with the "…" that ends it.
std::string cutToFit(std::string_view cell, int room) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < cell.size();) {
    std::size_t start = i;
    char32_t c;
    int w = 1;
    if (NextCodePoint(cell, i, c)) {
      w = ColumnWidth(c);
    } else {
      ++i;
    }
    if (used + w > room - 1) break;
    out.append(cell.substr(start, i - start));
    used += w;
  }
  return out.append(kEllipsis);
}

/// Aligns one batch of lines: a column's cells in adjacent lines that all have it form a block.
class Formatter {
 public:
  Formatter(const std::string& text, const std::vector<Line>& lines, int padding, int width, std::string& out)
      : text_(text), lines_(lines), padding_(padding), width_(width), out_(out) {}

  void Run() { format(0, lines_.size()); }

 private:
  // A line's last cell is not tab-terminated and belongs to no column.
  bool hasColumn(size_t line, size_t column) const { return column + 1 < lines_[line].size(); }

  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t t = line0; t < line1; ++t) {
      if (!hasColumn(t, column)) continue;
      writeLines(line0, t);
      line0 = t;
      int width = 0;
      for (; t < line1 && hasColumn(t, column); ++t) width = std::max(width, lines_[t][column].width + padding_);
      widths_.push_back(width);
      format(line0, t);
      widths_.pop_back();
      line0 = t;
      if (t == line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      size_t line_start = out_.size();
      for (size_t j = 0; j < line.size(); ++j) {
        const Cell& c = line[j];
        if (width_ > 0 && j + 1 == line.size()) {
          std::string_view last = std::string_view(text_).substr(c.begin, c.size);
          // Where the cells before it already fill the line, no cut makes it fit: it is left whole to wrap.
          int before = TextColumns(std::string_view(out_).substr(line_start));
          if (before < width_ && before + TextColumns(last) > width_) {
            out_ += cutToFit(last, width_ - before);
            continue;
          }
        }
        out_.append(text_, c.begin, c.size);
        if (j < widths_.size()) out_.append(static_cast<size_t>(widths_[j] - c.width), ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::string& text_;
  const std::vector<Line>& lines_;
  int padding_;
  int width_;
  std::string& out_;
  std::vector<int> widths_;
};

// Cells are measured as they will show: a control character from a server is written escaped (the output filter
// would do it anyway), so it is escaped here first and the columns stay aligned. Tabs, newlines, vertical tabs
// and form feeds keep their meaning to the writer.
void escapeCells(std::string& buffer) {
  if (FindControl(buffer) == std::string::npos) return;
  std::string clean;
  clean.reserve(buffer.size() + 16);
  size_t start = 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\v' && buffer[i] != '\f') continue;
    AppendEscaped(clean, std::string_view(buffer).substr(start, i - start));
    clean += buffer[i];
    start = i + 1;
  }
  AppendEscaped(clean, std::string_view(buffer).substr(start));
  buffer.swap(clean);
}

}  // namespace

Status TabWriter::Flush() {
  escapeCells(buffer_);
  std::string out;
  std::vector<Line> lines;
  Line line;
  size_t start = 0;
  auto endCell = [&](size_t end) {
    line.push_back({start, end - start, codePoints(std::string_view(buffer_).substr(start, end - start))});
    start = end + 1;
  };
  for (size_t i = 0; i < buffer_.size(); ++i) {
    char ch = buffer_[i];
    if (ch == '\t' || ch == '\v') {
      endCell(i);
    } else if (ch == '\n' || ch == '\f') {
      endCell(i);
      lines.push_back(std::move(line));
      line.clear();
      if (ch == '\f') {
        // A form feed ends every block: what came before is aligned on its own.
        lines.emplace_back();
        Formatter(buffer_, lines, padding_, width_, out).Run();
        lines.clear();
      }
    }
  }
  if (start < buffer_.size()) endCell(buffer_.size());
  lines.push_back(std::move(line));
  Formatter(buffer_, lines, padding_, width_, out).Run();
  buffer_.clear();

  out_ << out;
  out_.flush();
  if (!out_) return Fail("write error: the output stream failed");
  return {};
}

}  // namespace ostrel::cli
