// Small text helpers shared by every part of the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

/// `s` with ASCII letters in lower case; other bytes unchanged.
std::string Lower(std::string_view s);
/// Equal when ASCII letters are compared without case.
bool IEquals(std::string_view a, std::string_view b);
/// `s` without ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed) at both ends.
std::string_view Trim(std::string_view s);
/// `s` without Unicode white space at both ends; a byte that is no UTF-8 is no space.
std::string_view TrimSpace(std::string_view s);

/// Names compared so that runs of digits compare by value (work2 before work10); distinct names never compare equal.
struct NaturalLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

/// The offset of the first control byte other than tab, line feed and carriage return (DEL included), npos when
/// there is none. Such a byte ends a YAML reader's read early, as if the file ended there.
std::size_t FindControlByte(std::string_view text);

}  // namespace ostrel
