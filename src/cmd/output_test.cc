#include "cmd/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::cmd {
namespace {

// Every control character comes out as a JSON escape, so a terminal shows the text and a parser reads it back.
TEST(WriteJSON, EscapesEveryControlCharacter) {
  const std::string name = "a\x1b[2J\x07\x1b]0;t\x07\r\x7f\xc2\x9b\xc2\x80\xc2\xa0z";
  std::ostringstream out;
  ASSERT_TRUE(writeJSON(out, nlohmann::ordered_json::array({{{"name", name}}})));
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"name\": \"a\\u001b[2J\\u0007\\u001b]0;t\\u0007\\r\\u007f\\u009b\\u0080\xc2\xa0z\"\n  }\n]\n");
  EXPECT_EQ(nlohmann::json::parse(out.str())[0]["name"], name);
}

}  // namespace
}  // namespace ostrel::cmd
