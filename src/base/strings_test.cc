/*
 * Sorts a mixed list of names with NaturalLess and checks the whole order, then checks single
 * pairs for the strictness that std::sort relies on.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(NaturalLess, DigitRunsCompareByValue) {
  std::vector<std::string> names = {"work10", "b", "work2", "Work1", "a1", "a01", "work", "w9x", "w10", "", "10", "9"};
  std::sort(names.begin(), names.end(), NaturalLess{});
  EXPECT_EQ(names, (std::vector<std::string>{"", "9", "10", "Work1", "a01", "a1", "b", "w9x", "w10", "work", "work2",
                                             "work10"}));
  // A name is never less than itself, or sorting with this comparison would be undefined.
  EXPECT_FALSE(NaturalLess{}("a1", "a1"));
  EXPECT_TRUE(NaturalLess{}("a01", "a1") != NaturalLess{}("a1", "a01"));  // distinct names never compare equal
}

}  // namespace
}  // namespace ostrel
