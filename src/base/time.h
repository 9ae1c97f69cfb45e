// Points in time as the APIs and the cache file write them: RFC 3339 texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

/// A point in time in UTC, to the nanosecond.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

/// Reads "2024-05-01T12:00:00Z", "2024-05-01t12:00:00.123456789+02:00" and the like; nothing for any other text,
/// also for a date or time of day that does not exist, and for a time outside the years 1678 to 2261 (in UTC),
/// which Time cannot hold.
std::optional<Time> ParseRFC3339(std::string_view text);

/// `t` as RFC 3339 text in UTC ("Z"), with the fraction of a second only when there is one (at most nine digits,
/// trailing zeros left out).
std::string FormatRFC3339(Time t);

/// `t` as RFC 3339 text at `offset` east of UTC ("+02:00", "-03:30"; "Z" for no offset), the fraction as above.
std::string FormatRFC3339(Time t, std::chrono::minutes offset);

/// The local time zone's offset from UTC at `t`, whole minutes (the process's TZ, as localtime reads it).
std::chrono::minutes LocalOffset(Time t);

}  // namespace ostrel
