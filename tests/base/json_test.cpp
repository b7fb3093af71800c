/*
 * Pins the JSON layer to exact texts: quoting, float forms, the streaming Writer, compacting,
 * indenting, parsing, ordered objects, member lookup and cutting the first value out of a text.
 * Many tests run a table of inputs against expected bytes or error messages, and some send one
 * input through several entry points, since Compact, AppendCompact and Writer::Raw have to agree.
 * Two kinds of rewriting are kept apart: Compact and Raw work on the text and keep number
 * spellings, while Parse followed by Marshal works on values. Others check behaviour that depends
 * on size, such as nesting limits and key comparisons.
 */
#include "base/json.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <vector>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace json = talmo::base::json;
using talmo::base::ErrorKind;

namespace {

// Strings rather than char pointers, because some inputs hold a zero byte and need a length of
// their own.
struct Case {
  std::string in;
  std::string want;
};

TEST(JsonQuote, EscapesGolden) {
  // An invalid sequence costs one escape per byte: \xed\xa0\x80 encodes a surrogate and gives
  // three, \xf4\x90\x80\x80 lies above U+10FFFF and gives four. A valid U+FFFD in the input is
  // copied, so it can be told from a replaced byte, and 0x7f needs no escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/with slash", R"("plain text/with slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Every byte that is not part of valid UTF-8 becomes one U+FFFD escape.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80z", R"("\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in), c.want) << testing::PrintToString(c.in);
    std::string out = "prefix:";
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(JsonFloat, GoForms) {
  // Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that: 0.000001 stays
  // as it is and 1e-7 does not, 1e20 is written out and 1e21 becomes 1e+21. Exponents carry no
  // padding zero.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123456789, "123456789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e-7, "-1e-7"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(json::FormatFloat(v), want) << v;
}

TEST(JsonWriter, NonFiniteFailsTheEncoding) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    json::Writer w;
    // The error has to survive the EndArray that follows, so a chain of calls needs just one check
    // at the end.
    w.BeginArray().Double(v).EndArray();
    EXPECT_FALSE(w.Ok());
    auto r = std::move(w).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonWriter, CompactMembersInCallOrder) {
  json::Writer w;
  // MemberIfNotEmpty drops key and value together, so "skipped" must leave no stray comma before
  // "kept". Raw text is compacted and escaped, but its number stays 1.0.
  w.BeginObject()
      .Member("z", "<b>")
      .MemberIfNotEmpty("skipped", "")
      .MemberIfNotEmpty("kept", "v")
      .Key("n").Int(-42)
      .Key("u").Uint(18446744073709551615ULL)
      .Key("f").Double(0.5)
      .Key("t").Bool(true)
      .Key("nil").Null()
      .Key("list").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("raw").Raw(" { \"a\" : [ 1.0 , \"<&>\" ] } ")
      .EndObject();
  auto r = std::move(w).Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            R"({"z":"\u003cb\u003e","kept":"v","n":-42,"u":18446744073709551615,"f":0.5,)"
            R"("t":true,"nil":null,"list":[1,{},[]],"raw":{"a":[1.0,"\u003c\u0026\u003e"]}})");
}

