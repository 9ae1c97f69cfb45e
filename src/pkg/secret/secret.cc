#include "pkg/secret/secret.h"

#include <array>
#include <cstdint>

#include "base/strings.h"
#include "base/utf8.h"

namespace ostrel::secret {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The simple upper-case mapping of one code point for the Latin, Greek and Cyrillic letters; others unchanged.
char32_t upperCodePoint(char32_t c) {
  auto pair_odd = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 1; };
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (pair_odd(0x100, 0x12F) || pair_odd(0x132, 0x137) || pair_odd(0x139, 0x148) || pair_odd(0x14A, 0x177) ||
      pair_odd(0x179, 0x17E)) {
    return c - 1;
  }
  if (c == 0x131) return U'I';
  if (c == 0x17F) return U'S';
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (pair_odd(0x460, 0x481) || pair_odd(0x48A, 0x4BF) || pair_odd(0x4D0, 0x4FF)) return c - 1;
  if (c >= 0x4C1 && c <= 0x4CE && (c - 0x4C1) % 2 == 1) return c - 1;
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

Result<std::string> decodeBase64(std::string_view text) {
  static const std::array<int, 256> kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = int(i);
    return v;
  }();
  std::string digits;
  for (char c : text) {
    if (c != '\r' && c != '\n') digits += c;
  }
  auto bad = [] { return Fail("cannot decode keyring item: invalid Base64 data"); };
  if (digits.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits.size() - padding; ++i) {
    int v = kValues[static_cast<unsigned char>(digits[i])];
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

Result<std::string> decodeHex(std::string_view text) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail("cannot decode keyring item: invalid hex data");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("cannot decode keyring item: invalid hex data");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string OverrideName(std::string_view key) {
  std::string name = "OSTREL_";
  for (std::size_t i = 0; i < key.size();) {
    char32_t c;
    if (!NextCodePoint(key, i, c)) {
      name += key[i++];  // not UTF-8: kept byte for byte
      continue;
    }
    if (c == U':' || c == U'-') c = U'_';
    AppendUtf8(name, upperCodePoint(c));
  }
  return name;
}

std::string Encode(std::string_view value) {
  std::string out(kBase64Marker);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value[k])); };
  for (; i + 3 <= value.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(n >> shift) & 0x3F];
  }
  if (std::size_t rest = value.size() - i; rest > 0) {
    std::uint32_t n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += kBase64Alphabet[(n >> 18) & 0x3F];
    out += kBase64Alphabet[(n >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view password) {
  std::string_view text = Trim(password);
  if (text.starts_with(kBase64Marker)) return decodeBase64(text.substr(kBase64Marker.size()));
  if (text.starts_with(kHexMarker)) return decodeHex(text.substr(kHexMarker.size()));
  return std::string(text);
}

namespace {

// An unavailable keyring's error, with the variable that can stand in for the secret.
Error withHint(Error e, std::string_view key) {
  if (!e.Is(ErrorCode::kKeyringUnavailable)) return e;
  return Error::Wrap("", std::move(e), ": set " + OverrideName(key) + " instead");
}

}  // namespace

Status Store::SetSecret(std::string_view key, std::string_view value) {
  if (key.empty()) return Fail("secret key cannot be empty");
  if (auto s = keyring_->Set(kService, key, Encode(value)); !s) return Fail(withHint(s.error(), key));
  return {};
}

Result<std::string> Store::GetSecret(std::string_view key) {
  auto found = LookupSecret(key);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->value);
}

Result<Found> Store::LookupSecret(std::string_view key) {
  if (key.empty()) return Fail("secret key cannot be empty");
  if (env_ != nullptr) {
    if (auto v = env_->Lookup(OverrideName(key)); v && !v->empty()) return Found{*v, Source::kVariable};
  }
  auto stored = keyring_->Get(kService, key);
  if (!stored) return Fail(withHint(stored.error(), key));
  auto value = Decode(*stored);
  if (!value) return std::unexpected(std::move(value.error()));
  return Found{std::move(*value), Source::kKeyring};
}

Status Store::CheckKeyring() {
  auto stored = keyring_->Get(kService, kProbeKey);
  if (stored || stored.error().Is(ErrorCode::kNotFound)) return {};
  return Fail(std::move(stored.error()));
}

Status Store::DeleteSecret(std::string_view key) {
  if (key.empty()) return Fail("secret key cannot be empty");
  return keyring_->Delete(kService, key);
}

}  // namespace ostrel::secret
