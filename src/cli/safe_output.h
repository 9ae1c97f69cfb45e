// Text on its way to a terminal: control characters that came from a server are shown, never obeyed.
#pragma once

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace ostrel::cli {

/// The position of the first control character of `text` at or after `from`, or npos: C0 controls other than tab
/// and newline, DEL, and the C1 controls U+0080 to U+009F (the UTF-8 bytes C2 80 to C2 9F).
std::size_t FindControl(std::string_view text, std::size_t from = 0);
/// Appends `text` to `out` with every control shown escaped: "\r" for a carriage return, "\x1b" and the like for
/// the other C0 controls and DEL, "\u009b" and the like for C1 controls. Other bytes, invalid UTF-8 too, are kept.
void AppendEscaped(std::string& out, std::string_view text);
/// `text` with every control shown escaped (see AppendEscaped).
std::string EscapeControls(std::string_view text);

/// A stream buffer over a file descriptor of the process (standard output or error). With `escape` it shows every
/// control character escaped, so nothing written through it can drive the terminal. A reader that went away
/// (EPIPE) ends the output: from then on everything is dropped and writes still succeed, so the run finishes as it
/// would have, with its own exit status. Any other write failure fails the stream.
class TerminalBuf : public std::streambuf {
 public:
  /// `line_buffered` writes at each newline, as a terminal wants; otherwise in blocks.
  TerminalBuf(int fd, bool escape, bool line_buffered);
  ~TerminalBuf() override;
  TerminalBuf(const TerminalBuf&) = delete;
  TerminalBuf& operator=(const TerminalBuf&) = delete;

  /// Runs just before each write to the descriptor (the progress line erases itself there).
  void SetBeforeWrite(std::function<void()> hook) { before_write_ = std::move(hook); }
  /// Whether the reader went away.
  bool ReaderGone() const { return reader_gone_; }
  /// Writes everything held, a last lone byte too; false when the write failed.
  bool Finish();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain(bool final);
  bool writeAll(const char* data, std::size_t size);

  int fd_;
  bool escape_;
  bool line_buffered_;
  bool reader_gone_ = false;
  bool failed_ = false;
  // A C2 byte at the end of what was written so far: the next byte decides whether it starts a C1 control.
  bool held_c2_ = false;
  std::string pending_;
  std::string escaped_;
  std::function<void()> before_write_;
};

}  // namespace ostrel::cli
