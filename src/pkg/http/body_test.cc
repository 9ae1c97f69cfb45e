#include "pkg/http/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ostrel::http {
namespace {

// A string library may round the room it is asked for up to its alignment.
constexpr std::size_t kSlack = 16;

// However the body arrives, its buffer never grows past the limit, each step at most doubles what it holds, and a
// step never copies more than half the limit, so the old and the new buffer together stay within it.
TEST(AppendBodyTest, GrowsWithinTheLimit) {
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{1000003}}) {
    for (std::size_t chunk : {std::size_t{16384}, std::size_t{1000}, std::size_t{65537}, std::size_t{1} << 20}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", chunks of " + std::to_string(chunk));
      std::string body;
      while (body.size() < limit) {
        std::string data(std::min(chunk, limit - body.size()), 'x');
        std::size_t before = body.capacity(), held = body.size();
        AppendBody(body, data, limit);
        ASSERT_EQ(body.size(), held + data.size());
        if (body.capacity() != before) {
          EXPECT_LE(2 * held, limit + 1) << "grown from " << before;
          EXPECT_LT(body.capacity(), 2 * body.size() + kSlack) << "grown from " << before;
        }
        ASSERT_LE(body.capacity(), limit + kSlack);
      }
      EXPECT_EQ(body, std::string(limit, 'x'));
    }
  }
}

TEST(AppendBodyTest, ALengthKnownAheadIsReservedOnlyWithinTheLimit) {
  std::string body;
  ReserveBody(body, 5000, 4096);
  EXPECT_LT(body.capacity(), 4096u);
  ReserveBody(body, 3000, 4096);
  std::size_t reserved = body.capacity();
  EXPECT_GE(reserved, 3000u);
  EXPECT_LE(reserved, 3000 + kSlack);
  for (int i = 0; i < 3; ++i) AppendBody(body, std::string(1000, 'x'), 4096);
  EXPECT_EQ(body.capacity(), reserved) << "the whole body went into the room reserved for it";
}

}  // namespace
}  // namespace ostrel::http