TEST(JsonWriter, MisuseIsReported) {
  {
    json::Writer w;
    w.Key("k");
    EXPECT_FALSE(w.Ok());
  }
  {
    json::Writer w;
    w.BeginObject().String("no key").EndObject();
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
  {
    json::Writer w;
    w.BeginObject().Key("a");
    EXPECT_FALSE(std::move(w).Finish().has_value());  // unfinished
  }
  {
    json::Writer w;
    EXPECT_FALSE(std::move(w).Finish().has_value());  // nothing written
  }
  {
    json::Writer w;
    w.Int(1).Int(2);
    EXPECT_FALSE(w.Ok());
  }
}

TEST(JsonCompact, KeepsTextsAndEscapesHtml) {
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.0 , true , null ] ,\n\t\"b\" : \"x y\" } ",
       R"({"a":[1,2.0,true,null],"b":"x y"})"},
      {"1.0", "1.0"},
      {" -0 ", "-0"},
      {"1E+2", "1E+2"},
      {"12.50e-3", "12.50e-3"},
      {"[ [ ] , { } , [ { } ] ]", "[[],{},[{}]]"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      // Escapes and other bytes inside strings stay as written.
      {R"("\u00e9\/\n")", R"("\u00e9\/\n")"},
      {"\"\xc3\xa9 \xff\"", "\"\xc3\xa9 \xff\""},
      {R"("\ud800")", R"("\ud800")"},
  };
  for (const auto& c : cases) {
    auto r = json::Compact(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
    // The buffer holds an unfinished array, so AppendCompact may judge only its own input and not
    // what stands before it.
    std::string out = "[0,";
    ASSERT_TRUE(json::AppendCompact(out, c.in).has_value()) << c.in;
    EXPECT_EQ(out, "[0," + c.want) << c.in;
    json::Writer w;
    w.Raw(c.in);
    EXPECT_EQ(std::move(w).Finish().value_or("<failed>"), c.want) << c.in;
  }
}

// Plain runs are scanned in blocks, so each byte that needs attention is tried at every offset
// around a block edge, inside string tokens of the compactor and in quoted text.
TEST(JsonCompact, SpecialBytesAtEveryOffset) {
  // These pieces stand as written inside a JSON string token, so a quote or backslash comes with
  // its backslash. U+202A shares its first two bytes with U+2028 and must stay, which catches a
  // match on the prefix alone.
  const Case in_raw[] = {
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {R"(\")", R"(\")"},
      {R"(\\)", R"(\\)"},
      {R"(\u00e9)", R"(\u00e9)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xff"},
      {"\x7f", "\x7f"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},
  };
  // Here the pieces are plain text for Quote, so the quote, the backslash and the newline need
  // escaping, and 0xff is replaced rather than kept.
  const Case in_text[] = {
      {"<", R"(\u003c)"},
      {"&", R"(\u0026)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\x7f"},
  };
  // Lengths up to 40 carry the special piece across the edges of 8, 16 and 32 byte blocks; at runs
  // through len itself, so the piece also stands first and last.
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      const std::string before(at, 'a');
      const std::string after(len - at, 'b');
      for (const auto& c : in_raw) {
        const std::string raw = " {\t\"k\" : \"" + before + c.in + after + "\" } ";
        const std::string want = R"({"k":")" + before + c.want + after + R"("})";
        std::string out = "x";
        ASSERT_TRUE(json::AppendCompact(out, raw).has_value()) << testing::PrintToString(raw);
        ASSERT_EQ(out, "x" + want) << testing::PrintToString(raw);
      }
      for (const auto& c : in_text) {
        const std::string text = before + c.in + after;
        ASSERT_EQ(json::Quote(text), "\"" + before + c.want + after + "\"")
            << testing::PrintToString(text);
      }
      // A control byte inside a string fails at any offset, and leaves the buffer as it was.
      std::string out = "x";
      auto r = json::AppendCompact(out, "[\"" + before + "\x01" + after + "\"]");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "invalid character '\\x01' in string literal");
      EXPECT_EQ(out, "x");
      EXPECT_FALSE(json::AppendCompact(out, "\"" + before + after).has_value());
      EXPECT_EQ(out, "x");
    }
  }
}

TEST(JsonCompact, InvalidTextFails) {
  // Two kinds of cut-off input differ. Ending between tokens, as in "[1,", gives "unexpected end
  // of JSON input"; ending inside a number, literal or escape gives the invalid character ' '. An
  // unclosed string takes that blank as content and so reports the unexpected end. "01" fails
  // after its 0, which is a whole number by itself.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      // Cut short inside a token: Go's scanner reports the blank it feeds itself at the end.
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"[1,", "unexpected end of JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = json::Compact(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    EXPECT_FALSE(json::Valid(c.in)) << c.in;
    std::string out = "kept";
    auto appended = json::AppendCompact(out, c.in);
    ASSERT_FALSE(appended.has_value()) << c.in;
    EXPECT_EQ(appended.error().message(), c.want) << c.in;
    EXPECT_EQ(out, "kept") << c.in;

    json::Writer w;
    w.BeginArray().Raw(c.in).EndArray();
    EXPECT_FALSE(w.Ok()) << c.in;
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
}

