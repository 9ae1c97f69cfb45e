// Small text helpers shared by every part of the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel {

/// The offset of the first control byte other than tab, line feed and carriage return (DEL included), npos when
/// there is none. Such a byte ends a YAML reader's read early, as if the file ended there.
std::size_t FindControlByte(std::string_view text);

}  // namespace ostrel
