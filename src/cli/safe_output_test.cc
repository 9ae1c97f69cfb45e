#include "cli/safe_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ostrel::cli {
namespace {

TEST(EscapeControls, ShowsControlsAndKeepsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J", "\\x1b[2J"},                              // ESC
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},           // an OSC title ended by BEL
      {"a\rb", "a\\rb"},                                    // carriage return
      {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},    // every C0 but tab and newline
      {"tab\tnew\nline", "tab\tnew\nline"},
      {"\x7f", "\\x7f"},                                    // DEL
      {"\xc2\x9b" "2J", "\\u009b2J"},                       // C1 CSI
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},               // both ends of C1
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},             // C2 before anything else is a printable character
      {"\xc2\xc2\x9b", "\xc2\\u009b"},
      {"caf\xc3\xa9 \xe2\x80\x9b \xe2\x9a\xa0\xef\xb8\x8f", "caf\xc3\xa9 \xe2\x80\x9b \xe2\x9a\xa0\xef\xb8\x8f"},
      {"\x9b\xff\xc2", "\x9b\xff\xc2"},                     // invalid UTF-8 passes: no C1 control in it
      {"\\x1b", "\\x1b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapeControls(in), want) << ::testing::PrintToString(in);
    EXPECT_EQ(FindControl(in) == std::string::npos, in == want) << ::testing::PrintToString(in);
  }
}

/// A pipe whose read end the test holds.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  std::string Read() {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

TEST(TerminalBuf, EscapesWhatPassesAlsoWhenAControlIsSplitAcrossWrites) {
  Pipe p;
  TerminalBuf buf(p.fds[1], true, false);
  std::ostream out(&buf);
  int writes = 0;
  buf.SetBeforeWrite([&] { ++writes; });
  out << "name: \x1b[31mred\xc2" << std::flush;
  EXPECT_EQ(p.Read(), "name: \\x1b[31mred");
  out << "\x9b" "2J\n" << std::flush;
  EXPECT_EQ(p.Read(), "\\u009b2J\n");
  out << "\xc2" << std::flush;
  EXPECT_EQ(p.Read(), "");
  buf.Finish();
  EXPECT_EQ(p.Read(), "\xc2");  // a last lone byte is written as it came
  EXPECT_EQ(writes, 3);
  EXPECT_TRUE(out.good());
}

TEST(TerminalBuf, RawWhenNotEscapingAndLineBufferedOnRequest) {
  Pipe p;
  TerminalBuf buf(p.fds[1], false, true);
  std::ostream out(&buf);
  out << "\r\x1b[K" << "count";
  EXPECT_EQ(p.Read(), "");
  out << '\n';
  EXPECT_EQ(p.Read(), "\r\x1b[Kcount\n");
}

TEST(TerminalBuf, AReaderThatWentAwayEndsTheOutputQuietly) {
  signal(SIGPIPE, SIG_IGN);  // as main does
  Pipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  TerminalBuf buf(p.fds[1], true, false);
  std::ostream out(&buf);
  out << "first line\n" << std::flush;
  EXPECT_TRUE(buf.ReaderGone());
  out << std::string(100000, 'x') << std::flush;
  EXPECT_TRUE(out.good()) << "the run goes on as if the reader had read it";
}

TEST(TerminalBuf, AnyOtherWriteFailureFailsTheStream) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  TerminalBuf buf(fd, true, false);
  std::ostream out(&buf);
  out << "text\n" << std::flush;
  EXPECT_FALSE(out.good());
  EXPECT_FALSE(buf.ReaderGone());
  close(fd);
}

}  // namespace
}  // namespace ostrel::cli