TEST(JsonIndent, NestedEmptiesAndRaw) {
  json::Writer w("  ");
  // Empty containers stay on one line as [] and {}, and text given to Raw is laid out again at the
  // depth where it is placed, so the members of "r" sit one level below it.
  w.BeginObject()
      .Key("a").Int(1)
      .Key("b").BeginArray().EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").BeginArray().Int(1).BeginObject().Key("e").Null().EndObject().EndArray()
      .Key("r").Raw(R"( {"x": [1, 2], "h": "<", "y": {}, "z": [ ]} )")
      .EndObject();
  const std::string want = R"({
  "a": 1,
  "b": [],
  "c": {},
  "d": [
    1,
    {
      "e": null
    }
  ],
  "r": {
    "x": [
      1,
      2
    ],
    "h": "\u003c",
    "y": {},
    "z": []
  }
})";
  auto r = std::move(w).Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, want);

  // The same document through Indent of its compact form; Indent itself leaves strings alone.
  auto compact = json::Compact(want);
  ASSERT_TRUE(compact.has_value());
  // Indent takes the prefix before the indent, the reverse of the Writer constructor, which takes
  // the indent first.
  auto again = json::Indent(*compact, "", "  ");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);
  EXPECT_EQ(json::Indent(R"(["<"])", "", "  ").value(), "[\n  \"<\"\n]");
}

TEST(JsonIndent, PrefixAndScalars) {
  json::Writer w("\t", "> ");
  w.BeginArray().Int(1).BeginArray().String("x").EndArray().EndArray();
  // The prefix follows each line break, then one indent per level, but it does not open the text:
  // the first line starts with the bare bracket. str() is read here without Finish.
  EXPECT_EQ(w.str(), "[\n> \t1,\n> \t[\n> \t\t\"x\"\n> \t]\n> ]");
  json::Writer raw("\t", "> ");
  raw.BeginArray().Raw("[1, {\"a\": []}]").EndArray();
  EXPECT_EQ(raw.str(), "[\n> \t[\n> \t\t1,\n> \t\t{\n> \t\t\t\"a\": []\n> \t\t}\n> \t]\n> ]");
  // Leading white space goes, trailing white space stays (as in Go's Indent).
  EXPECT_EQ(json::Indent(" 5 \n", ">", "  ").value(), "5 \n");
  EXPECT_EQ(json::Indent(" [ 5 ]", ">", "  ").value(), "[\n>  5\n>]");
  EXPECT_EQ(json::MarshalIndent(json::Value::object()), "{}");
  EXPECT_FALSE(json::Indent("[1,", "", "  ").has_value());
}

