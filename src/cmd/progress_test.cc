#include "cmd/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

class ProgressLineTest : public ::testing::Test {
 protected:
  // What the line wrote since the last look.
  std::string take() {
    std::string all = err.str();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  void after(std::chrono::milliseconds d) { now += d; }

  std::ostringstream err;
  Progress::Clock::time_point now{};
  Progress progress{&err, true, [this] { return now; }};
  std::size_t seen_ = 0;
};

// A listing's phases on one line: the page awaited without a count, then the count, which starts where the
// pages left it; the delay counts from the first phase, so no phase waits again.
TEST_F(ProgressLineTest, PhasesContinueOneLine) {
  progress.Count("Listing repositories (page 1)", 0, 0);
  EXPECT_EQ(take(), "") << "quick runs show nothing";
  after(260ms);
  progress.Count("Listing repositories (page 1)", 0, 0);
  EXPECT_EQ(take(), "\rListing repositories (page 1)\x1b[K");
  progress.Count("Listing repositories (page 1)", 0, 0);
  EXPECT_EQ(take(), "") << "drawn once while it stays";
  progress.Count("Listing repositories (page 2)", 0, 0);
  EXPECT_EQ(take(), "\rListing repositories (page 2)\x1b[K");
  progress.Count("Listing webhooks", 7, 60);
  EXPECT_EQ(take(), "\rListing webhooks 7/60\x1b[K");
  // Output erases the line; the next count draws it again.
  progress.Clear();
  EXPECT_EQ(take(), "\r\x1b[K");
  progress.Count("Listing webhooks", 8, 60);
  EXPECT_EQ(take(), "\rListing webhooks 8/60\x1b[K");
  progress.Count("Listing webhooks", 60, 60);
  EXPECT_EQ(take(), "\r\x1b[K");
  // A fan-out after the end starts its own delay.
  progress.Count("Deleting webhooks", 0, 5);
  progress.Count("Deleting webhooks", 1, 5);
  EXPECT_EQ(take(), "");
  after(260ms);
  progress.Count("Deleting webhooks\x1b[2J", 2, 5);
  EXPECT_EQ(take(), "\rDeleting webhooks\\x1b[2J 2/5\x1b[K") << "escaped";
}

}  // namespace
}  // namespace ostrel::cmd
