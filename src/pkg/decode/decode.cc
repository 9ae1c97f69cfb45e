#include "pkg/decode/decode.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace ostrel::decode {

namespace {

using nlohmann::json;

// A member of a map of texts: texts as they are, numbers and booleans as their text.
class TextSink final : public Sink {
 public:
  TextSink(std::map<std::string, std::string>& map, std::string key) : map_(map), key_(std::move(key)) {}
  std::string Want() const override { return "string"; }
  void Null() override { map_.erase(key_); }
  bool Bool(bool b) override { return set(b ? "true" : "false"); }
  bool Int(std::int64_t i) override { return set(std::to_string(i)); }
  bool Unsigned(std::uint64_t u, std::string&) override { return set(std::to_string(u)); }
  bool Float(double, std::string_view raw) override { return set(std::string(raw)); }
  bool String(std::string& s, std::string&) override { return set(std::move(s)); }

 private:
  bool set(std::string v) {
    map_.insert_or_assign(std::move(key_), std::move(v));
    return true;
  }
  std::map<std::string, std::string>& map_;
  std::string key_;
};

// nlohmann's messages start with "[json.exception.<kind>] "; the rest is what a reader needs.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// Receives the parser's events and hands each value to its sink; values without a sink are skipped whole.
class Handler final : public nlohmann::json_sax<json> {
 public:
  Handler(Sink& root, const std::string& rootPath, bool rootIsList)
      : root_(root), root_path_(rootPath), root_is_list_(rootIsList) {}

  const std::string& error() const { return error_; }

  bool null() override {
    Target t = next();
    if (t.sink != nullptr) t.sink->Null();
    return true;
  }
  bool boolean(bool v) override {
    Target t = next();
    return t.sink == nullptr || t.sink->Bool(v) || mismatch(t, "boolean");
  }
  bool number_integer(number_integer_t v) override {
    Target t = next();
    return t.sink == nullptr || t.sink->Int(v) || mismatch(t, "number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    Target t = next();
    if (t.sink == nullptr) return true;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return t.sink->Int(static_cast<std::int64_t>(v)) || mismatch(t, "number");
    }
    std::string why;
    return t.sink->Unsigned(v, why) || refuse(t, "number " + std::to_string(v), why, "number");
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    Target t = next();
    return t.sink == nullptr || t.sink->Float(v, raw) || mismatch(t, "number");
  }
  bool string(string_t& v) override {
    Target t = next();
    if (t.sink == nullptr) return true;
    std::string why;
    // A sink that refuses the text leaves it as it was, for the message.
    return t.sink->String(v, why) || refuse(t, "string " + json(v).dump(-1, ' ', false, json::error_handler_t::replace), why, "string");
  }
  bool binary(binary_t&) override {
    Target t = next();
    return t.sink == nullptr || mismatch(t, "binary");
  }

  bool start_object(std::size_t) override {
    Target t = next();
    if (t.sink == nullptr) return skip();
    if (!t.sink->BeginObject()) return mismatch(t, "object");
    push(std::move(t), false);
    return true;
  }
  bool key(string_t& k) override {
    Frame& top = frames_.back();
    if (top.sink == nullptr) return true;
    top.pending = top.sink->Member(k);
    if (top.pending != nullptr) top.pending_label = "." + k;
    return true;
  }
  bool end_object() override { return pop(); }

  bool start_array(std::size_t) override {
    Target t = next();
    if (t.sink == nullptr) return skip();
    if (!t.sink->BeginArray()) return mismatch(t, "array");
    push(std::move(t), true);
    return true;
  }
  bool end_array() override { return pop(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = jsonMessage(e);
    return false;
  }

 private:
  // An object or array being read; a frame without a sink is a value being skipped.
  struct Frame {
    std::unique_ptr<Sink> owned;  // null for the root
    Sink* sink = nullptr;
    bool array = false;
    std::string label;                // this value's piece of the path: ".key", "[3]" or the root's name
    std::unique_ptr<Sink> pending;    // object: the destination of the member whose key was just read
    std::string pending_label;
    std::size_t count = 0;            // array: elements so far
    int depth = 0;                    // skipped: nesting inside the skipped value
  };

  // Where the value that starts now belongs; no sink means it is skipped.
  struct Target {
    std::unique_ptr<Sink> owned;
    Sink* sink = nullptr;
    std::string label;
  };

  Target next() {
    Target t;
    if (frames_.empty()) {
      if (root_done_) return t;
      root_done_ = true;
      t.sink = &root_;
      t.label = root_path_;
      return t;
    }
    Frame& top = frames_.back();
    if (top.sink == nullptr) return t;
    if (top.array) {
      t.owned = top.sink->Element();
      // Elements of a top-level list are named by the message's "element N: " prefix instead.
      t.label = frames_.size() == 1 && root_is_list_ ? std::string() : "[" + std::to_string(top.count) + "]";
      ++top.count;
    } else {
      t.owned = std::move(top.pending);
      t.label = std::move(top.pending_label);
    }
    t.sink = t.owned.get();
    return t;
  }

  void push(Target t, bool array) {
    Frame f;
    f.owned = std::move(t.owned);
    f.sink = t.sink;
    f.array = array;
    f.label = std::move(t.label);
    frames_.push_back(std::move(f));
  }

  bool skip() {
    if (!frames_.empty() && frames_.back().sink == nullptr) {
      ++frames_.back().depth;
    } else {
      frames_.push_back(Frame{});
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
  std::string path(const Target& t) const {
    std::string p;
    std::size_t first = 0;
    if (root_is_list_ && !frames_.empty()) {
      // An element of the top-level list: its type's name starts the path.
      first = 1;
      p = frames_.size() > 1 ? frames_[1].sink->Want() : t.sink->Want();
      if (frames_.size() > 1) {
        for (std::size_t i = 2; i < frames_.size(); ++i) p += frames_[i].label;
        return p + t.label;
      }
      return p;
    }
    for (std::size_t i = first; i < frames_.size(); ++i) p += frames_[i].label;
    return p + t.label;
  }

  bool mismatch(const Target& t, const char* type) {
    return fail("cannot decode " + std::string(type) + " into " + path(t) + " of type " + t.sink->Want());
  }

  bool refuse(const Target& t, const std::string& value, const std::string& why, const char* type) {
    if (why.empty()) return mismatch(t, type);
    return fail("cannot decode " + value + " into " + path(t) + ": " + why);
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
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Sink> SinkOf<std::map<std::string, std::string>>::Member(std::string_view key) {
  return std::make_unique<TextSink>(v_, std::string(key));
}

namespace detail {

Status Run(std::string_view text, Sink& root, const std::string& rootPath, bool rootIsList) {
  Handler handler(root, rootPath, rootIsList);
  bool ok = json::sax_parse(text.begin(), text.end(), &handler);
  if (ok) return {};
  return Fail(handler.error().empty() ? std::string("invalid JSON") : handler.error());
}

}  // namespace detail

}  // namespace ostrel::decode
