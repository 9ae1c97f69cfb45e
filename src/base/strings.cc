/*
 * Compares, folds and trims text held in string views, without any state. The trims return views
 * into the caller's characters, so those must outlive the result, while Lower makes a new string.
 * Case folding touches ASCII bytes alone, which leaves multi-byte UTF-8 intact. NaturalLess walks
 * two names side by side and hands each pair of digit runs to compareNumbers.
 */
#include "base/strings.h"

#include <algorithm>

#include "base/utf8.h"

namespace ostrel {

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of digits by value; equal values compare equal here.
int compareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer run is the greater number, so no run is too long to compare:
  // "9" comes before "10" by length, "10" before "12" by bytes.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerByte(x) == lowerByte(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = 0;
    if (!NextCodePoint(s, i, c)) {
      c = 0xFFFD;  // a stray byte is no space
      // A failed decode leaves i where it was, so the loop must step past the byte itself or it
      // would never end.
      i = at + 1;
    }
    if (IsSpace(c)) continue;
    if (!seen) begin = at;
    seen = true;
    // The end moves only on a non-space, so spaces inside are kept and those after the last one
    // fall away.
    end = i;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

bool NaturalLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      if (int c = compareNumbers(a.substr(i, ei - i), b.substr(j, ej - j)); c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // The name that ran out first comes first: "work" before "work2".
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;  // "a01" and "a1" are distinct names: plain order settles the tie
}

std::size_t FindControlByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7F) return i;
  }
  return std::string_view::npos;
}

}  // namespace ostrel
