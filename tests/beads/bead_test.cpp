/*
 * Feeds JSON text to the bead decoder and encoder and compares the outcome with exact ids, fields
 * and error text. The shape tests go through parseBeads, which takes a tool's whole output, while
 * the later ones also hand single values to DecodeBead and to_json. No process is started and the
 * tests share no state, so their order does not matter.
 */
#include "beads/bead.h"

#include <gtest/gtest.h>

namespace talmo::beads {
namespace {

// Keeps the order of the beads, so comparing the result also checks that parsing does not reorder.
std::vector<std::string> Ids(const std::vector<Bead>& beads) {
  std::vector<std::string> ids;
  for (const Bead& b : beads) ids.push_back(b.ID);
  return ids;
}

TEST(ParseBeads, AcceptedShapes) {
  struct Case {
    const char* output;
    std::vector<std::string> ids;
  } cases[] = {
      {R"([{"id":"a","title":"A"},{"id":"b"}])", {"a", "b"}},
      {"[]", {}},
      {"  [ ]\n", {}},
      {R"({"issues":[{"id":"i1"}]})", {"i1"}},
      {R"({"beads":[],"issues":[{"id":"i1"}]})", {}},  // a present array wins even when empty
      {R"({"data":[{"id":"d1"}],"issue":{"id":"x"}})", {"d1"}},
      {R"({"issues":[{"id":"i1"}],"beads":[{"id":"b1"}]})", {"b1"}},
      {R"({"issue":{"id":"one"}})", {"one"}},
      {R"({"id":"solo","status":"open"})", {"solo"}},
      {R"({"ID":"upper"})", {"upper"}},  // keys match ignoring case, as the tool's peers do
      {R"({"beads":null,"issue":{"id":"n"}})", {"n"}},
  };
  for (const Case& c : cases) {
    auto got = parseBeads(c.output);
    ASSERT_TRUE(got) << c.output << ": " << got.error().Text();
    EXPECT_EQ(Ids(*got), c.ids) << c.output;
  }
}

TEST(ParseBeads, RejectedShapes) {
  // An object standing alone needs a non-empty id to count as a bead. Malformed JSON and
  // well-formed JSON of the wrong shape give the same message.
  for (const char* output : {"", "   ", "not json", R"({"id":""})", R"({"other":[]})", "42",
                             R"([{"id":1}])", R"("text")"}) {
    auto got = parseBeads(output);
    ASSERT_FALSE(got) << output;
    EXPECT_EQ(got.error().Text(), "bd returned neither a bead array nor bead object") << output;
  }
}

TEST(ParseBeads, DecodesAllFields) {
  // The unknown member "extra" is ignored, and type and issue_type stay in separate fields even
  // when they disagree.
  auto got = parseBeads(
      R"([{"id":"t-1","title":"Fix","description":"d","type":"task","issue_type":"bug","status":"closed","extra":3}])");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), (Bead{"t-1", "Fix", "d", "task", "bug", "closed"}));
}

TEST(Bead, TypeNamePrefersType) {
  EXPECT_EQ((Bead{.Type = "task", .IssueType = "bug"}).TypeName(), "task");
  EXPECT_EQ((Bead{.IssueType = "feature"}).TypeName(), "feature");
  EXPECT_EQ(Bead{}.TypeName(), "");
}

TEST(Bead, JsonLeavesOutEmptyMembers) {
  base::json::Writer w;
  // An empty title is still written, whereas the empty description, type, issue_type and status
  // are dropped.
  to_json(w, Bead{.ID = "a", .Title = ""});
  EXPECT_EQ(w.str(), R"({"id":"a","title":""})");
  base::json::Writer full;
  to_json(full, Bead{"a", "T<", "d", "task", "bug", "open"});
  EXPECT_EQ(full.str(),
            R"({"id":"a","title":"T\u003c","description":"d","type":"task","issue_type":"bug","status":"open"})");
}

TEST(Bead, EveryMemberRoundTripsAndDecodingIsTyped) {
  auto r = base::json::CheckRoundTrip(Bead{"a", "T", "d", "task", "bug", "open"});
  EXPECT_TRUE(r) << r.error().Text();
  // Null decodes like an absent value, both for the whole bead and for one member.
  EXPECT_EQ(DecodeBead(base::json::Value()).value(), Bead{});
  EXPECT_EQ(DecodeBead(base::json::Value::parse(R"({"ID":"x","status":null})")).value(), Bead{.ID = "x"});
  EXPECT_EQ(DecodeBead(base::json::Value::parse(R"({"title":1})")).error().Text(),
            "field \"title\": json: cannot unmarshal number into value of type string");
  EXPECT_EQ(DecodeBead(base::json::Value::parse("[]")).error().Text(),
            "json: cannot unmarshal array into value of type bead");
  // A wrapper with a member of the wrong kind is no wrapper; the object may still be one item.
  auto item = parseBeads(R"({"id":"solo","issues":5})");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(Ids(*item), std::vector<std::string>{"solo"});
  // Here the wrapper is an object, but its id has the wrong kind. That fails the whole parse, even
  // though "beads" holds a usable array.
  EXPECT_FALSE(parseBeads(R"({"issue":{"id":1},"beads":[{"id":"b"}]})"));
}

}  // namespace
}  // namespace talmo::beads
