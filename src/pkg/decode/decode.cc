#include "pkg/decode/decode.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <limits>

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
  Handler(Sink& root, const std::string& rootPath, bool rootIsList)
      : root_(root), root_path_(rootPath), root_is_list_(rootIsList) {}

  const std::string& error() const { return error_; }

  bool null() {
    Target t = next();
    if (t.sink != nullptr) t.sink->Null();
    return true;
  }
  bool boolean(bool v) {
    Target t = next();
    return t.sink == nullptr || t.sink->Bool(v) || mismatch(t, "boolean");
  }
  bool number_integer(std::int64_t v) {
    Target t = next();
    return t.sink == nullptr || t.sink->Int(v) || mismatch(t, "number");
  }
  bool number_unsigned(std::uint64_t v) {
    Target t = next();
    if (t.sink == nullptr) return true;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return t.sink->Int(static_cast<std::int64_t>(v)) || mismatch(t, "number");
    }
    std::string why;
    return t.sink->Unsigned(v, why) || refuse(t, "number " + std::to_string(v), why, "number");
  }
  bool number_float(std::string_view raw) {
    Target t = next();
    return t.sink == nullptr || t.sink->Float(raw) || mismatch(t, "number");
  }
  bool string(std::string_view v) {
    Target t = next();
    if (t.sink == nullptr) return true;
    std::string why;
    return t.sink->String(v, why) || refuse(t, "string " + quoted(v), why, "string");
  }

  bool start_object() {
    Target t = next();
    if (t.sink == nullptr) return skip();
    if (!t.sink->BeginObject()) return mismatch(t, "object");
    push(std::move(t), false);
    return true;
  }
  bool key(std::string_view k) {
    Frame& top = frames_.back();
    if (top.sink == nullptr) return true;
    top.pending = top.sink->Member(k, top.child);
    if (top.pending != nullptr) top.pending_key.assign(k);
    return true;
  }
  bool end_object() { return pop(); }

  bool start_array() {
    Target t = next();
    if (t.sink == nullptr) return skip();
    if (!t.sink->BeginArray()) return mismatch(t, "array");
    push(std::move(t), true);
    return true;
  }
  bool end_array() { return pop(); }

 private:
  // Where a value is in the answer: under a member's name, at a list's position, or at the top.
  struct Place {
    enum { kTop, kMember, kElement } kind = kTop;
    std::string key;
    std::size_t index = 0;
    std::string label() const {
      switch (kind) {
        case kMember:
          return "." + key;
        case kElement:
          return std::string("[").append(std::to_string(index)).append("]");
        case kTop:
          break;
      }
      return {};
    }
  };

  // An object or array being read; a frame without a sink is a value being skipped. Frames stay where they are
  // while deeper ones come and go, so a value's destination can live in its parent's slot.
  struct Frame {
    Sink* sink = nullptr;
    bool array = false;
    Place place;
    SinkSlot child;           // the destination of the member or element being read
    Sink* pending = nullptr;  // object: the destination of the member whose key was just read, if any
    std::string pending_key;
    std::size_t count = 0;  // array: elements so far
    int depth = 0;          // skipped: nesting inside the skipped value
  };

  // Where the value that starts now belongs; no sink means it is skipped.
  struct Target {
    Sink* sink = nullptr;
    Place place;
  };

  Target next() {
    Target t;
    if (frames_.empty()) {
      if (root_done_) return t;
      root_done_ = true;
      t.sink = &root_;
      return t;
    }
    Frame& top = frames_.back();
    if (top.sink == nullptr) return t;
    if (top.array) {
      t.sink = top.sink->Element(top.child);
      t.place.kind = Place::kElement;
      t.place.index = top.count++;
    } else {
      t.sink = top.pending;
      top.pending = nullptr;
      t.place.kind = Place::kMember;
      t.place.key.swap(top.pending_key);
    }
    return t;
  }

  void push(Target t, bool array) {
    Frame& f = frames_.emplace_back();
    f.sink = t.sink;
    f.array = array;
    f.place = std::move(t.place);
  }

  bool skip() {
    if (!frames_.empty() && frames_.back().sink == nullptr) {
      ++frames_.back().depth;
    } else {
      frames_.emplace_back();
    }
    return true;
  }

  bool pop() {
    Frame& top = frames_.back();
    if (top.sink == nullptr && top.depth > 0) {
      --top.depth;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // The path of the value `t` within the answer, such as "Stack.config.auto_pull" or "Repository.owner.login".
  // Elements of a top-level list are named by their type; the message's "element N: " prefix gives the position.
  std::string path(const Target& t) const {
    if (frames_.empty()) return root_path_;
    std::string p;
    std::size_t first = 1;
    if (root_is_list_) {
      if (frames_.size() == 1) return t.sink->Want();
      p = frames_[1].sink->Want();
      first = 2;
    } else {
      p = root_path_;
    }
    for (std::size_t i = first; i < frames_.size(); ++i) p += frames_[i].place.label();
    return p + t.place.label();
  }

  bool mismatch(const Target& t, const char* type) {
    return fail("cannot decode " + std::string(type) + " into " + path(t) + " of type " + t.sink->Want());
  }

  bool refuse(const Target& t, const std::string& value, const std::string& why, const char* type) {
    if (why.empty()) return mismatch(t, type);
    return fail("cannot decode " + value + " into " + path(t) + ": " + why);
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
  const std::string& root_path_;
  bool root_is_list_;
  bool root_done_ = false;
  std::deque<Frame> frames_;
  std::string error_;
};

// A strict JSON reader (RFC 8259) that hands each token to the handler as it goes. Texts without escapes are handed
// over as views into the input, so that the many members a record does not hold cost no copies.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }

  bool Run(Handler& h) {
    enum class Want { kValue, kKey, kAfter };
    std::vector<char> open;  // '{' or '[' for each container being read
    Want want = Want::kValue;
    while (true) {
      skipSpace();
      switch (want) {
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
          if (!value(h)) return false;
          want = Want::kAfter;
          continue;
        }
        case Want::kKey: {
          if (p_ == end_ || *p_ != '"') return fail(p_ == end_ ? "unexpected end of input" : "expected a member name");
          std::string_view key;
          if (!text(key)) return false;
          if (!h.key(key)) return false;
          skipSpace();
          if (p_ == end_ || *p_ != ':') return fail("expected ':' after a member name");
          ++p_;
          want = Want::kValue;
          continue;
        }
        case Want::kAfter: {
          if (open.empty()) {
            if (p_ != end_) return fail("unexpected text after the value");
            return true;
          }
          if (p_ == end_) return fail("unexpected end of input");
          char close = open.back() == '{' ? '}' : ']';
          if (*p_ == ',') {
            ++p_;
            want = open.back() == '{' ? Want::kKey : Want::kValue;
          } else if (*p_ == close) {
            ++p_;
            open.pop_back();
            if (!(close == '}' ? h.end_object() : h.end_array())) return false;
          } else {
            return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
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
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // A scalar value at p_.
  bool value(Handler& h) {
    switch (*p_) {
      case '"': {
        std::string_view v;
        return text(v) && h.string(v);
      }
      case 't':
        return literal("true") && h.boolean(true);
      case 'f':
        return literal("false") && h.boolean(false);
      case 'n':
        return literal("null") && h.null();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(h);
        return fail("unexpected character");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Handler& h) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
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
    std::string_view raw(start, p_ - start);
    if (integral) {
      // Integers beyond 64 bits are numbers all the same, as a reader that keeps them as floating point has them.
      if (raw.front() == '-') {
        std::int64_t v;
        if (std::from_chars(raw.begin(), raw.end(), v).ec == std::errc()) return h.number_integer(v);
      } else {
        std::uint64_t v;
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

  // A text at p_ (its opening quote): a view into the input when it has no escapes, else into buf_.
  bool text(std::string_view& out) {
    ++p_;
    const char* start = p_;
    // The common case: printable ASCII up to the closing quote, looked at eight bytes at a time.
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
      // A byte below 0x20, at or above 0x80, or equal to '"' or '\\' sets its high bit here.
      std::uint64_t hit = (((w - kOnes * 0x20) & ~w) | w | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
      if (hit != 0) break;
      p_ += 8;
    }
    while (p_ < end_) {
      auto u = static_cast<unsigned char>(*p_);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++p_;
    }
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    buf_.assign(start, p_ - start);
    while (true) {
      if (p_ == end_) return fail("unterminated string");
      auto u = static_cast<unsigned char>(*p_);
      if (u == '"') {
        ++p_;
        out = buf_;
        return true;
      }
      if (u < 0x20) return fail("control character in a string");
      if (u >= 0x80) {
        std::size_t i = p_ - begin_;
        std::string_view all(begin_, end_ - begin_);
        char32_t c;
        if (!NextCodePoint(all, i, c)) return fail("invalid UTF-8 in a string");
        buf_.append(p_, begin_ + i);
        p_ = begin_ + i;
        continue;
      }
      if (u != '\\') {
        buf_ += *p_++;
        continue;
      }
      ++p_;
      if (p_ == end_) return fail("unterminated string");
      char e = *p_++;
      switch (e) {
        case '"': buf_ += '"'; break;
        case '\\': buf_ += '\\'; break;
        case '/': buf_ += '/'; break;
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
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
          break;
        }
        default:
          --p_;
          return fail("invalid escape in a string");
      }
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

Status Run(std::string_view text, Sink& root, const std::string& rootPath, bool rootIsList) {
  Handler handler(root, rootPath, rootIsList);
  Scanner scanner(text);
  if (scanner.Run(handler)) return {};
  return Fail(!handler.error().empty() ? handler.error() : scanner.error());
}

}  // namespace detail

}  // namespace ostrel::decode
