/*
 * Checks how string values are pulled out of JSON that may stop at an arbitrary byte, as it does
 * while still arriving. One function looks up a named field; the other finds the last newText and
 * counts how many there are. Results carry the decoded text so far and flags for whether a string
 * was found and whether it has ended.
 */
#include "pellix/tui/partial_json.h"

#include <gtest/gtest.h>

namespace pellix::tui {
namespace {

TEST(PartialField, Cases) {
  struct Case {
    std::string raw, field, value;
    bool found, complete;
  } cases[] = {
      {R"({"command":"ls -la")", "command", "ls -la", true, true},
      {R"({"command":"ls -l)", "command", "ls -l", true, false},
      {R"({"command": "")", "command", "", true, true},
      {R"({"command":)", "command", "", false, false},
      {R"({"command": null})", "command", "", false, false},
      {R"({"command":42})", "command", "", false, false},
      {R"({"command":{"a":1}})", "command", "", false, false},
      {R"({"command" :"x"})", "command", "", false, false},
      {"{\"c\":\"x\\", "c", "x", true, false},
      {"{\"c\":\"x\\u00", "c", "x", true, false},
      {"{\"c\":\"x\\u00e9y\"", "c", "x\xc3\xa9y", true, true},
      {"{\"c\":\"x\\u00zzmore\"", "c", "x", true, false},
      {"{\"c\":\"\\/\\q\\n\\t\\b\\f\\r\\\\\"", "c", "/\\q\n\t\b\f\r\\", true, true},
      {"{\"c\":\"\\ud83d\\ude00\"", "c", "\xef\xbf\xbd\xef\xbf\xbd", true, true},
      {"{\"c\":\"a\\u0000b\"", "c", std::string("a\0b", 3), true, true},
      {"{\"c\":\n\t \"v\"", "c", "v", true, true},
  };
  for (const auto& c : cases) {
    const PartialField got = ExtractPartialStringField(c.raw, c.field);
    EXPECT_EQ(got.value, c.value) << c.raw;
    EXPECT_EQ(got.found, c.found) << c.raw;
    EXPECT_EQ(got.complete, c.complete) << c.raw;
  }
  // The key is taken where it first occurs, whatever object it lies in.
  const auto nested = ExtractPartialStringField(R"({"opts":{"path":"inner"},"path":"outer"})", "path");
  EXPECT_EQ(nested.value, "inner");
}

TEST(PartialField, EscapeCompletesOnceMoreArrives) {
  const std::string full = "{\"c\":\"a\\u00e9\"}";
  // The escape occupies offsets 7 to 12, so prefixes of 7 to 12 bytes lack at least its last digit
  // and must give just a.
  for (size_t n = 7; n < 13; ++n) {
    const auto got = ExtractPartialStringField(full.substr(0, n), "c");
    EXPECT_EQ(got.value, "a") << n;
    EXPECT_FALSE(got.complete);
  }
  EXPECT_EQ(ExtractPartialStringField(full.substr(0, 13), "c").value, "a\xc3\xa9");
}

TEST(LastNewText, CountsAndValue) {
  auto none = ExtractLastNewText(R"({"edits":[{"oldText":"a"}]})");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.count, 0);

  auto second = ExtractLastNewText(
      R"({"edits":[{"oldText":"a","newText":"b"},{"oldText":"c","newText":"dd)");
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(second.value, "dd");
  EXPECT_TRUE(second.found);
  EXPECT_FALSE(second.complete);

  auto null_value = ExtractLastNewText(R"({"edits":[{"newText":"b"},{"newText":null)");
  // The null one is counted, but found describes the last newText, not the earlier string.
  EXPECT_EQ(null_value.count, 2);
  EXPECT_FALSE(null_value.found);

  auto done = ExtractLastNewText(R"({"edits":[{"newText":  "x\ty"}]})");
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.value, "x\ty");
  EXPECT_TRUE(done.complete);
}

TEST(ParseHex4, Forms) {
  EXPECT_EQ(parseHex4("00e9"), 0xe9);
  EXPECT_EQ(parseHex4("FFFF"), 0xffff);
  EXPECT_EQ(parseHex4("aBcD"), 0xabcd);
  // Exactly four digits are required; -1 cannot be confused with a code, since those run from 0 to
  // 0xffff.
  EXPECT_EQ(parseHex4("123"), -1);
  EXPECT_EQ(parseHex4("12345"), -1);
  EXPECT_EQ(parseHex4("12g4"), -1);
}

}  // namespace
}  // namespace pellix::tui
