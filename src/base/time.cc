/*
 * Turns RFC 3339 text into a nanosecond count since 1970 in UTC and back, and asks the C library
 * for the local offset. Reading goes left to right in fixed columns, then through an optional
 * fraction and a required zone, and any leftover character refuses the text. Writing shifts the
 * time by the offset first and then splits it into day and time of day.
 */
#include "base/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ostrel {

namespace {

constexpr std::chrono::year kFirstYear{1678};
constexpr std::chrono::year kEndYear{2262};

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  // The length test comes before the first direct index into the text: 19 characters of date and
  // time plus at least one for the zone.
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // date.ok() knows month lengths and leap years, so 2023-02-29 is refused. A second of 60 is
  // refused too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (pos - start < 9) ns = ns * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then eight more zeros make
    // 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
    fraction = nanoseconds{ns};
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    // The offset is east of UTC and is subtracted below: 00:30 at +02:00 is 22:30 UTC on the day
    // before.
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Time counts nanoseconds in 64 bits, about the years 1678 to 2262: what lies beyond cannot be held and is
  // refused rather than wrapped. Whole years with a day to spare keep every held time formattable at any offset.
  seconds whole = sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} - offset;
  if (whole < sys_days{kFirstYear / 1 / 1}.time_since_epoch() || whole >= sys_days{kEndYear / 1 / 1}.time_since_epoch()) {
    return std::nullopt;
  }
  return Time{whole} + fraction;
}

std::string FormatRFC3339(Time t) { return FormatRFC3339(t, std::chrono::minutes{0}); }

std::string FormatRFC3339(Time t, std::chrono::minutes offset) {
  using namespace std::chrono;
  t += offset;
  // floor rounds towards the past, also before 1970, so the time of day is never negative.
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  long long ns = tod.subseconds().count();
  if (ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", ns);
    // ns is not zero here, so the trimming stops at a digit and never eats the point: ".120000000"
    // becomes ".12".
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset.count() == 0) return out + "Z";
  long long m = offset.count();
  // The sign is written apart from the absolute value, or -30 minutes would lose it: its hour part
  // is 0.
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", m < 0 ? '-' : '+', std::llabs(m) / 60, std::llabs(m) % 60);
  return out + buf;
}

std::chrono::minutes LocalOffset(Time t) {
  using namespace std::chrono;
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm local{};
  // A failed conversion counts as UTC.
  if (localtime_r(&secs, &local) == nullptr) return minutes{0};
  // RFC 3339 offsets have no seconds; the odd historic offset is cut to whole minutes.
  return duration_cast<minutes>(seconds{local.tm_gmtoff});
}

}  // namespace ostrel
