#include "pkg/decode/decode.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "pkg/decode/text_scan.h"

namespace ostrel::decode {

namespace {

// A member of a map of texts: texts as they are, numbers and booleans as their text.
class TextSink final : public Sink {
 public:
  TextSink(std::map<std::string, std::string>& map, std::string key) : map_(map), key_(std::move(key)) {}
  std::string Want() const override { return "string"; }
  void Null() override { map_.erase(key_); }
  bool Bool(bool b) override { return set(b ? "true" : "false"); }
  bool Int(std::int64_t i) override { return set(std::to_string(i)); }
  bool Unsigned(std::uint64_t u, std::string&) override { return set(std::to_string(u)); }
  bool Float(std::string_view raw) override { return set(std::string(raw)); }
  bool String(std::string_view s, std::string&) override { return set(std::string(s)); }

 private:
  bool set(std::string v) {
    map_.insert_or_assign(map_.end(), std::move(key_), std::move(v));  // servers tend to send keys in order
    return true;
  }
  std::map<std::string, std::string>& map_;
  std::string key_;
};

// Receives the scanner's events and hands each value to its sink; values without a sink are skipped whole.
class Handler final {
 public:
  Handler(Sink& root, std::string (*rootPath)(), bool rootIsList)
      : root_(root), root_path_(rootPath), root_is_list_(rootIsList) {}

  const std::string& error() const { return error_; }

  // Whether the value that starts now has no destination: the scanner then only checks a scalar one.
  bool skipping() const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.top();
    return top.sink == nullptr || (!top.array && top.pending == nullptr);
  }

  bool null() {
    if (Sink* s = next()) s->Null();
    return true;
  }
  bool boolean(bool v) {
    Sink* s = next();
    return s == nullptr || s->Bool(v) || mismatch(s, "boolean");
  }
  bool number_integer(std::int64_t v) {
    Sink* s = next();
    return s == nullptr || s->Int(v) || mismatch(s, "number");
  }
  bool number_unsigned(std::uint64_t v) {
    Sink* s = next();
    if (s == nullptr) return true;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return s->Int(static_cast<std::int64_t>(v)) || mismatch(s, "number");
    }
    std::string why;
    return s->Unsigned(v, why) || refuse(s, "number " + std::to_string(v), why, "number");
  }
  bool number_float(std::string_view raw) {
    Sink* s = next();
    return s == nullptr || s->Float(raw) || mismatch(s, "number");
  }
  bool string(std::string_view v) {
    Sink* s = next();
    if (s == nullptr) return true;
    std::string why;
    return s->String(v, why) || refuse(s, "string " + quoted(v), why, "string");
  }

  bool start_object() {
    Sink* s = next();
    if (s == nullptr) return skip();
    if (!s->BeginObject()) return mismatch(s, "object");
    frames_.push(s, false);
    return true;
  }
  // `lasting`: k is a view into the answer, not into a buffer the next text reuses.
  bool key(std::string_view k, bool lasting) {
    Frame& top = frames_.top();
    if (top.sink == nullptr) return true;
    top.pending = top.sink->Member(k, top.child);
    if (top.pending != nullptr) top.key = lasting ? k : std::string_view(top.key_copy.assign(k));
    return true;
  }
  bool end_object() { return pop(); }

  bool start_array() {
    Sink* s = next();
    if (s == nullptr) return skip();
    if (!s->BeginArray()) return mismatch(s, "array");
    frames_.push(s, true);
    return true;
  }
  bool end_array() { return pop(); }

 private:
  // An object or array being read; a frame without a sink is a value being skipped. A frame's place in messages is
  // its parent's current member or element.
  struct Frame {
    Sink* sink = nullptr;
    bool array = false;
    SinkSlot child;           // the destination of the member or element being read
    Sink* pending = nullptr;  // object: the destination of the member whose key was just read, if any
    std::string_view key;     // object: that member's name, for messages
    std::string key_copy;     // its copy, when it had escapes
    std::size_t count = 0;    // array: elements so far
    int depth = 0;            // skipped: nesting inside the skipped value

    // The current member or element, as a path names it.
    std::string label() const {
      return array ? std::string("[").append(std::to_string(count - 1)).append("]") : std::string(".").append(key);
    }
  };

