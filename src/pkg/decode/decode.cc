#include "pkg/decode/decode.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "base/utf8.h"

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
    map_.insert_or_assign(std::move(key_), std::move(v));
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
  bool key(std::string_view k) {
    Frame& top = frames_.top();
    if (top.sink == nullptr) return true;
    top.pending = top.sink->Member(k, top.child);
    if (top.pending != nullptr) top.key.assign(k);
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
    std::string key;          // object: that member's name
    std::size_t count = 0;    // array: elements so far
    int depth = 0;            // skipped: nesting inside the skipped value

    // The current member or element, as a path names it.
    std::string label() const {
      return array ? std::string("[").append(std::to_string(count - 1)).append("]") : "." + key;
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
      f.key.clear();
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

// The position, among the 16 bytes at p, of the first one that ends a plain run of text: '"', '\\', a control byte
// or a byte of a multi-byte UTF-8 sequence; 16 when there is none.
inline int firstStop(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, the control bytes and the bytes from 0x80 up are all below 0x20.
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(stop)) | 0x10000u);
#elif defined(__ARM_NEON)
  int8x16_t v = vld1q_s8(reinterpret_cast<const std::int8_t*>(p));
  uint8x16_t stop = vorrq_u8(vcltq_s8(v, vdupq_n_s8(0x20)),
                             vorrq_u8(vceqq_s8(v, vdupq_n_s8('"')), vceqq_s8(v, vdupq_n_s8('\\'))));
  // Narrowing each 16-bit lane by four bits leaves one nibble per byte: a 64-bit mask.
  std::uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stop), 4)), 0);
  return std::countr_zero(mask) / 4;
#else
  for (int i = 0; i < 16; ++i) {
    auto u = static_cast<unsigned char>(p[i]);
    if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) return i;
  }
  return 16;
#endif
}

// The end of the plain run of text at p: the first byte firstStop stops at, or `end`.
inline const char* plainRun(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (int i = firstStop(p); i < 16) return p + i;
  }
  if (p == end) return p;
  // The last bytes are looked at in a copy: its zero padding stops the scan at `end`.
  char last[16] = {};
  std::memcpy(last, p, end - p);
  return p + firstStop(last);
}

