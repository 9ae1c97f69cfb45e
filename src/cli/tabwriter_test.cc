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
