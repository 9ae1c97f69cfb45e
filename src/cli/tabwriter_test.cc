#include "cli/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::cli {
namespace {

std::string aligned(std::string_view text) {
  std::ostringstream out;
  TabWriter w(out);
  w.Write(text);
  EXPECT_TRUE(w.Flush());
  return out.str();
}

// Expected outputs worked by hand from Go's text/tabwriter with minwidth 0, tabwidth 0, padding 3, no flags.
TEST(TabWriter, AlignsLikeGoTabwriter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"NAME\tSERVER\n----\t------\nweb\tsrv1\n", "NAME   SERVER\n----   ------\nweb    srv1\n"},
      {"a\tb\tc\naaa\tbbbb\tc\n", "a     b      c\naaa   bbbb   c\n"},
      // A line without the column ends its block; the next block is measured on its own.
      {"aaaa\tx\nb\nc\ty\n", "aaaa   x\nb\nc   y\n"},
      // Column 0 spans all three lines, column 1 is broken by the middle line.
      {"a\tb\tc\naa\tbb\naaa\tbbb\tccc\n", "a     b   c\naa    bb\naaa   bbb   ccc\n"},
      // Widths count code points, not bytes.
      {"\xc3\xa4\xc3\xb6\tx\nab\ty\n\xe2\x9c\x85\tz\n", "\xc3\xa4\xc3\xb6   x\nab   y\n\xe2\x9c\x85    z\n"},
      // Empty cells are kept and padded; an empty last cell writes nothing.
      {"\tx\na\t\n", "    x\na   \n"},
      {"\t\tx\n", "      x\n"},
      // The text after the last tab is written unpadded, also on a last line without newline.
      {"a\tb", "a   b"},
      {"key\tvalue with spaces   \n", "key   value with spaces   \n"},
      // A form feed ends every block and is written as a newline.
      {"aaaa\tx\fb\ty\n", "aaaa   x\nb   y\n"},
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      // A control character is written escaped and measured as it shows.
      {"\x1b[2J\tx\nab\ty\n", "\\x1b[2J   x\nab        y\n"},
      {"a\xc2\x9b\tx\nb\rc\t\x07\n", "a\\u009b   x\nb\\rc      \\x07\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(aligned(in), want) << ::testing::PrintToString(std::string(in));
}

std::string cut(std::string_view text, int width) {
  std::ostringstream out;
  TabWriter w(out, 3, width);
  w.Write(text);
  EXPECT_TRUE(w.Flush());
  return out.str();
}

// A line wider than the terminal has its last cell cut to fit, "…" last; widths are terminal columns.
TEST(TabWriter, CutsTheLastCellToTheWidth) {
  struct Case {
    int width;
    std::string_view in, want;
  };
  const Case cases[] = {
      // No width: nothing is cut.
      {0, "1\thttps://example.com/a/long/path\n", "1   https://example.com/a/long/path\n"},
      // Only the rows that do not fit; the header and the dashes are short.
      {20, "ID\tURL\n--\t---\n1\thttps://example.com/a/long/path\n2\thttps://x.org\n",
       "ID   URL\n--   ---\n1    https://exampl\u2026\n2    https://x.org\n"},
      // Exactly as wide as the terminal: kept; one column more: cut.
      {20, "1\thttps://abcd.com\n", "1   https://abcd.com\n"},
      {20, "1\thttps://abcde.com\n", "1   https://abcde.c\u2026\n"},
      // One column, no tab.
      {10, "abcdefghijklmnop\n", "abcdefghi\u2026\n"},
      // Wide characters take two columns and are never halved: 8 columns and the ellipsis, not 10.
      {10, "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\n", "\u65e5\u672c\u8a9e\u306e\u2026\n"},
      // Wide characters before the last cell: aligned by code points, measured by columns for the cut.
      {12, "\u540d\u524d\tabcdefghij\n", "\u540d\u524d   abcd\u2026\n"},
      // Accents that combine with the letter before them take no column.
      {6, "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301\n", "e\u0301e\u0301e\u0301e\u0301e\u0301\u2026\n"},
      // Room for the ellipsis alone.
      {6, "ab\tcdef\n", "ab   \u2026\n"},
      // The cells before the last fill the line: no cut can make it fit, so it stays whole.
      {5, "abc\tdefgh\n", "abc   defgh\n"},
      // Also on a last line without newline, and a byte that is no UTF-8 counts one column.
      {8, "x\tab\xff" "cdefg", "x   ab\xff\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.in, c.width), c.want) << c.width << " " << ::testing::PrintToString(std::string(c.in));
  }
}

TEST(TabWriter, HoldsOutputUntilFlushAndCanBeReused) {
  std::ostringstream out;
  TabWriter w(out);
  w.Write("a\tb\n");
  w.Write("ccc\td\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), "a     b\nccc   d\n");
  w.Write("x\ty\n");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), "a     b\nccc   d\nx   y\n");
}

TEST(TabWriter, FlushFailsWhenTheStreamFails) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TabWriter w(out);
  w.Write("a\tb\n");
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
}

}  // namespace
}  // namespace ostrel::cli
