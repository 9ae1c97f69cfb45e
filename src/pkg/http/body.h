// An answer's body as it arrives, held in room that stays within the body limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::http {

/// Appends `data` to `body`; together they must fit in `limit`. A full buffer grows to the smallest of the limit,
/// half of it, a quarter, ... (halves rounded up) that holds the new size: each step at most doubles it, and the
/// last step starts from half the limit, so the old and the new buffer together never hold more than the limit.
/// The string's own growth is not used: it doubles whatever it has, past the limit.
void AppendBody(std::string& body, std::string_view data, std::size_t limit);

/// Makes room at once for a body whose whole length is known ahead, when that is within `limit`.
void ReserveBody(std::string& body, std::size_t length, std::size_t limit);

}  // namespace ostrel::http