TEST(JsonValue, MemberOrderSortedAndNumbers) {
  auto v = json::Parse(R"({"b":1,"a":{"d":[1,1.0,-5,1e2,18446744073709551615],"c":"<"},"B":0.5})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Numbers are written by value: 1.0 becomes 1 and 1e2 becomes 100, while 18446744073709551615
  // keeps its digits, which a double could not hold.
  EXPECT_EQ(json::Marshal(*v),
            R"({"b":1,"a":{"d":[1,1,-5,100,18446744073709551615],"c":"\u003c"},"B":0.5})");
  // Sorting is by byte value, so "B" comes before "a", and it reaches nested objects: "c" moves
  // ahead of "d". Array order stays.
  EXPECT_EQ(json::MarshalSorted(*v),
            R"({"B":0.5,"a":{"c":"\u003c","d":[1,1,-5,100,18446744073709551615]},"b":1})");
  EXPECT_EQ(json::MarshalIndent(*v, " "),
            "{\n \"b\": 1,\n \"a\": {\n  \"d\": [\n   1,\n   1,\n   -5,\n   100,\n"
            "   18446744073709551615\n  ],\n  \"c\": \"\\u003c\"\n },\n \"B\": 0.5\n}");
}

// "-0" reads as the float -0, as Go reads every number, so writing it back keeps the sign and
// the written text is a fixed point.
TEST(JsonParse, NegativeZeroKeepsItsSign) {
  // The spellings -0, -0.0 and -0e1 all come out as -0, while 0.0 comes out as 0. The string "-0"
  // and the key "-0" are plain text.
  const Case cases[] = {
      {"-0", "-0"},
      {" -0 ", "-0"},
      {"[-0,0,-0.0,-0e1,0.0,\"-0\"]", "[-0,0,-0,-0,0,\"-0\"]"},
      {"{\"-0\":-0}", "{\"-0\":-0}"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(json::Marshal(*v), c.want) << c.in;
    auto again = json::Parse(c.want);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json::Marshal(*again), c.want) << c.in;
  }
}

TEST(JsonParse, ToleratesWhatGoAccepts) {
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u00e9\/")", "\xc3\xa9/"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  auto obj = json::Parse("{\"k\xff\": [\"\xfe\"]}\n");
  ASSERT_TRUE(obj.has_value());
  // Once decoded, U+FFFD is an ordinary character and is written as UTF-8.
  EXPECT_EQ(json::Marshal(*obj), "{\"k\xef\xbf\xbd\":[\"\xef\xbf\xbd\"]}");
}

TEST(JsonParse, Errors) {
  // 1e400 is well formed but beyond the largest double, about 1.8e308, so it fails as a value
  // rather than as syntax.
  for (const char* bad : {"", "{", "[1,]", "1 2", "{\"a\":}", "1e400", "\xff"}) {
    auto v = json::Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().kind(), ErrorKind::kInvalid);
    EXPECT_FALSE(v.error().message().empty());
  }
  EXPECT_EQ(json::Parse("[1,]").error().message(),
            "invalid character ']' looking for beginning of value");
}

TEST(JsonParse, NestingLimit) {
  // Arrays nested 10000 deep must be accepted; 200000 must give an error and not exhaust the
  // stack. The exact limit between them is left open here.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(json::Valid(ok));
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto v = json::Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "exceeded max depth");
  EXPECT_FALSE(json::Compact(deep).has_value());
  // The deepest accepted document also writes back without trouble.
  auto max = json::Parse(ok);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(json::Marshal(*max), ok);
}

// The strict form for evidence: a depth limit, and strings that would read with U+FFFD in place of
// what was sent refused; everything else reads as the default form reads it.
TEST(JsonParse, StrictOptions) {
  const json::ParseOptions strict{.MaxDepth = 64, .RefuseReplacedText = true};
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  EXPECT_TRUE(json::Parse(deep64, strict).has_value());
  auto tooDeep = json::Parse(deep65, strict);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth");
  EXPECT_TRUE(json::Parse(deep65).has_value());  // the default form keeps its own limit

  struct Case {
    std::string text;
    std::string fault;  // empty: read the same by both forms
  };
  // Offsets count bytes from zero and point at the bad byte or at the backslash of the bad escape:
  // in the first case the value's opening quote is byte 8, so 0xff is at 9. A bad key is refused
  // like a bad value.
  for (const Case& c : std::vector<Case>{
           {"{\"name\":\"\xff\xfe\"}", "invalid UTF-8 in string at offset 9"},
           {"{\"\xc3(\":1}", "invalid UTF-8 in string at offset 2"},
           {R"(["\ud800"])", "unpaired surrogate escape in string at offset 2"},
           {R"(["\udc00x"])", "unpaired surrogate escape in string at offset 2"},
           {R"(["\ud83d\ude00", "\u00e9", "é", -0])", ""},
       }) {
    auto v = json::Parse(c.text, strict);
    // The default form accepts each of these texts, so a refusal comes from the strict options
    // alone.
    ASSERT_TRUE(json::Parse(c.text).has_value()) << c.text;
    if (c.fault.empty()) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
      EXPECT_EQ(*v, *json::Parse(c.text)) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().message(), c.fault) << c.text;
    }
  }
  auto trailing = json::Parse(R"({"tool":"x"}{"tool":"y"})", strict);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "invalid character '{' after top-level value");
}

