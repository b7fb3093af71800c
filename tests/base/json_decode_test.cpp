/*
 * Checks how DecodeJSON stores a parsed JSON value in a C++ variable that already holds something.
 * Each test parses a literal through J, decodes it into a variable, then looks at the result, at
 * what the variable holds, or at both. Targets are often reused between calls, so a check can
 * depend on what an earlier decode left there, and the order of the statements matters.
 */
#include "base/json_decode.h"

#include <cmath>

#include <gtest/gtest.h>

namespace talmo::base::json {
namespace {

using base::json::Value;

// The parse result is dereferenced without a check, so the text passed in has to be valid JSON.
Value J(std::string_view text) { return *base::json::Parse(text); }

TEST(DecodeJSON, ScalarKindsFollowTheStrictDecoderRules) {
  int64_t i = 5;
  EXPECT_TRUE(DecodeJSON(J("-42"), i).has_value());
  EXPECT_EQ(i, -42);
  EXPECT_EQ(DecodeJSON(J("1.5"), i).error().Text(), "json: cannot unmarshal number 1.5 into value of type int64");
  EXPECT_EQ(DecodeJSON(J("\"7\""), i).error().Text(), "json: cannot unmarshal string into value of type int64");
  EXPECT_TRUE(DecodeJSON(J("null"), i).has_value());
  EXPECT_EQ(i, -42);  // null leaves the field alone

  int small = 0;
  // 4294967296 is 2^32, one more than 32 bits can hold; a plain narrowing cast would store 0 and
  // report success.
  EXPECT_FALSE(DecodeJSON(J("4294967296"), small).has_value());
  uint64_t u = 0;
  EXPECT_TRUE(DecodeJSON(J("18446744073709551615"), u).has_value());
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(DecodeJSON(J("-1"), u).error().Text(), "json: cannot unmarshal number -1 into value of type uint64");
  EXPECT_EQ(DecodeJSON(J("true"), u).error().Text(), "json: cannot unmarshal bool into value of type uint64");
  // Both refusals above must leave the earlier maximum in place.
  EXPECT_EQ(u, UINT64_MAX);
  bool b = false;
  EXPECT_FALSE(DecodeJSON(J("1"), b).has_value());
  std::string s;
  EXPECT_FALSE(DecodeJSON(J("1"), s).has_value());
  double d = 0;
  EXPECT_TRUE(DecodeJSON(J("3"), d).has_value());
  EXPECT_EQ(d, 3.0);
}

// The parser keeps "-0" as the float -0 (so that it is written back with its sign); as in Go it
// still decodes into a signed integer and not into an unsigned one.
TEST(DecodeJSON, NegativeZero) {
  int64_t i = 5;
  ASSERT_TRUE(DecodeJSON(J("-0"), i).has_value());
  EXPECT_EQ(i, 0);
  int small = 5;
  ASSERT_TRUE(DecodeJSON(J("-0"), small).has_value());
  EXPECT_EQ(small, 0);
  uint64_t u = 5;
  EXPECT_EQ(DecodeJSON(J("-0"), u).error().Text(), "json: cannot unmarshal number -0 into value of type uint64");
  double d = 5;
  ASSERT_TRUE(DecodeJSON(J("-0"), d).has_value());
  EXPECT_TRUE(d == 0 && std::signbit(d));
}

TEST(DecodeJSON, UntypedNumbersBecomeDoubles) {
  Value out;
  ASSERT_TRUE(DecodeJSON(J(R"({"a":[1,{"b":9007199254740993}],"c":"x"})"), out).has_value());
  EXPECT_TRUE(out["a"][0].is_number_float());
  // 9007199254740993 is 2^53+1, which a double cannot hold; it rounds to the even neighbour 2^53,
  // so the stored value ends in 992.
  EXPECT_EQ(out["a"][1]["b"].get<double>(), 9007199254740992.0);
  EXPECT_EQ(out["c"], "x");
}

TEST(DecodeJSON, ContainersAndTimes) {
  std::vector<int64_t> list{1};
  ASSERT_TRUE(DecodeJSON(J("[2,3]"), list).has_value());
  EXPECT_EQ(list, (std::vector<int64_t>{2, 3}));
  // Null empties a list, unlike the scalar case, where it leaves the old value.
  ASSERT_TRUE(DecodeJSON(J("null"), list).has_value());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(DecodeJSON(J("[1,\"x\"]"), list).has_value());

  std::map<std::string, std::string> m;
  ASSERT_TRUE(DecodeJSON(J(R"({"k":"v"})"), m).has_value());
  EXPECT_EQ(m["k"], "v");

  base::SysTime t{};
  ASSERT_TRUE(DecodeJSON(J(R"("2026-01-02T03:04:05.5Z")"), t).has_value());
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2026-01-02T03:04:05.5Z");
  EXPECT_FALSE(DecodeJSON(J(R"("yesterday")"), t).has_value());
  // The zero time stands for "unset" and leaves the field alone; other years past the range fail.
  ASSERT_TRUE(DecodeJSON(J(R"("0001-01-01T00:00:00Z")"), t).has_value());
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2026-01-02T03:04:05.5Z");
  EXPECT_FALSE(DecodeJSON(J(R"("0001-01-01T00:00:01Z")"), t).has_value());

  std::optional<int> opt;
  ASSERT_TRUE(DecodeJSON(J("4"), opt).has_value());
  EXPECT_EQ(opt, 4);
}

}  // namespace
}  // namespace talmo::base::json
