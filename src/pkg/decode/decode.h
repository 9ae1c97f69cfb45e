// Decoding of API answers straight from the text into records, without a JSON tree in between: a listing of many
// records is read once, and only the members the records hold are kept.
//
// A record type declares its members once, next to the code that decodes it, by a function found through
// argument-dependent lookup:
//
//   constexpr auto DecodeFields(const User*) {
//     return decode::Fields<User>("User", decode::Field("id", &User::ID), decode::Field("login", &User::UserName));
//   }
//
// The rules: members not declared are skipped whole; a missing member or null leaves the field empty; a value of
// another JSON type than the field's fails the whole answer, and nothing decoded is kept.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ostrel::decode {

/// One declared member: its JSON key and the record's member it goes to.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};

/// The declared members of record type R, with the name that error messages give it.
template <class R, class... Fs>
struct FieldList {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class R, class... T>
constexpr FieldList<R, Field<R, T>...> Fields(std::string_view name, Field<R, T>... fields) {
  return {name, {fields...}};
}

class Sink;

/// Room for one destination, so that the many values of an answer need no allocation each.
class SinkSlot {
 public:
  SinkSlot() = default;
  SinkSlot(const SinkSlot&) = delete;
  SinkSlot& operator=(const SinkSlot&) = delete;
  ~SinkSlot() { reset(); }

  template <class S, class... A>
  Sink* emplace(A&&... args) {
    static_assert(sizeof(S) <= kSize && alignof(S) <= alignof(std::max_align_t), "a destination too large");
    reset();
    S* s = new (buf_) S(std::forward<A>(args)...);
    sink_ = s;
    return s;
  }
  void reset();

 private:
  static constexpr std::size_t kSize = 64;
  alignas(std::max_align_t) std::byte buf_[kSize];
  Sink* sink_ = nullptr;
};

/// Where one JSON value goes. Each method answers whether the value was taken; false means a value of another
/// JSON type than the destination's, or, when the method set `why`, a value of the right type that the destination
/// refuses for that reason.
class Sink {
 public:
  virtual ~Sink() = default;
  /// The destination's type as messages name it.
  virtual std::string Want() const = 0;
  /// null: the destination becomes empty.
  virtual void Null() = 0;
  virtual bool Bool(bool) { return false; }
  virtual bool Int(std::int64_t) { return false; }
  /// An integer above the int64 range.
  virtual bool Unsigned(std::uint64_t, std::string&) { return false; }
  /// A number with a fraction or an exponent, or an integer beyond 64 bits, as the text wrote it.
  virtual bool Float(std::string_view) { return false; }
  virtual bool String(std::string_view, std::string&) { return false; }
  /// An object starts: false when the destination is not one.
  virtual bool BeginObject() { return false; }
  /// Inside an object: the destination of the member `key`, made in `slot`, or null to skip its value.
  virtual Sink* Member(std::string_view, SinkSlot&) { return nullptr; }
  /// An array starts: false when the destination is not one.
  virtual bool BeginArray() { return false; }
  /// Inside an array: the destination of the next element, made in `slot`.
  virtual Sink* Element(SinkSlot&) { return nullptr; }
};

inline void SinkSlot::reset() {
  if (sink_ != nullptr) sink_->~Sink();
  sink_ = nullptr;
}

template <class T>
class SinkOf;

/// Whether R declared its members through DecodeFields.
template <class R>
concept Record = requires { DecodeFields(static_cast<const R*>(nullptr)); };

template <>
class SinkOf<std::string> final : public Sink {
 public:
  explicit SinkOf(std::string& v) : v_(v) {}
  static std::string TypeName() { return "string"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_.clear(); }
  bool String(std::string_view s, std::string&) override {
    v_.assign(s);
    return true;
  }

 private:
  std::string& v_;
};

template <>
class SinkOf<std::optional<std::string>> final : public Sink {
 public:
  explicit SinkOf(std::optional<std::string>& v) : v_(v) {}
  static std::string TypeName() { return "string"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_.reset(); }
  bool String(std::string_view s, std::string&) override {
    v_.emplace(s);
    return true;
  }

 private:
  std::optional<std::string>& v_;
};

template <>
class SinkOf<bool> final : public Sink {
 public:
  explicit SinkOf(bool& v) : v_(v) {}
  static std::string TypeName() { return "bool"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_ = false; }
  bool Bool(bool b) override {
    v_ = b;
    return true;
  }

 private:
  bool& v_;
};

/// A bool that may be unknown: a missing member or null leaves it empty, not false.
template <>
class SinkOf<std::optional<bool>> final : public Sink {
 public:
  explicit SinkOf(std::optional<bool>& v) : v_(v) {}
  static std::string TypeName() { return "bool"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_.reset(); }
  bool Bool(bool b) override {
    v_ = b;
    return true;
  }

 private:
  std::optional<bool>& v_;
};

template <>
class SinkOf<std::int64_t> final : public Sink {
 public:
  explicit SinkOf(std::int64_t& v) : v_(v) {}
  static std::string TypeName() { return "int64"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_ = 0; }
  bool Int(std::int64_t i) override {
    v_ = i;
    return true;
  }
  bool Unsigned(std::uint64_t, std::string& why) override {
    why = "out of range for int64";
    return false;
  }

 private:
  std::int64_t& v_;
};

/// RFC 3339 text, such as "2024-05-01T12:00:00Z" or "2024-05-01T14:00:00.5+02:00".
template <>
class SinkOf<Time> final : public Sink {
 public:
  explicit SinkOf(Time& v) : v_(v) {}
  static std::string TypeName() { return "RFC 3339 time"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_ = Time{}; }
  bool String(std::string_view s, std::string& why) override {
    auto t = ParseRFC3339(s);
    if (!t) {
      why = "not an RFC 3339 time";
      return false;
    }
    v_ = *t;
    return true;
  }