TEST(JsonWriter, OutputParsesBack) {
  json::Writer w;
  // The smallest int64 has no positive counterpart, so a writer that negated it to get its digits
  // would overflow. 1e-7 and 1e21 take the exponent form.
  w.BeginObject()
      .Member("s", "q\"\\\n\x01<>&\xe2\x80\xa8/\xc3\xa9")
      .Key("i").Int(std::numeric_limits<int64_t>::min())
      .Key("d").Double(1e-7)
      .Key("a").BeginArray().Bool(false).Null().Double(1e21).EndArray()
      .Key("r").Raw("{\"k\": \"<\"}")
      .EndObject();
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text.has_value());
  auto v = json::Parse(*text);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ((*v)["s"].get<std::string>(), "q\"\\\n\x01<>&\xe2\x80\xa8/\xc3\xa9");
  EXPECT_EQ((*v)["i"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_DOUBLE_EQ((*v)["d"].get<double>(), 1e-7);
  EXPECT_EQ((*v)["r"]["k"].get<std::string>(), "<");
  // Writing the parsed value again gives the same bytes.
  EXPECT_EQ(json::Marshal(*v), *text);
}

// Random byte strings from a pool of troublesome pieces: quoting always gives valid compact JSON
// that decodes to the input with each invalid byte read as U+FFFD.
TEST(JsonQuote, RandomBytesRoundTrip) {
  // The zero byte needs the counted constructor, since a "\0" literal would convert to an empty
  // string. The truncated sequences are there to meet other pieces: \xe2\x80 followed by \x80 is
  // the valid U+2000.
  const std::string pieces[] = {"a", " ", "\"", "\\", "/", "<", ">", "&", "\n", std::string(1, '\0'),
                                "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                "\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\x80", "\xf4\x90"};
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) in += pieces[rng() % std::size(pieces)];
    std::string want;
    // The expected text is built from the joined string, not piece by piece, because neighbouring
    // fragments can form a valid character. DecodeRune must report at least one byte for the loop
    // to move on.
    for (size_t i = 0; i < in.size();) {
      size_t size = 0;
      char32_t r = talmo::base::text::DecodeRune(std::string_view(in).substr(i), &size);
      // An invalid byte shows as U+FFFD with size 1, while a real U+FFFD in the input would have
      // size 3. Each invalid byte grows to the three bytes of U+FFFD.
      want += (r == U'\uFFFD' && size == 1) ? std::string("\xef\xbf\xbd") : in.substr(i, size);
      i += size;
    }
    const std::string quoted = json::Quote(in);
    ASSERT_EQ(json::Compact(quoted).value_or("<invalid>"), quoted) << testing::PrintToString(in);
    auto back = json::Parse(quoted);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ASSERT_EQ(back->get<std::string>(), want) << testing::PrintToString(in);
    // The raw text itself (invalid bytes unescaped; no escapes in it) parses to the same string.
    std::string raw = "\"" + in + "\"";
    // Inputs with a backslash are skipped because it would start an escape in the raw form; Valid
    // drops those with a quote or a control character.
    if (in.find('\\') == std::string::npos && json::Valid(raw)) {
      EXPECT_EQ(json::Parse(raw).value(), *back) << testing::PrintToString(in);
    }
  }
}

// A key that counts how often the object compares it, to show lookups stay off a linear search.
struct CountedKey : std::string {
  explicit CountedKey(std::string s) : std::string(std::move(s)) {}
  // One counter serves all keys, so a test has to set it to 0 before it measures.
  static inline size_t compares = 0;
  friend bool operator==(const CountedKey& a, std::string_view b) {
    ++compares;
    // The conversion picks the standard comparison; a == b here would call this operator again and
    // never end.
    return std::string_view(a) == b;
  }
};

