/*
 * Checks the error wording drawn from hand-built responses, so no server or transport takes part.
 * One table of bodies and content types runs through BodyMessage; as that falls back to
 * BodyExcerpt when the JSON yields no words, its rows also cover white space folding, the cut and
 * the lead-in that names the type. A second test covers RefusalDetail and ExcerptDetail, which put
 * ": " in front or return nothing.
 */
#include "pkg/http/answer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::http {
namespace {

Response answer(long code, std::string status, std::string body, std::string type = "") {
  Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.body = std::move(body);
  // An empty type adds no header at all, so the excerpt comes without a lead-in. The name is in
  // lower case while the code asks for "Content-Type": the HTML row holds only if the lookup
  // ignores case.
  if (!type.empty()) r.headers.emplace_back("content-type", std::move(type));
  return r;
}

TEST(BodyMessageTest, SaysWhatTheBodySays) {
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    // `want` is the whole text, compared exactly. In the umlaut row 199 x and "ä" make 200
    // characters in 201 bytes; "ö" is one too many and turns into "…". Exactly 200 characters get
    // no mark, since nothing follows them.
    std::string body, type, want;
  } cases[] = {
      {"a message member", R"({"message":"bad credentials","url":"https://x/api/swagger"})", "application/json",
       "bad credentials"},
      {"Gitea's errors after the message",
       R"({"message":"Validation Failed","errors":["name is taken","name is too long"]})", "application/json",
       "Validation Failed: name is taken; name is too long"},
      {"GitHub's error objects", R"({"message":"Validation Failed","errors":[{"resource":"Repository",)"
       R"("code":"custom","field":"name","message":"name already exists on this account"},)"
       R"({"resource":"Hook","code":"missing_field","field":"url"}]})", "application/json; charset=utf-8",
       "Validation Failed: name already exists on this account; url: missing_field"},
      {"errors repeating the message", R"({"message":"gone","errors":["gone"]})", "", "gone"},
      {"Komodo's error without its trace",
       R"({"error":"Failed to get stack","trace":["Did not find any Stack matching x","at core/src/x.rs"]})",
       "application/json", "Failed to get stack"},
      {"a JSON text", R"("forbidden")", "application/json", "forbidden"},
      {"JSON without a message, whole", R"({"code":7,"reason":"quota"})", "application/json",
       R"({"code":7,"reason":"quota"})"},
      {"an HTML page", "<html>\n  <body>502 Bad Gateway</body>\n</html>\n", "text/html; charset=utf-8",
       "the server answered with an HTML page (text/html): <html> <body>502 Bad Gateway</body> </html>"},
      {"plain text", "internal server error\n", "text/plain", "the server answered with plain text (text/plain): "
                                                               "internal server error"},
      {"another type", "<e>no</e>", "application/xml", "the server answered with an answer of type "
                                                         "application/xml: <e>no</e>"},
      {"not JSON, but said to be", "<html>maintenance</html>", "application/json", "<html>maintenance</html>"},
      {"not JSON, no type", "upstream timed out", "", "upstream timed out"},
      {"cut at 200 characters", long_text, "", std::string(200, 'x') + "…"},
      {"cut between characters, not bytes", std::string(199, 'x') + "äöü", "", std::string(199, 'x') + "ä…"},
      {"exactly 200 characters", std::string(200, 'y'), "", std::string(200, 'y')},
      {"an empty body", "", "text/html", ""},
      {"white space only", " \r\n\t", "text/plain", ""},
      {"a carriage return of its own is kept", "a\rb\r\nc", "", "a\rb c"},
  };
  for (const auto& c : cases) {
    // One status serves every row because BodyMessage reads only the body and its type.
    EXPECT_EQ(BodyMessage(answer(500, "500 Internal Server Error", c.body, c.type)), c.want) << c.name;
  }
}

TEST(BodyMessageTest, TheDetailLeavesOutNothingButEchoesOfTheStatus) {
  // The reason is what follows the first blank: in "404 Not Found" that is at index 3, so the
  // comparison starts at 4.
  EXPECT_EQ(RefusalDetail(answer(404, "404 Not Found", R"({"message":"Not Found"})")), "");
  EXPECT_EQ(RefusalDetail(answer(404, "404 Not Found", R"({"message":"not found"})")), "");
  // An empty body fails to parse as JSON and its excerpt is empty too, so no lone ": " is left.
  EXPECT_EQ(RefusalDetail(answer(404, "404 Not Found", "")), "");
  EXPECT_EQ(RefusalDetail(answer(404, "404 Not Found", R"({"message":"no such repo"})")), ": no such repo");
  // Where a decoder failed, the body is shown as it is, message member or not.
  EXPECT_EQ(ExcerptDetail(answer(200, "200 OK", R"({"message":"hi"})")), R"(: {"message":"hi"})");
  EXPECT_EQ(ExcerptDetail(answer(200, "200 OK", "")), "");
}

}  // namespace
}  // namespace ostrel::http