// A strict JSON reader (RFC 8259) that hands each token to the handler as it goes. Texts without escapes are handed
// over as views into the input, so that the many members a record does not hold cost no copies.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }

  bool Run(Handler& h) {
    enum class Want { kValue, kKey, kAfter };
    std::string open;  // '{' or '[' for each container being read
    Want want = Want::kValue;
    while (true) {
      skipSpace();
      switch (want) {
        case Want::kKey: {
          if (p_ == end_ || *p_ != '"') return fail(p_ == end_ ? "unexpected end of input" : "expected a member name");
          std::string_view key;
          if (!text(key)) return false;
          if (!h.key(key)) return false;
          skipSpace();
          if (p_ == end_ || *p_ != ':') return fail("expected ':' after a member name");
          ++p_;
          skipSpace();
          [[fallthrough]];  // a member's value follows its name at once
        }
        case Want::kValue: {
          if (p_ == end_) return fail("unexpected end of input");
          char c = *p_;
          if (c == '{' || c == '[') {
            ++p_;
            if (!(c == '{' ? h.start_object() : h.start_array())) return false;
            skipSpace();
            char close = c == '{' ? '}' : ']';
            if (p_ < end_ && *p_ == close) {
              ++p_;
              if (!(c == '{' ? h.end_object() : h.end_array())) return false;
              want = Want::kAfter;
            } else {
              open.push_back(c);
              want = c == '{' ? Want::kKey : Want::kValue;
            }
            continue;
          }
          if (!value(h, !h.skipping())) return false;
          want = Want::kAfter;
          continue;
        }
        case Want::kAfter: {
          if (open.empty()) {
            if (p_ != end_) return fail("unexpected text after the value");
            return true;
          }
          if (p_ == end_) return fail("unexpected end of input");
          bool object = open.back() == '{';
          if (*p_ == ',') {
            ++p_;
            want = object ? Want::kKey : Want::kValue;
          } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            open.pop_back();
            if (!(object ? h.end_object() : h.end_array())) return false;
          } else {
            return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
          }
          continue;
        }
      }
    }
  }

 private:
  bool fail(const char* what) {
    error_ = "parse error at byte " + std::to_string(p_ - begin_) + ": " + what;
    return false;
  }

  void skipSpace() {
    // Most answers have no white space between tokens: one comparison tells.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // A scalar value at p_. One that goes nowhere (`keep` false) is only checked: it makes no event.
  bool value(Handler& h, bool keep) {
    switch (*p_) {
      case '"': {
        std::string_view v;
        return text(v) && (!keep || h.string(v));
      }
      case 't':
        return literal("true") && (!keep || h.boolean(true));
      case 'f':
        return literal("false") && (!keep || h.boolean(false));
      case 'n':
        return literal("null") && (!keep || h.null());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(h, keep);
        return fail("unexpected character");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Handler& h, bool keep) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number");
    // The integer part's value is summed up as it is read; 19 digits cannot overflow 64 bits.
    const char* digits = p_;
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ < end_ && digit(*p_); ++p_) v = v * 10 + static_cast<unsigned>(*p_ - '0');
    }
    std::size_t length = p_ - digits;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (!keep) return true;
    std::string_view raw(start, p_ - start);
    if (integral) {
      // Integers beyond 64 bits are numbers all the same, as a reader that keeps them as floating point has them.
      constexpr std::uint64_t kMinInt = std::uint64_t{1} << 63;  // the magnitude of the lowest int64
      if (length <= 19) {
        if (!negative) return h.number_unsigned(v);
        if (v <= kMinInt) return h.number_integer(static_cast<std::int64_t>(0 - v));
      } else if (!negative) {
        if (std::from_chars(raw.begin(), raw.end(), v).ec == std::errc()) return h.number_unsigned(v);
      }
    }
    return h.number_float(raw);
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(p_[i]);
      if (v < 0) return fail("invalid \\u escape");
      out = out * 16 + static_cast<char32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // A text at p_ (its opening quote): a view into the input when it has no escapes, else into buf_. Plain runs are
  // looked at 16 bytes at a time; the common text, plain up to its closing quote, takes no other step.
  bool text(std::string_view& out) {
    const char* start = ++p_;
    p_ = plainRun(p_, end_);
    if (p_ < end_ && *p_ == '"') [[likely]] {
      out = std::string_view(start, p_++ - start);
      return true;
    }
    return unusualText(start, out);
  }

  // The rest of a text that is not plain up to its end: UTF-8 sequences are checked where they are, and only
  // escapes need a copy.
  [[gnu::noinline]] bool unusualText(const char* start, std::string_view& out) {
    bool copied = false;  // buf_ holds the text so far, escapes decoded
    while (true) {
      if (p_ == end_) return fail("unterminated string");
      auto u = static_cast<unsigned char>(*p_);
      if (u == '"') {
        out = copied ? std::string_view(buf_) : std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (u < 0x20) return fail("control character in a string");
      if (u >= 0x80) {
        std::size_t i = p_ - begin_;
        char32_t c;
        if (!NextCodePoint(std::string_view(begin_, end_ - begin_), i, c)) return fail("invalid UTF-8 in a string");
        if (copied) buf_.append(p_, begin_ + i);
        p_ = begin_ + i;
      } else {
        if (!copied) {
          buf_.assign(start, p_);
          copied = true;
        }
        if (!escape()) return false;
      }
      const char* stop = plainRun(p_, end_);
      if (copied) buf_.append(p_, stop);
      p_ = stop;
    }
  }

  // The escape at p_ (its backslash), decoded onto buf_.
  bool escape() {
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    char e = *p_++;
    switch (e) {
      case '"': buf_ += '"'; return true;
      case '\\': buf_ += '\\'; return true;
      case '/': buf_ += '/'; return true;
      case 'b': buf_ += '\b'; return true;
      case 'f': buf_ += '\f'; return true;
      case 'n': buf_ += '\n'; return true;
      case 'r': buf_ += '\r'; return true;
      case 't': buf_ += '\t'; return true;
      case 'u': {
        char32_t c = 0;
        if (!hex4(c)) return false;
        if (c >= 0xDC00 && c <= 0xDFFF) return fail("lone low surrogate in a \\u escape");
        if (c >= 0xD800 && c <= 0xDBFF) {
          char32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate in a \\u escape");
          p_ += 2;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate in a \\u escape");
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(buf_, c);
        return true;
      }
      default:
        --p_;
        return fail("invalid escape in a string");
    }
  }

  const char* begin_;
  const char* p_;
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
