/*
 * Exercises a JSON mapping in which one function per record lists its members, and encoding,
 * decoding, member listing and the round-trip check all work from that list. Sample gathers the
 * member rules and forms, Full fills it, and kFullJSON is the exact text it must produce. Encoding
 * is compared byte for byte, decoding is checked by encoding again, and the round-trip check is
 * tried on a full sample, a thin one and a form that loses data. A change to Sample's mapping has
 * to be carried into Full, kFullJSON and the expected member count and positions.
 */
#include "base/json_mapping.h"

#include <gtest/gtest.h>

namespace talmo::base::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};
// The body is generic over IO so that the same list serves writing and reading, and the order of
// the calls is the order of the written members.
template <class IO>
void mapping(IO& io, Inner& i) {
  // The name given here is the one type errors show, as in "cannot unmarshal number into value of
  // type inner".
  io.record("inner");
  io.member("name", i.name);
  io.member("n", i.n, omit_empty);
}

enum class Color { kRed, kBlue };
std::string ColorText(const Color& c) { return c == Color::kRed ? "red" : "blue"; }
Result<void> ParseColor(std::string_view s, Color& c) {
  if (s == "red") {
    c = Color::kRed;
  } else if (s == "blue") {
    c = Color::kBlue;
  } else {
    // An unknown name returns before c is assigned, so the target keeps its colour.
    return Fail(Error("unknown colour " + std::string(s), ErrorKind::kInvalid));
  }
  return {};
}

// Every rule and form the mapping knows, in one record.
struct Sample {
  std::string id;
  std::string note;
  int64_t count = 0;
  uint64_t big = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::optional<Inner> extra;
  std::string payload;
  std::optional<Value> doc;
  Value meta;
  std::optional<ZonedTime> at;
  Color color = Color::kRed;
  std::string peer_only;
  std::string derived;
};
template <class IO>
void mapping(IO& io, Sample& s) {
  io.record("sample");
  io.member("id", s.id);
  io.member("note", s.note, omit_empty);
  io.member("count", s.count, omit_empty);
  io.member("big", s.big);
  io.member("flag", s.flag, omit_empty);
  io.member("ratio", s.ratio);
  io.member("tags", s.tags);
  // An empty list is written as null here, while tags, which has no rule, is written as [].
  io.member("items", s.items, null_when_empty);
  io.member("labels", s.labels, omit_empty);
  io.member("extra", s.extra, omit_empty);
  io.member("payload", s.payload, raw, omit_empty);
  io.member("doc", s.doc, parsed, omit_empty);
  io.member("meta", s.meta, sorted_object, omit_empty);
  io.member("at", s.at, rfc3339);
  // text turns a pair of functions into a form: the first gives the string to write, the second
  // reads it back and may refuse it.
  io.member("color", s.color, text<&ColorText, &ParseColor>);
  io.member("peer_only", s.peer_only, read_only);
  io.member("derived", s.derived, write_only);
}

// A record whose mapping is a static member.
struct Pair {
  std::string a;
  int64_t b = 0;
  template <class IO>
  static void mapping(IO& io, Pair& p) {
    io.record("pair");
    io.member("a", p.a);
    io.member("b", p.b);
  }
};

Sample Full() {
  // Each member that can be left out when empty gets a value, because the round-trip check refuses
  // a sample whose member is not written. derived stays empty, since it is written even then.
  Sample s;
  s.id = "s<1>";
  s.note = "n";
  s.count = -3;
  s.big = 18446744073709551615u;
  s.flag = true;
  s.ratio = 0.5;
  s.tags = {"x", "y"};
  // The second item has n at 0, so it is written as {"name":"j"} alone.
  s.items = {Inner{"i", 2}, Inner{"j", 0}};
  s.labels = {{"z", "1"}, {"a", "2"}};
  s.extra = Inner{"e", 1};
  // The spaces and the bare < are there to be changed: raw text is compacted and escaped on
  // writing.
  s.payload = R"({ "k" : [1, "<"] })";
  // 2^53+1 would lose its last digit as a double, so it shows whether doc keeps the number as
  // parsed.
  s.doc = Value::parse(R"({"b":1,"a":9007199254740993})");
  s.meta = Value::parse(R"({"y":{"d":1,"c":2},"x":true})");
  s.at = *ParseRFC3339("2026-01-02T03:04:05.120+02:00");
  s.color = Color::kBlue;
  s.peer_only = "never written";
  return s;
}

const std::string kFullJSON =
    R"({"id":"s\u003c1\u003e","note":"n","count":-3,"big":18446744073709551615,"flag":true,)"
    R"("ratio":0.5,"tags":["x","y"],"items":[{"name":"i","n":2},{"name":"j"}],)"
    R"("labels":{"a":"2","z":"1"},"extra":{"name":"e","n":1},"payload":{"k":[1,"\u003c"]},)"
    R"("doc":{"b":1,"a":9007199254740993},"meta":{"x":true,"y":{"c":2,"d":1}},)"
    R"("at":"2026-01-02T03:04:05.12+02:00","color":"blue","derived":""})";

TEST(JsonMapping, WritesEveryRuleInMappingOrder) {
  EXPECT_EQ(*Encode(Full()), kFullJSON);
  EXPECT_EQ(ToJSON(Full()), kFullJSON);
  // Empty members: left out, null, "[]" or the zero time as their rules say.
  EXPECT_EQ(*Encode(Sample{}),
            R"({"id":"","big":0,"ratio":0,"tags":[],"items":null,"at":"0001-01-01T00:00:00Z",)"
            R"("color":"red","derived":""})");
  EXPECT_EQ(*Encode(Inner{"a", 1}, "  "), "{\n  \"name\": \"a\",\n  \"n\": 1\n}");
  EXPECT_EQ(*Encode(Pair{"p", 2}), R"({"a":"p","b":2})");

  // A raw member that is not JSON and a number JSON cannot hold fail the encoding.
  Sample bad;
  bad.payload = "{";
  EXPECT_FALSE(Encode(bad));
  // The broken payload is cleared first, so that only the infinite ratio can fail the next
  // encoding.
  bad.payload.clear();
  bad.ratio = std::numeric_limits<double>::infinity();
  auto inf = Encode(bad);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Text(), "json: unsupported value: +Inf");
}