TEST(JsonObject, LookupComparesAboutOneKeyWhateverTheSize) {
  // A linear search per key (what made large objects quadratic to parse) compares n*n/2 keys here.
  constexpr int n = 20000;
  json::OrderedObject<CountedKey, int> obj;
  CountedKey::compares = 0;
  for (int i = 0; i < n; ++i) obj[CountedKey("k" + std::to_string(i))] = i;
  for (int i = 0; i < n; ++i) ASSERT_EQ(obj.at(CountedKey("k" + std::to_string(i))), i);
  for (int i = 0; i < n; ++i) ASSERT_EQ(obj.count(CountedKey("absent" + std::to_string(i))), 0u);
  // The 20000 successful lookups need about one comparison each, while new and absent keys should
  // need hardly any, so the total stays near 20000 and under the bound of 40000. A linear search
  // would make about 200,000,000 for the insertions alone.
  EXPECT_LT(CountedKey::compares, 2u * n);
  ASSERT_EQ(obj.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(obj.begin()[i].second, i);  // insertion order
}

TEST(JsonParse, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  // A repeated key replaces the whole value without merging: {"x":1} is gone once [2] arrives. In
  // the last case ten keys are in place before k1 and k9 repeat.
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
      // Past the size where an object gets its index.
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k1":"x","k9":"y"})",
       R"({"k0":0,"k1":"x","k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":"y"})"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(json::Marshal(*v), c.want) << c.in;
  }
}

TEST(JsonParse, LargeObjectKeepsOrderAndFindsEveryMember) {
  constexpr int n = 100000;
  std::string text = "{", want = "{";
  for (int i = 0; i < n; ++i) {
    std::string member = "\"m" + std::to_string(i) + "\":";
    text += member + std::to_string(i) + ",";
    // The m3 added after the loop replaces the value but not the place, so only this entry of the
    // expected text differs.
    want += member + (i == 3 ? std::string("\"again\"") : std::to_string(i)) + ",";
  }
  text += R"("m3":"again"})";
  want.back() = '}';
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  json::Value& v = *parsed;
  ASSERT_EQ(v.size(), static_cast<size_t>(n));
  EXPECT_EQ(json::Marshal(v), want);
  for (int i : {0, 1, 4, 9, 10, 4242, n / 2, n - 1}) {
    const std::string key = "m" + std::to_string(i);
    ASSERT_TRUE(v.contains(key)) << key;
    EXPECT_EQ(v[key], i) << key;
    EXPECT_EQ(*json::FindMember(v, key), i) << key;
  }
  EXPECT_EQ(*json::FindMember(v, "M77"), 77);
  EXPECT_EQ(json::FindMember(v, "m100000"), nullptr);
  EXPECT_EQ(v.find(std::string_view("m-1")), v.end());

  // Erasing shifts the later members; every one is still found at its new place.
  json::Value copy = v;
  EXPECT_EQ(v.erase("m10"), 1u);
  EXPECT_EQ(v.erase("m10"), 0u);
  // The first member, m0, goes too, so m1 moves to the front and two of the 100000 are gone.
  v.erase(v.begin());
  EXPECT_EQ(v.size(), static_cast<size_t>(n - 2));
  EXPECT_EQ(v.begin().key(), "m1");
  for (int i : {1, 9, 11, n - 1}) EXPECT_EQ(v.at("m" + std::to_string(i)), i);
  EXPECT_FALSE(v.contains("m0"));
  EXPECT_FALSE(v.contains("m10"));
  // A key that was erased comes back as a new one, at the end and not at its old place.
  v["m0"] = "back";
  EXPECT_EQ((--v.end()).key(), "m0");
  EXPECT_EQ(v.size(), static_cast<size_t>(n - 1));
  // The copy kept its own members and index.
  EXPECT_EQ(copy.size(), static_cast<size_t>(n));
  EXPECT_EQ(copy["m10"], 10);
  EXPECT_EQ(copy.begin().key(), "m0");
  EXPECT_NE(copy, v);
}