  // The frames being read. The common depth lives inline, so that an answer needs no allocation for it; deeper
  // frames are allocated once per answer. Frames never move while in use: a value's destination lives in its
  // parent's slot.
  class Frames {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    Frame& top() const { return *top_; }
    Frame& operator[](std::size_t i) { return i < kInline ? inline_[i] : *deep_[i - kInline]; }
    const Frame& operator[](std::size_t i) const { return i < kInline ? inline_[i] : *deep_[i - kInline]; }

    void push(Sink* sink, bool array) {
      if (size_ >= kInline && size_ - kInline == deep_.size()) deep_.push_back(std::make_unique<Frame>());
      Frame& f = (*this)[size_++];
      f.sink = sink;
      f.array = array;
      f.child.reset();
      f.pending = nullptr;
      f.key = {};
      f.count = 0;
      f.depth = 0;
      top_ = &f;
    }
    void pop() {
      --size_;
      top_ = size_ == 0 ? nullptr : &(*this)[size_ - 1];
    }

   private:
    static constexpr std::size_t kInline = 8;
    std::array<Frame, kInline> inline_;
    std::vector<std::unique_ptr<Frame>> deep_;
    std::size_t size_ = 0;
    Frame* top_ = nullptr;
  };

  // The destination of the value that starts now; null means it is skipped.
  Sink* next() {
    if (frames_.empty()) return &root_;
    Frame& top = frames_.top();
    if (top.sink == nullptr) return nullptr;
    if (top.array) {
      ++top.count;
      return top.sink->Element(top.child);
    }
    return std::exchange(top.pending, nullptr);
  }

  bool skip() {
    if (!frames_.empty() && frames_.top().sink == nullptr) {
      ++frames_.top().depth;
    } else {
      frames_.push(nullptr, false);
    }
    return true;
  }

  bool pop() {
    Frame& top = frames_.top();
    if (top.sink == nullptr && top.depth > 0) {
      --top.depth;
    } else {
      frames_.pop();
    }
    return true;
  }

  // The path of the value going to `s` within the answer, such as "Stack.config.auto_pull" or
  // "Repository.owner.login". Elements of a top-level list are named by their type; the message's "element N: "
  // prefix gives the position.
  std::string path(const Sink& s) const {
    if (frames_.empty()) return root_path_();
    std::string p;
    std::size_t first = 0;
    if (root_is_list_) {
      if (frames_.size() == 1) return s.Want();
      p = frames_[1].sink->Want();
      first = 1;
    } else {
      p = root_path_();
    }
    for (std::size_t i = first; i < frames_.size(); ++i) p += frames_[i].label();
    return p;
  }

  bool mismatch(const Sink* s, const char* type) {
    return fail("cannot decode " + std::string(type) + " into " + path(*s) + " of type " + s->Want());
  }

  bool refuse(const Sink* s, const std::string& value, const std::string& why, const char* type) {
    if (why.empty()) return mismatch(s, type);
    return fail("cannot decode " + value + " into " + path(*s) + ": " + why);
  }

  // A text for a message: in quotes, with quotes, backslashes and control characters escaped.
  static std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  bool fail(std::string message) {
    if (root_is_list_ && !frames_.empty() && frames_[0].count > 0) {
      message = "element " + std::to_string(frames_[0].count - 1) + ": " + message;
    }
    error_ = std::move(message);
    return false;
  }

  Sink& root_;
  std::string (*root_path_)();
  bool root_is_list_;
  Frames frames_;
  std::string error_;
};

// The end of the plain run of text at p: the first byte FirstStop stops at, or `end`.
inline const char* plainRun(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (int i = detail::FirstStop(p); i < 16) return p + i;
  }
  if (p == end) return p;
  // The last bytes are looked at in a copy: its zero padding stops the scan at `end`.
  char last[16] = {};
  std::memcpy(last, p, end - p);
  return p + detail::FirstStop(last);
}

