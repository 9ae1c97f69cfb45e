#include "cli/safe_output.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ostrel::cli {

namespace {

constexpr std::size_t kBlock = 16 * 1024;
constexpr char kHex[] = "0123456789abcdef";

// The bytes worth a second look: C0 controls but tab and newline, DEL, and C2, the lead byte of every C1 control.
constexpr std::array<bool, 256> kSuspect = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
  t[0x7f] = true;
  t[0xc2] = true;
  return t;
}();

bool isC1Tail(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

}  // namespace

std::size_t FindControl(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    if (!kSuspect[p[i]]) continue;
    if (p[i] != 0xc2 || (i + 1 < n && isC1Tail(p[i + 1]))) return i;
  }
  return std::string_view::npos;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t at = FindControl(text); at != std::string_view::npos; at = FindControl(text, start)) {
    out.append(text, start, at - start);
    auto c = static_cast<unsigned char>(text[at]);
    if (c == 0xc2) {
      auto tail = static_cast<unsigned char>(text[at + 1]);
      out += "\\u00";
      out += kHex[tail >> 4];
      out += kHex[tail & 15];
      start = at + 2;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    start = at + 1;
  }
  out.append(text, start);
}

std::string EscapeControls(std::string_view text) {
  if (FindControl(text) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscaped(out, text);
  return out;
}

TerminalBuf::TerminalBuf(int fd, bool escape, bool line_buffered)
    : fd_(fd), escape_(escape), line_buffered_(line_buffered) {}

TerminalBuf::~TerminalBuf() { Finish(); }

bool TerminalBuf::Finish() { return drain(true); }

TerminalBuf::int_type TerminalBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(ch) : ch;
  char c = traits_type::to_char_type(ch);
  pending_ += c;
  if (pending_.size() >= kBlock || (line_buffered_ && c == '\n')) {
    if (!drain(false)) return traits_type::eof();
  }
  return ch;
}

std::streamsize TerminalBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.size() >= kBlock || (line_buffered_ && std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr)) {
    if (!drain(false)) return 0;
  }
  return n;
}

int TerminalBuf::sync() { return drain(false) ? 0 : -1; }

bool TerminalBuf::drain(bool final) {
  if (failed_ || reader_gone_) {
    pending_.clear();
    held_c2_ = false;
    return !failed_;
  }
  std::string_view text = pending_;
  if (escape_) {
    if (held_c2_) {
      pending_.insert(pending_.begin(), '\xc2');
      held_c2_ = false;
    }
    // Whether a C2 at the end starts a C1 control shows only with the next byte, which may come in the next write.
    if (!final && !pending_.empty() && pending_.back() == '\xc2') {
      pending_.pop_back();
      held_c2_ = true;
    }
    text = pending_;
    if (FindControl(text) != std::string_view::npos) {
      escaped_.clear();
      AppendEscaped(escaped_, text);
      text = escaped_;
    }
  }
  bool ok = true;
  if (!text.empty()) {
    if (before_write_) before_write_();
    ok = writeAll(text.data(), text.size());
  }
  pending_.clear();
  return ok;
}

bool TerminalBuf::writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // The reader stopped reading (`| head -1`): what it did not want is no failure of this run.
      reader_gone_ = true;
      return true;
    }
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace ostrel::cli
