/*
 * Checks how JSON text is decoded into records, and how the byte scanner beneath it finds the end
 * of a plain run. The record types list their members through DecodeFields overloads, and the
 * tests feed raw text to Decode, then inspect the record or the error message. Tables cover wrong
 * types and malformed text, with a fresh target for each row so that no value carries over. The
 * scanner test needs no records: it compares both block scanners with a simple byte loop.
 */
#include "pkg/decode/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "pkg/decode/text_scan.h"

namespace ostrel::decode {

// Records of the test, declared the way the API clients declare theirs.
struct Owner {
  std::int64_t ID = 0;
  std::string Login;
};

struct Item {
  std::string Name;
  // Unlike Name, this can tell an absent or null value from an empty text: null leaves Name as ""
  // but Note without a value.
  std::optional<std::string> Note;
  bool On = false;
  std::optional<bool> Maybe;
  std::int64_t Count = 0;
  Time At;
  std::map<std::string, std::string> Config;
  std::vector<std::string> Tags;
  Owner Who;
  std::vector<Owner> Others;
  // A record may hold a vector of its own type, since std::vector accepts an element type that is
  // still incomplete here. This recursion is what lets the tests nest records to any depth.
  std::vector<Item> Kids;
};

// The unnamed pointer only picks the overload by its type, so no Owner object is needed. The
// quoted record name is visible to users: errors end in words such as "of type Owner".
constexpr auto DecodeFields(const Owner*) {
  return Fields<Owner>("Owner", Field("id", &Owner::ID), Field("login", &Owner::Login));
}

// Error paths are built from these strings, not from the C++ member names: a bad login inside Who
// is reported as Item.who.login. Renaming one changes both the JSON member read and the expected
// messages.
constexpr auto DecodeFields(const Item*) {
  return Fields<Item>("Item", Field("name", &Item::Name), Field("note", &Item::Note), Field("on", &Item::On),
                      Field("maybe", &Item::Maybe), Field("count", &Item::Count), Field("at", &Item::At),
                      Field("config", &Item::Config), Field("tags", &Item::Tags), Field("who", &Item::Who),
                      Field("others", &Item::Others), Field("kids", &Item::Kids));
}

namespace {

using ::testing::HasSubstr;

TEST(Decode, ReadsEveryKindOfFieldAndSkipsTheRest) {
  Item item;
  // The unknown member holds a "name" of its own. Skipping must pass over the whole nested value,
  // or "not this" would replace "a".
  auto s = Decode(R"({"name":"a","unknown":{"deep":[1,{"x":[]}],"name":"not this"},"note":"n","on":true,
      "maybe":false,"count":-7,"at":"2024-05-01T14:00:00.5+02:00","config":{"url":"http://x","insecure_ssl":0,"f":1.50,"b":false},
      "tags":["t1","t2"],"who":{"id":3,"login":"me","site_admin":false},"others":[{"id":1},null,{"login":"z"}]})",
                  item);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(item.Name, "a");
  EXPECT_EQ(item.Note, "n");
  EXPECT_TRUE(item.On);
  EXPECT_EQ(item.Maybe, std::optional<bool>(false));
  EXPECT_EQ(item.Count, -7);
  // The offset is applied and the fraction kept: 14:00:00.5 at +02:00 is 12:00:00.5 in UTC.
  EXPECT_EQ(FormatRFC3339(item.At), "2024-05-01T12:00:00.5Z");
  // Scalars in a map of strings keep their spelling from the text, so 1.50 stays "1.50" and is not
  // shortened to "1.5".
  EXPECT_EQ(item.Config, (std::map<std::string, std::string>{
                             {"url", "http://x"}, {"insecure_ssl", "0"}, {"f", "1.50"}, {"b", "false"}}));
  EXPECT_EQ(item.Tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(item.Who.ID, 3);
  EXPECT_EQ(item.Who.Login, "me");
  // A null element still takes its place, which makes three owners, the middle one with default
  // values. The size is asserted first because the lines below index the vector.
  ASSERT_EQ(item.Others.size(), 3u);
  EXPECT_EQ(item.Others[0].ID, 1);
  EXPECT_EQ(item.Others[1].Login, "");
  EXPECT_EQ(item.Others[2].Login, "z");
}

TEST(Decode, NullAndMissingLeaveFieldsEmpty) {
  Item item;
  ASSERT_TRUE(Decode(
      R"({"name":null,"note":null,"maybe":null,"at":null,"config":{"url":null},"who":null,"others":null})", item));
  EXPECT_EQ(item.Name, "");
  EXPECT_FALSE(item.Note.has_value());
  EXPECT_FALSE(item.Maybe.has_value());  // unknown, not false
  // The same item is decoded into again, so the checks from here on describe its state after both
  // texts.
  ASSERT_TRUE(Decode(R"({"name":"x"})", item));
  EXPECT_FALSE(item.Maybe.has_value());
  EXPECT_EQ(item.At, Time{});
  EXPECT_TRUE(item.Config.empty());
  // A bare null is a successful answer even where a record is expected.
  ASSERT_TRUE(Decode("null", item));
  std::vector<Item> items;
  ASSERT_TRUE(Decode("[]", items));
  EXPECT_TRUE(items.empty());
}

TEST(Decode, AWrongTypeFailsTheWholeAnswerAndNamesThePlace) {
  struct Case {
    std::string text;
    // Only a part of the message, so a row may leave out the "element N: " prefix when the
    // position is not its point.
    std::string want;
  } cases[] = {
      {R"([{"name":"ok"},{"on":"yes"}])", "element 1: cannot decode string into Item.on of type bool"},
      {R"([{"who":{"login":5}}])", "element 0: cannot decode number into Item.who.login of type string"},
      {R"([{"others":[{},{"id":"7"}]}])", "element 0: cannot decode string into Item.others[1].id of type int64"},
      {R"([{"tags":["a",1]}])", "Item.tags[1] of type string"},
      {R"([{"maybe":0}])", "cannot decode number into Item.maybe of type bool"},
      {R"([{"count":1.5}])", "cannot decode number into Item.count of type int64"},
      {R"([{"count":18446744073709551615}])",
       "cannot decode number 18446744073709551615 into Item.count: out of range for int64"},
      {R"([{"at":"2024-05-01 12:00:00"}])",
       R"(cannot decode string "2024-05-01 12:00:00" into Item.at: not an RFC 3339 time)"},
      {R"([{"at":1714564800}])", "Item.at of type RFC 3339 time"},
      {R"([{"config":{"url":["x"]}}])", "cannot decode array into Item.config.url of type string"},
      {R"([{"config":[]}])", "Item.config of type map of string"},
      {R"([7])", "element 0: cannot decode number into Item of type Item"},
      {R"({"name":"a"})", "cannot decode object into []Item of type list of Item"},
      {R"([{"name":"a"})", "parse error"},
      {"", "parse error"},
      // Deeper than the frames kept inline.
      {R"([{},{"kids":[{"kids":[{"kids":[{"kids":[{},{"kids":[{"name":"a"},{"name":"b","on":"x"}]}]}]}]}]}])",
       "element 1: cannot decode string into Item.kids[0].kids[0].kids[0].kids[1].kids[1].on of type bool"},
  };
  for (const auto& c : cases) {
    std::vector<Item> items;
    auto s = Decode(c.text, items);
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.text;
    // Nothing decoded before the failure may remain. In the first row element 0 is valid and only
    // element 1 fails, yet the list must be empty.
    EXPECT_TRUE(items.empty()) << c.text;
  }
  Item item;
  // The name is read before "who" fails, so the empty Name below shows that a single record keeps
  // no partial result either.
  auto s = Decode(R"({"name":"kept?","who":[]})", item);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cannot decode array into Item.who of type Owner");
  EXPECT_EQ(item.Name, "");
}

TEST(Decode, OnlyStrictJSONIsRead) {
  // Also inside members no record holds: a text that is not JSON is not an answer.
  struct Case {
    // Byte positions in the expected errors count from 0. In {"x":tru} the brace is byte 0, the
    // colon byte 4 and the bad literal starts at byte 5.
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"x":[1,-0,0.5,1e9,-2E-3,{"y":null}],"name":"a"})", ""},
      {" \t\r\n{ \"name\" : \"a\" } \n", ""},
      {R"({"x":tru})", "parse error at byte 5: invalid literal"},
      {R"({"x":[1,]})", "parse error at byte 8: unexpected character"},
      {R"({"x":1,})", "parse error at byte 7: expected a member name"},
      {R"({"x":01})", "parse error at byte 6: expected ',' or '}'"},
      {R"({"x":1.})", "parse error at byte 7: invalid number"},
      {R"({"x":-})", "parse error at byte 6: invalid number"},
      {R"({"x":+1})", "parse error at byte 5: unexpected character"},
      {R"({"x" 1})", "parse error at byte 5: expected ':' after a member name"},
      {R"({x:1})", "parse error at byte 1: expected a member name"},
      {R"({"x":'a'})", "parse error at byte 5: unexpected character"},
      {R"({"x":"a\qb"})", "parse error at byte 8: invalid escape in a string"},
      {R"({"x":"\ud800"})", "lone high surrogate"},
      {R"({"x":"\udc00"})", "lone low surrogate"},
      {R"({"x":"\u12"})", "invalid \\u escape"},
      {"{\"x\":\"a\nb\"}", "control character in a string"},
      {"{\"x\":\"\xff\"}", "invalid UTF-8 in a string"},
      {"{\"x\":\"\xc0\xaf\"}", "invalid UTF-8 in a string"},
      {R"({"x":"abc)", "unterminated string"},
      {R"({"name":"a"} {})", "parse error at byte 13: unexpected text after the value"},
      {R"({"name":"a")", "unexpected end of input"},
      {"", "parse error at byte 0: unexpected end of input"},
      {"   ", "unexpected end of input"},
      // Texts are scanned in blocks of 16 bytes: what ends a plain run at, across or after a block's end.
      {R"({"x":"0123456789abcdef\qb"})", "parse error at byte 23: invalid escape in a string"},
      {"{\"x\":\"0123456789abcde\x01\"}", "parse error at byte 21: control character in a string"},
      {"{\"x\":\"0123456789abcdef\x01\"}", "parse error at byte 22: control character in a string"},
      {"{\"x\":\"0123456789abcde\xc3\"}", "parse error at byte 21: invalid UTF-8 in a string"},
      {"{\"x\":\"0123456789abcd\xf0\x9f\x98\"}", "parse error at byte 20: invalid UTF-8 in a string"},
      {R"({"x":"0123456789abcdef)", "parse error at byte 22: unterminated string"},
      {R"({"x":"0123456789abcdef0123456789abcde\)", "parse error at byte 38: unterminated string"},
      {R"({"name":"0123456789abcdeé","x":"0123456789abcd😀","y":"0123456789abcdef\n"})", ""},
      {R"({"kids":[{"kids":[{"kids":[{"kids":[{"kids":[{"kids":[{"kids":[{"kids":[{"name":"deep"}]}]}]}]}]}]}]}]})", ""},
  };
  for (const auto& c : cases) {
    Item item;
    auto s = Decode(c.text, item);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(Decode, EscapesAndUnicodeAreDecoded) {
  Item item;
  // A raw literal, so the escapes reach the decoder as written. The pair d83d, de00 joins to
  // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  ASSERT_TRUE(Decode(R"({"name":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00 é😀","tags":["\u0041"]})", item));
  EXPECT_EQ(item.Name, "a\"b\\c/d\b\f\n\r\t\u00e9\U0001F600 \u00e9\U0001F600");
  EXPECT_EQ(item.Tags, std::vector<std::string>{"A"});
  // Places the special bytes around a 16-byte boundary: the name's first escape follows exactly 16
  // plain bytes, and the tag's two-byte é has its first byte at index 15 and its second at 16.
  ASSERT_TRUE(Decode(R"({"name":"0123456789abcdef\"0123456789abcde\u00e9é","tags":["0123456789abcdeé\t"]})", item));
  EXPECT_EQ(item.Name, "0123456789abcdef\"0123456789abcde\u00e9\u00e9");
  EXPECT_EQ(item.Tags, std::vector<std::string>{"0123456789abcde\u00e9\t"});
  // A text the record refuses is shown escaped in the message.
  auto s = Decode(R"({"at":"x\n\"y"})", item);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), R"(cannot decode string "x\u000a\"y" into Item.at: not an RFC 3339 time)");
}