// A strict JSON reader (RFC 8259) that hands each token to the handler as it goes. Texts without escapes are handed
// over as views into the input, so that the many members a record does not hold cost no copies.
//
// The position being read is a local of Run, so that it stays in a register: each step takes it and gives back where
// it stopped, or null when it failed (the message is then in error(), or in the handler's).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }

  bool Run(Handler& h) {
    enum class Want { kValue, kKey, kAfter };
    std::string open;  // '{' or '[' for each container being read
    Want want = Want::kValue;
    const char* p = begin_;
    while (true) {
      p = space(p);
      switch (want) {
        case Want::kAfter: {
          if (open.empty()) return p == end_ || failed(p, "unexpected text after the value");
          if (p == end_) return failed(p, "unexpected end of input");
          bool object = open.back() == '{';
          if (*p == (object ? '}' : ']')) {
            ++p;
            open.pop_back();
            if (!(object ? h.end_object() : h.end_array())) return false;
            continue;
          }
          if (*p != ',') return failed(p, object ? "expected ',' or '}'" : "expected ',' or ']'");
          p = space(p + 1);
          if (!object) {
            want = Want::kValue;
            continue;
          }
          [[fallthrough]];  // the next member's name follows the comma
        }
        case Want::kKey: {
          if (p == end_) return failed(p, "unexpected end of input");
          if (*p != '"') return failed(p, "expected a member name");
          std::string_view key;
          if (!(p = text(p, key)) || !h.key(key, key.data() != buf_.data())) return false;
          p = space(p);
          if (p == end_ || *p != ':') return failed(p, "expected ':' after a member name");
          p = space(p + 1);
          [[fallthrough]];  // a member's value follows its name at once
        }
        case Want::kValue: {
          if (p == end_) return failed(p, "unexpected end of input");
          char c = *p;
          if (c == '{' || c == '[') {
            if (!(c == '{' ? h.start_object() : h.start_array())) return false;
            p = space(p + 1);
            if (p < end_ && *p == (c == '{' ? '}' : ']')) {
              ++p;
              if (!(c == '{' ? h.end_object() : h.end_array())) return false;
              want = Want::kAfter;
            } else {
              open.push_back(c);
              want = c == '{' ? Want::kKey : Want::kValue;
            }
            continue;
          }
          if (!(p = value(p, h, !h.skipping()))) return false;
          want = Want::kAfter;
          continue;
        }
      }
    }
  }

 private:
  [[gnu::cold]] const char* fail(const char* at, const char* what) {
    error_ = "parse error at byte " + std::to_string(at - begin_) + ": " + what;
    return nullptr;
  }
  bool failed(const char* at, const char* what) {
    fail(at, what);
    return false;
  }

  const char* space(const char* p) const {
    // Most answers have no white space between tokens: one comparison tells.
    if (p == end_ || static_cast<unsigned char>(*p) > ' ') [[likely]] return p;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) < word.size() || std::string_view(p, word.size()) != word) {
      return fail(p, "invalid literal");
    }
    return p + word.size();
  }

  // A scalar value at p. One that goes nowhere (`keep` false) is only checked: it makes no event.
  const char* value(const char* p, Handler& h, bool keep) {
    switch (*p) {
      case '"': {
        std::string_view v;
        p = text(p, v);
        return p != nullptr && (!keep || h.string(v)) ? p : nullptr;
      }
      case 't':
        p = literal(p, "true");
        return p != nullptr && (!keep || h.boolean(true)) ? p : nullptr;
      case 'f':
        p = literal(p, "false");
        return p != nullptr && (!keep || h.boolean(false)) ? p : nullptr;
      case 'n':
        p = literal(p, "null");
        return p != nullptr && (!keep || h.null()) ? p : nullptr;
      default:
        if (*p == '-' || (*p >= '0' && *p <= '9')) return number(p, h, keep);
        return fail(p, "unexpected character");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  const char* digits(const char* p) const {
    while (p < end_ && digit(*p)) ++p;
    return p;
  }

  const char* number(const char* p, Handler& h, bool keep) {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !digit(*p)) return fail(p, "invalid number");
    const char* integer = p;
    p = *p == '0' ? p + 1 : digits(p);
    const char* integerEnd = p;
    bool integral = true;
    if (p < end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || !digit(*p)) return fail(p, "invalid number");
      p = digits(p);
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !digit(*p)) return fail(p, "invalid number");
      p = digits(p);
    }
    if (!keep) return p;
    std::string_view raw(start, p - start);
    // Integers beyond 64 bits are numbers all the same, as a reader that keeps them as floating point has them.
    // Up to 19 digits cannot overflow 64 bits, so they are summed up here.
    if (integral && integerEnd - integer <= 19) {
      std::uint64_t v = 0;
      for (const char* d = integer; d < integerEnd; ++d) v = v * 10 + static_cast<unsigned>(*d - '0');
      constexpr std::uint64_t kMinInt = std::uint64_t{1} << 63;  // the magnitude of the lowest int64
      if (!negative) return h.number_unsigned(v) ? p : nullptr;
      if (v <= kMinInt) return h.number_integer(static_cast<std::int64_t>(0 - v)) ? p : nullptr;
    } else if (integral && !negative) {
      std::uint64_t v;
      if (std::from_chars(raw.data(), raw.data() + raw.size(), v).ec == std::errc()) {
        return h.number_unsigned(v) ? p : nullptr;
      }
    }
    return h.number_float(raw) ? p : nullptr;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  const char* hex4(const char* p, char32_t& out) {
    if (end_ - p < 4) return fail(p, "invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(p[i]);
      if (v < 0) return fail(p, "invalid \\u escape");
      out = out * 16 + static_cast<char32_t>(v);
    }
    return p + 4;
  }

  // A text at p (its opening quote): a view into the input when it has no escapes, else into buf_. Plain runs are
  // looked at 16 bytes at a time; the common text, plain up to its closing quote, takes no other step.
  const char* text(const char* p, std::string_view& out) {
    const char* start = p + 1;
    p = plainRun(start, end_);
    if (p < end_ && *p == '"') [[likely]] {
      out = std::string_view(start, p - start);
      return p + 1;
    }
    return unusualText(start, p, out);
  }

  // The rest, from p, of a text that is not plain up to its end: UTF-8 sequences are checked where they are, and
  // only escapes need a copy.
  [[gnu::noinline]] const char* unusualText(const char* start, const char* p, std::string_view& out) {
    bool copied = false;  // buf_ holds the text so far, escapes decoded
    while (true) {
      if (p == end_) return fail(p, "unterminated string");
      auto u = static_cast<unsigned char>(*p);
      if (u == '"') {
        out = copied ? std::string_view(buf_) : std::string_view(start, p - start);
        return p + 1;
      }
      if (u < 0x20) return fail(p, "control character in a string");
      const char* next;
      if (u >= 0x80) {
        std::size_t i = p - begin_;
        char32_t c;
        if (!NextCodePoint(std::string_view(begin_, end_ - begin_), i, c)) return fail(p, "invalid UTF-8 in a string");
        next = begin_ + i;
        if (copied) buf_.append(p, next);
      } else {
        if (!copied) {
          buf_.assign(start, p);
          copied = true;
        }
        if (!(next = escape(p))) return nullptr;
      }
      p = plainRun(next, end_);
      if (copied) buf_.append(next, p);
    }
  }

  // The escape at p (its backslash), decoded onto buf_.
  const char* escape(const char* p) {
    ++p;
    if (p == end_) return fail(p, "unterminated string");
    switch (*p++) {
      case '"': buf_ += '"'; return p;
      case '\\': buf_ += '\\'; return p;
      case '/': buf_ += '/'; return p;
      case 'b': buf_ += '\b'; return p;
      case 'f': buf_ += '\f'; return p;
      case 'n': buf_ += '\n'; return p;
      case 'r': buf_ += '\r'; return p;
      case 't': buf_ += '\t'; return p;
      case 'u': {
        char32_t c = 0;
        if (!(p = hex4(p, c))) return nullptr;
        if (c >= 0xDC00 && c <= 0xDFFF) return fail(p, "lone low surrogate in a \\u escape");
        if (c >= 0xD800 && c <= 0xDBFF) {
          char32_t low = 0;
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return fail(p, "lone high surrogate in a \\u escape");
          if (!(p = hex4(p + 2, low))) return nullptr;
          if (low < 0xDC00 || low > 0xDFFF) return fail(p, "lone high surrogate in a \\u escape");
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(buf_, c);
        return p;
      }
      default:
        return fail(p - 1, "invalid escape in a string");
    }
  }

  const char* begin_;
  const char* end_;
  std::string buf_;
  std::string error_;
};

}  // namespace

Sink* SinkOf<std::map<std::string, std::string>>::Member(std::string_view key, SinkSlot& slot) {
  return slot.emplace<TextSink>(v_, std::string(key));
}

namespace detail {

Status Run(std::string_view text, Sink& root, std::string (*rootPath)(), bool rootIsList) {
  Handler handler(root, rootPath, rootIsList);
  Scanner scanner(text);
  if (scanner.Run(handler)) return {};
  return Fail(!handler.error().empty() ? handler.error() : scanner.error());
}

}  // namespace detail

}  // namespace ostrel::decode