TEST(JsonFindMember, ExactThenCaseInsensitive) {
  auto v = json::Parse(R"({"Name":1,"name":2,"ID":3})").value();
  ASSERT_NE(json::FindMember(v, "name"), nullptr);
  EXPECT_EQ(*json::FindMember(v, "name"), 2);
  EXPECT_EQ(*json::FindMember(v, "NAME"), 1);  // first case-insensitive match
  EXPECT_EQ(*json::FindMember(v, "id"), 3);
  EXPECT_EQ(json::FindMember(v, "missing"), nullptr);
  // A value that is not an object has no members, so the answer is a null pointer, not an error.
  EXPECT_EQ(json::FindMember(json::Value::array(), "name"), nullptr);
}

// A member's text as sent, chosen as FindMember chooses on the parsed object.
TEST(JsonMemberText, BytesAsSentPickedAsFindMemberPicks) {
  const std::string text =
      "{ \"a\" : [1, {\"b\": \"}\\\"]\"}] ,\"s\":\"<&> \\u00e9 \u00e9\" , \"n\": -0.50e+1 ,"
      "\"Name\":1,\"name\":2,\"name\":{ },\"\\u0069d\":null,\"ID\":3 }";
  struct Case {
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"a", "[1, {\"b\": \"}\\\"]\"}]"},
      {"s", "\"<&> \\u00e9 \u00e9\""},
      {"n", "-0.50e+1"},
      {"name", "{ }"},  // exact, the last duplicate
      {"NAME", "1"},    // the first key equal ignoring case
      {"id", "null"},   // an escaped key reads as what it spells
      {"ID", "3"},
      {"missing", std::nullopt},
  };
  const auto parsed = json::Parse(text).value();
  for (const Case& c : cases) {
    EXPECT_EQ(json::MemberText(text, c.key), c.want) << c.key;
    if (c.want) {
      EXPECT_EQ(json::Parse(*c.want).value(), *json::FindMember(parsed, c.key)) << c.key;
    }
  }
  // Only a whole, valid object has members.
  for (const std::string bad : {"[{\"a\":1}]", "{\"a\":1", "{\"a\":1} x", "null", ""}) {
    // The object is checked to its end: {"a":1} x has the member, yet the text after it makes the
    // answer empty.
    EXPECT_EQ(json::MemberText(bad, "a"), std::nullopt) << bad;
  }
}

}  // namespace

namespace talmo::base::json {
namespace {

TEST(JsonWriterLists, StringListsAndMapsOmitWhenEmpty) {
  Writer w;
  // StringsIfNotEmpty leaves out the key as well, while Key followed by Strings({}) writes []. The
  // map is written in key order, a before z, not in the order given.
  w.BeginObject()
      .StringsIfNotEmpty("none", {})
      .StringsIfNotEmpty("some", {"a", "<b>"})
      .Key("always").Strings({})
      .StringMapIfNotEmpty("nomap", {})
      .StringMapIfNotEmpty("map", {{"z", "1"}, {"a", "2"}})
      .EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            R"({"some":["a","\u003cb\u003e"],"always":[],"map":{"a":"2","z":"1"}})");
}

}  // namespace
}  // namespace talmo::base::json

namespace talmo::base::json {
namespace {

TEST(JsonFirstValue, EndsWhereAStreamDecoderStops) {
  // A brace or an escaped quote inside a string does not end the value, and leading white space is
  // kept in the result. A scalar ends at the first character that cannot belong to it: 123 456
  // gives 123.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":"}"} trailing)", R"({"a":"}"})"},
      {R"( [1,[2]],{"x":1})", R"( [1,[2]])"},
      {R"("q\"uote" rest)", R"("q\"uote")"},
      {"123 456", "123"},
      {"true}", "true"},
      {R"({"open":)", R"({"open":)"},  // unfinished: whole, so parsing reports it
      {"   ", "   "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FirstValueText(in), want) << in;
}

}  // namespace
}  // namespace talmo::base::json
