// Reading a line typed at a terminal without showing it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace ostrel {

/// The longest line ReadHiddenLine takes.
inline constexpr std::size_t kMaxHiddenLine = 64 * 1024;

/// Reads one line from the terminal `fd` with echo turned off, and turns echo back on before returning, also when
/// the read fails or a signal (interrupt, quit, hang-up, termination) ends the process meanwhile. `prompt` is shown
/// once echo is off, so that nothing typed after it can show. The newline, and a carriage return before it, are not
/// part of the line; end of input ends it too.
Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& prompt);

}  // namespace ostrel
