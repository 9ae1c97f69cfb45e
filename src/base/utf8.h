// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

/// Decodes the sequence at s[i] into `out` and moves i past it; false (nothing consumed) for invalid UTF-8.
bool NextCodePoint(std::string_view s, std::size_t& i, char32_t& out);
/// Appends the UTF-8 form of `c`.
void AppendUtf8(std::string& out, char32_t c);
/// Whether `a` and `b` are equal without regard to case, letter by letter (beyond ASCII as the system's UTF-8
/// locale maps case); bytes that are no UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);
/// Whether all of `s` is UTF-8.
bool IsValidUtf8(std::string_view s);
/// A control character: C0, DEL or C1 (line breaks and tabs among them).
bool IsControl(char32_t c);
/// Unicode white space (ASCII white space, U+0085, no-break and typographic spaces, line separators).
bool IsSpace(char32_t c);
/// Printable: no control, format, separator other than the ASCII space, surrogate or unassigned-looking code point.
bool IsPrint(char32_t c);
/// Terminal columns a code point takes: 2 for East Asian wide and fullwidth ones (and emoji shown as such), 0 for
/// controls, combining marks and zero-width format characters, else 1.
int ColumnWidth(char32_t c);
/// Terminal columns of a text; a byte that is no UTF-8 counts 1 (it shows as a replacement character).
int TextColumns(std::string_view s);

}  // namespace ostrel
