// The pod's reader of the evidence database against the program's own store, and its JSON reader.
#include "vuz/chromadb/store.h"

#include <gtest/gtest.h>

#include <cmath>

#include "chromadb/database.h"
#include "internal/jsonlite/json.h"

namespace talmo::rerori::chromadb {
namespace {

namespace host = talmo::chromadb;

// Wraps a comma-separated list of collection objects in a v1 database. The argument is spliced in
// unchanged, so a case can carry a bad field and still get past the schema check to the
// collections.
std::string Doc(const std::string& collections) {
  return R"({"schema_version":"talmo.chromadb.v1","collections":[)" + collections + "]}";
}

TEST(JsonLiteTest, Parse) {
  auto v = jsonlite::Parse(R"( {"a":[1,-2.5e3,true,null],"s":"x\u00e9\ud83d\ude00\n\/","a":{"k":false}} )");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 2u);  // the repeated key keeps its place, later value
  EXPECT_EQ(v->members[0].second.kind, jsonlite::Value::Kind::kObject);
  // Find ignores the case of the key: "S" reaches the member written as "s".
  EXPECT_EQ(v->Find("S")->text, "x\xc3\xa9\xf0\x9f\x98\x80\n/");
  // A high surrogate without its low half, and a byte that cannot occur in UTF-8, are not errors.
  // Each becomes U+FFFD (ef bf bd), and the text between them is kept.
  auto lone = jsonlite::Parse("\"\\ud800x \xff\"");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->text, "\xef\xbf\xbdx \xef\xbf\xbd");
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
  };
  // The whole message is compared. In "01" the number ends after the 0, so the 1 counts as text
  // after the value, while "tru" is cut off and reports the end of input.
  for (const auto& c : cases) {
    auto r = jsonlite::Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text;
  }
}

TEST(PodStoreTest, ReadsWhatTheProgramWrites) {
  auto db = host::New();
  auto events = db->CreateCollection("events", 0);
  ASSERT_TRUE(events);
  // The records carry no vectors and the collection asks for dimension 0. The checks after loading
  // show what the host fills in: 384 dimensions and the hash embedder's vector for each text,
  // compared here for e1.
  ASSERT_TRUE(events->Add({{"e2", "build failed in parser", {}, {}},
                           {"e1", "tests passed", {}, {}},
                           {"e3", "parser build fixed", {}, {}},
                           {"e0", "", {}, {}}}));
  auto res = db->CreateCollection("resolutions", 0);
  ASSERT_TRUE(res);
  host::Record r1{"r1", "fixed the parser", {}, {}};
  // One resolution points at e2 and the other at e9, so the metadata filter below has one record
  // to keep and one to drop.
  r1.Metadata["error_event_id"] = "e2";
  host::Record r2{"r2", "fixed the parser again", {}, {}};
  r2.Metadata["error_event_id"] = "e9";
  ASSERT_TRUE(res->Add({r1, r2}));

  auto store = Store::Load(*db->MarshalBinary());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->Collections().size(), 2u);
  // Four events and two resolutions; the event with the empty document counts too.
  EXPECT_EQ(store->DocumentCount(), 6u);
  const Collection* c = *store->Find("events");
  EXPECT_EQ(c->dimension, 384);
  // The vectors are read back bit for bit.
  EXPECT_EQ(c->records.at("e1").embedding, host::HashEmbedder().Embed("tests passed"));

  auto m = store->Query("events", "parser build failed", 10);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 4u);
  // Four features shared of five and seven, then three of five and five.
  EXPECT_EQ((*m)[0].record->id, "e2");
  // The query and e2 have 5 and 7 features with 4 in common, so the cosine is 4 / sqrt(5 * 7),
  // about 0.676, and the distance about 0.324. For e3 it is 1 - 3/5 = 0.4, which puts it second.
  EXPECT_NEAR((*m)[0].distance, 1 - 4 / std::sqrt(35.0), 1e-6);
  EXPECT_EQ((*m)[1].record->id, "e3");
  EXPECT_NEAR((*m)[1].distance, 1 - 3 / 5.0, 1e-6);
  // The empty document has a zero vector: distance 1, like an unrelated one; ties go by id.
  EXPECT_EQ((*m)[2].record->id, "e0");
  EXPECT_EQ((*m)[3].record->id, "e1");
  EXPECT_DOUBLE_EQ((*m)[2].distance, 1.0);
  // The capital letter and the exclamation mark do not count, so the distance to "tests passed" is
  // zero within rounding. The limit of 1 cuts off the other three events.
  auto exact = store->Query("events", "Tests passed!", 1);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].record->id, "e1");
  EXPECT_NEAR((*exact)[0].distance, 0, 1e-6);

  // The query text occurs in neither document, so it is the predicate that leaves r1 alone in the
  // result. Find gives null for a missing key, hence the check before the text is read.
  auto only = store->Query("resolutions", "e2", 10, [](const Record& r) {
    const jsonlite::Value* v = r.metadata.Find("error_event_id");
    return v != nullptr && v->text == "e2";
  });
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].record->id, "r1");
  EXPECT_EQ(store->Query("missing", "x", 10).error(), "chromadb: collection not found: missing");
}