TEST(JsonMapping, DecodesTheWrittenTextBackToTheSameBytes) {
  auto back = Decode<Sample>(kFullJSON);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->payload, R"({"k":[1,"\u003c"]})");
  EXPECT_EQ(back->doc, Value::parse(R"({"b":1,"a":9007199254740993})"));
  EXPECT_TRUE(back->doc->at("a").is_number_unsigned());  // kept as parsed, not made a double
  EXPECT_EQ(back->extra, (Inner{"e", 1}));
  EXPECT_EQ(back->color, Color::kBlue);
  // Bytes are compared, not structs: payload comes back compacted and peer_only comes back empty,
  // so back differs from Full().
  EXPECT_EQ(*Encode(*back), kFullJSON);
  EXPECT_TRUE(Decode<Pair>(R"({"A":"p","b":2})").has_value());
}

TEST(JsonMapping, DecodingIsLenient) {
  Sample s;
  s.note = "kept";
  s.count = 7;
  s.at = *ParseRFC3339("2020-01-01T00:00:00Z");
  const Value v = Value::parse(
      R"({"ID":"folded","id":"exact","NOTE":null,"unknown":[1],"Peer_Only":"p","derived":"ignored",)"
      R"("payload":null,"at":"0001-01-01T00:00:00Z","items":[null,{"NAME":"x"}]})");
  ASSERT_TRUE(DecodeJSON(v, s));
  EXPECT_EQ(s.id, "exact");      // the exact key wins over one that differs in case
  EXPECT_EQ(s.note, "kept");     // null leaves the field
  EXPECT_EQ(s.count, 7);         // absent leaves the field
  EXPECT_EQ(s.peer_only, "p");   // read, though never written
  EXPECT_EQ(s.derived, "");      // written, never read
  EXPECT_EQ(s.payload, "null");  // a raw member keeps null as its text
  EXPECT_TRUE(s.at.has_value());  // the zero time is no time: the field stays
  // The null item still takes a place in the list, so two items come out.
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1].name, "x");

  Sample from_null;
  EXPECT_TRUE(DecodeJSON(Value(), from_null));
  EXPECT_EQ(from_null.id, "");
}

TEST(JsonMapping, DecodeErrorsNameTheMember) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into value of type sample"},
      {R"({"count":"3"})", "field \"count\": json: cannot unmarshal string into value of type int64"},
      {R"({"items":[{"n":1.5}]})",
       "field \"items\": field \"n\": json: cannot unmarshal number 1.5 into value of type int64"},
      {R"({"extra":7})", "field \"extra\": json: cannot unmarshal number into value of type inner"},
      {R"({"meta":[]})", "field \"meta\": json: cannot unmarshal array into value of type map"},
      {R"({"color":"green"})", "field \"color\": unknown colour green"},
      {R"({"color":1})", "field \"color\": json: cannot unmarshal number into value of type string"},
      {R"({"at":"yesterday"})", "field \"at\": "},
      // The first failing member in mapping order is the one reported.
      {R"({"tags":"t","id":1})", "field \"id\": json: cannot unmarshal number into value of type string"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto r = DecodeJSON(Value::parse(c.json), s);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid)) << c.json;
    // Only the start is compared, which leaves open the time parser's own wording after the member
    // name.
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.json << ": " << r.error().Text();
  }
  auto parse = Decode<Sample>("{");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Text(), "unexpected end of JSON input");
}

TEST(JsonMapping, EveryMemberIsWrittenAndRead) {
  const std::vector<MemberInfo> members = Members<Sample>();
  // The read-only and write-only members are listed too, so indices 15 and 16 are the last two of
  // the 17.
  ASSERT_EQ(members.size(), 17u);
  EXPECT_EQ(members.front().name, "id");
  EXPECT_EQ(members[15].name, "peer_only");
  EXPECT_FALSE(members[15].written);
  EXPECT_TRUE(members[15].read);
  EXPECT_TRUE(members[16].written);
  EXPECT_FALSE(members[16].read);
  EXPECT_TRUE(CheckRoundTrip(Full()));

  // The check finds a member the sample leaves empty, and one a form loses on the way back.
  Sample thin = Full();
  // note has omit_empty, so clearing it drops the member from the written text and the check has
  // nothing to test.
  thin.note.clear();
  auto missing = CheckRoundTrip(thin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "member \"note\" is not written; give it a value in the sample");
}

std::string Shout(const std::string& s) { return s + "!"; }
Result<void> Whisper(std::string_view s, std::string& out) {
  out = std::string(s.substr(0, 1));  // drops the rest: a form that loses data
  return {};
}
struct Lossy {
  std::string word;
};
template <class IO>
void mapping(IO& io, Lossy& l) {
  io.member("word", l.word, text<&Shout, &Whisper>);
}

TEST(JsonMapping, RoundTripCheckFindsALossyForm) {
  // "hello" is written as "hello!" and read back as "h", which would be written as "h!".
  auto r = CheckRoundTrip(Lossy{"hello"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "member \"word\" does not survive decoding");
}

}  // namespace
}  // namespace talmo::base::json
