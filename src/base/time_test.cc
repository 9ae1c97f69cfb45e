#include "base/time.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel
