/*
 * Checks reading, writing and the local offset against fixed texts. Parsed times are compared by
 * formatting them again in UTC, so the first test covers both directions at once. The time zone
 * test changes the TZ variable of the whole process and must put it back before it ends.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace ostrel {
namespace {

TEST(Time, ReadsRFC3339AndNothingElse) {
  struct Case {
    std::string text;
    std::string utc;  // empty: refused
  } cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T00:30:00+02:00", "2024-04-30T22:30:00Z"},
      {"2024-12-31T23:00:00-01:30", "2025-01-01T00:30:00Z"},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2023-02-29T12:00:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T12:00:00", ""},
      {"2024-05-01T12:00:00.Z", ""},
      {"2024-05-01 12:00:00Z", ""},
      {"2024-05-01T12:00:00+0200", ""},
      {"2024-05-01T12:00:00Zjunk", ""},
      {"2024-5-01T12:00:00Z", ""},
      // What Time can hold: the years 1678 to 2261 in UTC; beyond, the nanoseconds would wrap.
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"2261-12-31T23:59:59.999999999Z", "2261-12-31T23:59:59.999999999Z"},
      {"1678-01-01T00:30:00+01:00", ""},
      {"2261-12-31T23:30:00-01:00", ""},
      {"0001-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"2262-04-11T23:47:16Z", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.utc.empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(FormatRFC3339(*t), c.utc) << c.text;
    }
  }
}

TEST(Time, WritesTheGivenOffsetAndReadsItBack) {
  using std::chrono::minutes;
  // Formatting drops the trailing zero of .120, so the texts below carry .12.
  const Time t = *ParseRFC3339("2024-05-01T22:30:00.120Z");
  struct Case {
    minutes offset;
    std::string text;
  } cases[] = {
      {minutes{0}, "2024-05-01T22:30:00.12Z"},
      {minutes{120}, "2024-05-02T00:30:00.12+02:00"},
      {minutes{-210}, "2024-05-01T19:00:00.12-03:30"},
      {minutes{345}, "2024-05-02T04:15:00.12+05:45"},
  };
  // Each text names the same instant: -210 minutes is -03:30, and 22:30 less 3:30 is 19:00.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.text);
    EXPECT_EQ(ParseRFC3339(c.text), t) << c.text;
  }
}

TEST(Time, LocalOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  const Time summer = *ParseRFC3339("2024-07-01T12:00:00Z");
  const Time winter = *ParseRFC3339("2024-01-01T12:00:00Z");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // a rule, so no zone database is needed
  // POSIX counts offsets west of Greenwich, so CET-1 lies one hour east. localtime_r need not look
  // at TZ again unless tzset is called.
  tzset();
  // EXPECT rather than ASSERT, so a failed check still reaches the lines that restore TZ.
  EXPECT_EQ(LocalOffset(summer), std::chrono::minutes{120});
  EXPECT_EQ(LocalOffset(winter), std::chrono::minutes{60});
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalOffset(summer), std::chrono::minutes{0});
  // An unset TZ and an empty one can mean different zones, so the pointer, not the saved text,
  // decides.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace ostrel