TEST(PodStoreTest, RefusesWhatTheProgramRefuses) {
  // Both readers give the same message for every database the program would not load.
  const std::string cases[] = {
      R"({"schema_version":"talmo.chromadb.v2","collections":[]})",
      "null",
      Doc(R"({"name":"a","dimension":0})"),
      Doc(R"({"name":" \t","dimension":1})"),
      Doc(R"({"name":"a\\b","dimension":1})"),
      Doc(R"({"name":"a\u0000","dimension":1})"),
      Doc(R"({"name":"\u00e9\u0007","dimension":-1})"),
      Doc(R"({"name":"a","dimension":2,"records":[{"id":"r","document":"x"}]})"),
      Doc(R"({"name":"a","dimension":1,"records":[{"id":"\u00a0","embedding":[1]}]})"),
      Doc(R"({"name":"a","dimension":1,"records":[{"id":"r","embedding":[1]},{"id":"r","embedding":[1]}]})"),
  };
  for (const auto& data : cases) {
    auto mine = Store::Load(data);
    auto theirs = host::Load(data);
    ASSERT_FALSE(mine) << data;
    ASSERT_FALSE(theirs) << data;
    // The pod reports a plain string and the host an error object, so the texts are what can be
    // compared.
    EXPECT_EQ(mine.error(), theirs.error().Text()) << data;
  }
  // Decoding failures carry the same prefix.
  for (std::string data : {std::string("{"), Doc(R"({"name":"a","dimension":"1"})"), Doc(R"({"name":"a","dimension":1.5})"),
                           Doc(R"({"name":"a","dimension":1,"records":[{"id":"r","embedding":[1e39]}]})")}) {
    auto mine = Store::Load(data);
    ASSERT_FALSE(mine) << data;
    // Only the start is fixed; the reason after it may differ. In the last case 1e39 is valid JSON
    // but beyond the largest float, about 3.4e38, and must be refused instead of becoming
    // infinity.
    EXPECT_EQ(mine.error().rfind("chromadb: decode database: ", 0), 0u) << mine.error();
    EXPECT_FALSE(host::Load(data)) << data;
  }
  // Another writer's spacing and key case load; a name given twice keeps the later collection.
  auto ok = Store::Load(R"( {"Schema_Version":"talmo.chromadb.v1","collections":[{"name":"a","dimension":1},)"
                        R"({"NAME":"a","Dimension":2,"records":[{"id":"x","embedding":[0.5,1e-7]}]}]} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok->Find("a"))->dimension, 2);
  // Compared without a tolerance: the decimal text has to give exactly the float that the compiler
  // makes of 1e-7f.
  EXPECT_EQ((*ok->Find("a"))->records.at("x").embedding, (std::vector<float>{0.5f, 1e-7f}));
}

}  // namespace
}  // namespace talmo::rerori::chromadb