 private:
  Time& v_;
};

/// A map of texts, such as a webhook's settings. Servers write some settings as numbers or booleans (GitHub's
/// insecure_ssl is documented as a string or a number): those are kept as their text, not refused.
template <>
class SinkOf<std::map<std::string, std::string>> final : public Sink {
 public:
  explicit SinkOf(std::map<std::string, std::string>& v) : v_(v) {}
  static std::string TypeName() { return "map of string"; }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_.clear(); }
  bool BeginObject() override {
    v_.clear();
    return true;
  }
  Sink* Member(std::string_view key, SinkSlot& slot) override;

 private:
  std::map<std::string, std::string>& v_;
};

template <class T>
class SinkOf<std::vector<T>> final : public Sink {
 public:
  explicit SinkOf(std::vector<T>& v) : v_(v) {}
  static std::string TypeName() { return "list of " + SinkOf<T>::TypeName(); }
  std::string Want() const override { return TypeName(); }
  void Null() override { v_.clear(); }
  bool BeginArray() override {
    v_.clear();
    return true;
  }
  // An element's destination lives only until the next element starts, so growing the list is safe.
  Sink* Element(SinkSlot& slot) override { return slot.emplace<SinkOf<T>>(v_.emplace_back()); }

 private:
  std::vector<T>& v_;
};

namespace detail {
// A key's hash for the member tables: its length and three of its bytes tell the declared keys apart well enough,
// without a loop over the key.
constexpr std::uint32_t KeyHash(std::string_view k) {
  if (k.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(k[i])); };
  std::uint32_t packed = static_cast<std::uint32_t>(k.size()) ^ byte(0) << 8 ^ byte(k.size() / 2) << 16 ^
                         byte(k.size() - 1) << 24;
  return packed * 0x9E3779B1u;
}

/// The declared keys of a record in an open-addressing table made at compile time, so that finding a key costs one
/// hash and, nearly always, at most one comparison.
template <std::size_t N>
class KeyTable {
 public:
  static_assert(N < 255, "too many members");
  constexpr explicit KeyTable(const std::array<std::string_view, N>& keys) : keys_(keys) {
    // Keys go in in their declared order, so that a key declared twice finds the first.
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = start(keys_[k]);
      while (slots_[i] != 0) i = (i + 1) % kSize;
      slots_[i] = static_cast<std::uint8_t>(k + 1);
    }
  }
  /// The index of `key` among the declared keys, or -1.
  constexpr int Find(std::string_view key) const {
    for (std::size_t i = start(key); slots_[i] != 0; i = (i + 1) % kSize) {
      if (keys_[slots_[i] - 1] == key) return slots_[i] - 1;
    }
    return -1;
  }

 private:
  // At most a quarter full, so that most undeclared keys meet an empty slot at once.
  static constexpr std::size_t kSize = std::bit_ceil(std::max<std::size_t>(8, 4 * N));
  static constexpr int kBits = std::countr_zero(kSize);
  static constexpr std::size_t start(std::string_view key) { return KeyHash(key) >> (32 - kBits); }

  std::array<std::string_view, N> keys_;
  std::array<std::uint8_t, kSize> slots_{};
};

template <class... Fs>
constexpr KeyTable<sizeof...(Fs)> MakeKeyTable(const std::tuple<Fs...>& fields) {
  return KeyTable<sizeof...(Fs)>(
      std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(Fs)>{f.key...}; }, fields));
}
}  // namespace detail

template <Record R>
class SinkOf<R> final : public Sink {
 public:
  explicit SinkOf(R& r) : r_(r) {}
  static std::string TypeName() { return std::string(DecodeFields(static_cast<const R*>(nullptr)).name); }
  std::string Want() const override { return TypeName(); }
  void Null() override { r_ = R{}; }
  bool BeginObject() override { return true; }
  Sink* Member(std::string_view key, SinkSlot& slot) override {
    static constexpr auto kKeys = detail::MakeKeyTable(DecodeFields(static_cast<const R*>(nullptr)).fields);
    int i = kKeys.Find(key);
    return i < 0 ? nullptr : member(i, slot);
  }

 private:
  // Kept out of Member, so that the many keys a record does not declare leave it at once.
  [[gnu::noinline]] Sink* member(int i, SinkSlot& slot) {
    static constexpr auto kList = DecodeFields(static_cast<const R*>(nullptr));
    Sink* out = nullptr;
    int k = 0;
    std::apply(
        [&](const auto&... f) { (void)((k++ == i ? (out = makeSink(r_.*(f.member), slot), true) : false) || ...); },
        kList.fields);
    return out;
  }

  template <class T>
  static Sink* makeSink(T& member, SinkSlot& slot) {
    return slot.emplace<SinkOf<T>>(member);
  }
  R& r_;
};

namespace detail {
/// Feeds the text's parse events into `root`; `rootPath` names the top-level value in messages (made only for one),
/// and `rootIsList` puts "element N: " before the message of a failing top-level element.
Status Run(std::string_view text, Sink& root, std::string (*rootPath)(), bool rootIsList);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
}  // namespace detail

/// Decodes the JSON text into `out`; on failure `out` is left empty. A top-level null gives an empty value.
template <class T>
Status Decode(std::string_view text, T& out) {
  out = T{};
  SinkOf<T> root(out);
  Status s;
  if constexpr (detail::IsVector<T>::value) {
    s = detail::Run(
        text, root, [] { return "[]" + SinkOf<typename detail::IsVector<T>::Element>::TypeName(); }, true);
  } else {
    s = detail::Run(text, root, &SinkOf<T>::TypeName, false);
  }
  if (!s) out = T{};
  return s;
}

}  // namespace ostrel::decode