// Both ways of finding the end of a plain run (the one this machine uses and the word-at-a-time one other machines
// use) against the plain byte loop: every byte value at every position, among neighbours of the stop bytes, and
// blocks with several stops.
TEST(TextScan, EveryWayFindsTheFirstStopByte) {
  auto byteLoop = [](const char* p) {
    for (int i = 0; i < 16; ++i) {
      // The cast makes the comparisons independent of whether char is signed: 0xC3 compares as
      // 195, not as -61.
      auto u = static_cast<unsigned char>(p[i]);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) return i;
    }
    return 16;
  };
  // Taking an array of exactly 16 bytes keeps shorter buffers out, as both scanners read all 16. A
  // failed ASSERT leaves only this lambda, so the loops calling it go on. The block has no
  // terminating zero, hence the explicit length when it is printed.
  auto check = [&](const char (&block)[16]) {
    int want = byteLoop(block);
    ASSERT_EQ(detail::FirstStop(block), want) << testing::PrintToString(std::string(block, 16));
    ASSERT_EQ(detail::FirstStopPortable(block), want) << testing::PrintToString(std::string(block, 16));
  };
  // None of these is a stop byte, but they border on them: '!' and '#' surround the quote, '[' and
  // ']' the backslash, and space and 0x7F sit just inside the plain range. '#' after a quote also
  // provokes the portable scanner's borrow: '#' ^ '"' is 1, and 1 - 1 less the borrow gives 0xFF,
  // a false mark above the true one.
  for (char filler : {'a', ' ', '!', '#', '[', ']', '\x7F'}) {
    // An int, because an 8-bit counter could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      for (int at = 0; at < 16; ++at) {
        char block[16];
        std::memset(block, filler, sizeof block);
        block[at] = static_cast<char>(b);
        check(block);
      }
    }
  }
  // The fixed seed gives the same blocks on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Seven plain bytes and seven stops, so about half of a block's bytes are stops and the scanners
  // must pick the first among several.
  constexpr std::string_view kBytes = "a !#[]\x7F\"\\\x01\x1F\x80\xC3\xFF";
  for (int n = 0; n < 20000; ++n) {
    char block[16];
    for (char& c : block) c = kBytes[random() % kBytes.size()];
    check(block);
  }
}

}  // namespace

}  // namespace ostrel::decode
