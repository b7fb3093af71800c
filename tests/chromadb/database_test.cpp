/*
 * Checks an in-memory database of named collections, whose records carry a document, an embedding
 * and metadata, together with its JSON form. The main tool is the serialised text: its order and
 * number forms are fixed, so comparing two strings compares two databases. Records go in through
 * Add, which computes missing embeddings and refuses a bad request whole, or through Load, which
 * checks a file more strictly. Save writes the same text to disk.
 */
#include "chromadb/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "base/fs.h"

namespace talmo::chromadb {
namespace {

namespace stdfs = std::filesystem;

// A failed encoding is reported and gives an empty string, so callers can compare the result
// directly.
std::string Marshal(const Database& db) {
  auto bytes = db.MarshalBinary();
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes.value_or("");
}

TEST(DatabaseTest, GoldenForm) {
  auto db = New();
  EXPECT_EQ(Marshal(*db), R"({"schema_version":"talmo.chromadb.v1","collections":[]})");

  // Collections are made as events, empty and records are added as b, a; both come out sorted, by
  // name and by id. A dimension of 0 takes the embedder's, which is 384 by default.
  auto events = db->CreateCollection("events", 4);
  ASSERT_TRUE(events);
  ASSERT_TRUE(db->CreateCollection("empty", 0));
  // Negative zero keeps its sign. The nearest float to 123456789 is 123456792, and eight digits
  // are enough to identify it, hence 123456790 in the output.
  Record b{"b", "<tag>&", {0.5f, -0.0f, 1e-7f, 123456789.0f}, {}};
  b.Metadata["z"] = 1;
  // Keys are sorted inside nested metadata too, so y and x swap places. Record a has no metadata,
  // and the member is left out.
  b.Metadata["a"] = base::json::Value::parse(R"({"y":[true,null],"x":1.5})");
  Record a{"a", "", {1e21f, -2.5e-7f, 0.57735026f, 100.0f}, {}};
  ASSERT_TRUE(events->Add({b, a}));
  EXPECT_EQ(Marshal(*db),
            R"({"schema_version":"talmo.chromadb.v1","collections":[)"
            R"({"name":"empty","dimension":384,"records":[]},)"
            R"({"name":"events","dimension":4,"records":[)"
            R"({"id":"a","document":"","embedding":[1e+21,-2.5e-7,0.57735026,100]},)"
            R"({"id":"b","document":"\u003ctag\u003e\u0026","embedding":[0.5,-0,1e-7,123456790],)"
            R"("metadata":{"a":{"x":1.5,"y":[true,null]},"z":1}}]}]})");
}

TEST(DatabaseTest, FormatFloat32) {
  // Each text has the fewest digits that read back as the same float. Exponents begin at 1e21 and
  // below 1e-6. The value 16777217 is 2^24 + 1, which a float rounds to 16777216, and 1.5e-45
  // rounds to the smallest positive float.
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},          {1.0f / 3, "0.33333334"}, {1e-6f, "0.000001"},     {9.99e-7f, "9.99e-7"},
      {1e20f, "100000000000000000000"},                 {1e21f, "1e+21"},        {-3e38f, "-3e+38"},
      {16777217.0f, "16777216"},                        {1.5e-45f, "1e-45"},     {-1.25f, "-1.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.v), c.text) << c.text;
}

TEST(DatabaseTest, AddEmbedsAndChecks) {
  auto db = New(std::make_shared<HashEmbedder>(8));
  auto c = db->CreateCollection(" events ", 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), " events ");
  // A record without an embedding gets one from the embedder, whose 8 values also set the
  // collection's dimension. The name keeps its outer spaces.
  ASSERT_TRUE(c->Add({{"doc", "abc", {}, {}}}));
  EXPECT_NE(Marshal(*db).find(R"({"name":" events ","dimension":8,"records":[{"id":"doc","document":"abc")"),
            std::string::npos);

  // The NaN sits last in a vector of the right length, so the record passes the dimension check
  // and only the look at each value can refuse it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<Record> records;
    std::string err;
  } cases[] = {
      {{{"  ", "x", {}, {}}}, "chromadb: document id is required"},
      {{{"v", "", {1, 2}, {}}}, "chromadb: document \"v\" dimension 2 does not match collection dimension 8"},
      {{{"v", "", {0, 0, 0, 0, 0, 0, 0, nan}, {}}}, "chromadb: document \"v\" contains a non-finite embedding"},
      {{{"doc", "again", {}, {}}}, "chromadb: document \"doc\" already exists"},
      // The first record alone would pass; neither is stored.
      {{{"new", "one", {}, {}}, {"new", "two", {}, {}}}, "chromadb: duplicate id \"new\" in request"},
      {{{"fine", "x", {}, {}}, {"", "x", {}, {}}}, "chromadb: document id is required"},
  };
  // Several requests start with a valid record, so unchanged text shows that Add checks the whole
  // request before it stores a part of it.
  const std::string before = Marshal(*db);
  for (const auto& k : cases) {
    auto r = c->Add(k.records);
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().Text(), k.err);
  }
  EXPECT_EQ(Marshal(*db), before);
  EXPECT_EQ(*c->Count(), 1u);

  // The stored record is a copy.
  Record mine{"mine", "", std::vector<float>(8, 0.25f), {}};
  mine.Metadata["k"] = "v";
  ASSERT_TRUE(c->Add({mine}));
  mine.Embedding[0] = 9;
  mine.Metadata["k"] = "changed";
  EXPECT_EQ(Marshal(*db).find("changed"), std::string::npos);
  EXPECT_NE(Marshal(*db).find(R"("embedding":[0.25,0.25)"), std::string::npos);
}

TEST(DatabaseTest, CollectionNames) {
  auto db = New();
  // Messages quote the trimmed name, with a backslash doubled and a NUL byte shown as \x00. The
  // last name needs its explicit length, as a plain literal would end at the NUL.
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {"   ", "chromadb: collection name is required"},
      {"a/b", "chromadb: invalid collection name \"a/b\""},
      {" a\\b ", "chromadb: invalid collection name \"a\\\\b\""},
      {std::string("a\0b", 3), "chromadb: invalid collection name \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    auto r = db->CreateCollection(c.name, 3);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  ASSERT_TRUE(db->CreateCollection("x", 3));
  // The name alone decides: a different dimension does not make it another collection.
  EXPECT_EQ(db->CreateCollection("x", 5).error().Text(), "chromadb: collection \"x\" already exists");
  EXPECT_TRUE(db->CreateCollection(" x", 5));  // stored as given, so a different name
}

TEST(DatabaseTest, LoadRoundTrip) {
  const std::string file =
      R"({"schema_version":"talmo.chromadb.v1","collections":[)"
      R"({"name":"a","dimension":2,"records":[{"id":"1","document":"x","embedding":[0.1,-1e-7],"metadata":{"k":[1,{"a":3,"b":2}]}}]},)"
      R"({"name":"b c","dimension":1,"records":[]}]})";
  auto db = Load(file);
  ASSERT_TRUE(db) << db.error().Text();
  // The text is already in canonical form, so loading and encoding it must give back the same
  // bytes.
  EXPECT_EQ(Marshal(**db), file);
  // Another writer's spacing, key case, key order and number forms load to the same database.
  auto loose = Load(R"( { "Collections" : [ {"records":[{"metadata":{"k":[1.0,{"a":3,"b":2e0}]},)"
                    R"("embedding":[1.0E-1,-0.0000001],"document":"x","id":"1"}],"dimension":2,"name":"a"},)"
                    R"({"name":"b c","dimension":1}], "schema_version":"talmo.chromadb.v1"} )");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(Marshal(**loose), file);
  // A collection name given twice: the later one wins.
  auto twice = Load(R"({"schema_version":"talmo.chromadb.v1","collections":[{"name":"a","dimension":1,"records":[]},)"
                    R"({"name":"a","dimension":3,"records":[]}]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(Marshal(**twice), R"({"schema_version":"talmo.chromadb.v1","collections":[{"name":"a","dimension":3,"records":[]}]})");
}

TEST(DatabaseTest, LoadFailures) {
  // Wraps collection text in a valid envelope, so that a case fails because of its collection and
  // not because of the schema.
  auto doc = [](std::string collections) {
    return R"({"schema_version":"talmo.chromadb.v1","collections":[)" + collections + "]}";
  };
  // Load fills in nothing: a dimension of 0 is refused where CreateCollection would take the
  // default, and a record without an embedding counts as dimension 0 instead of being embedded.
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"{", "chromadb: decode database: unexpected end of JSON input"},
      {R"({"schema_version":"talmo.chromadb.v2","collections":[]})", "chromadb: unsupported schema \"talmo.chromadb.v2\""},
      {"{}", "chromadb: unsupported schema \"\""},
      {doc(R"({"name":"a","dimension":0})"), "chromadb: collection \"a\" has invalid dimension"},
      {doc(R"({"name":" ","dimension":1})"), "chromadb: collection name is required"},
      {doc(R"({"name":"x/y","dimension":1})"), "chromadb: invalid collection name \"x/y\""},
      {doc(R"({"name":"a","dimension":2,"records":[{"id":"r","document":""}]})"),
       "chromadb: collection \"a\": chromadb: document \"r\" dimension 0 does not match collection dimension 2"},
      {doc(R"({"name":"a","dimension":1,"records":[{"id":" ","embedding":[1]}]})"),
       "chromadb: collection \"a\": chromadb: document id is required"},
      {doc(R"({"name":"a","dimension":1,"records":[{"id":"r","embedding":[1]},{"id":"r","embedding":[2]}]})"),
       "chromadb: collection \"a\" contains duplicate id \"r\""},
  };
  for (const auto& c : cases) {
    auto r = Load(c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Values of the wrong kind and numbers beyond the float range are decoding failures.
  for (std::string bad : {doc(R"({"name":"a","dimension":"2"})"), doc(R"({"name":"a","dimension":1,"records":[{"id":"r","embedding":[1e39]}]})"),
                          std::string(R"({"schema_version":"talmo.chromadb.v1","collections":{}})")}) {
    auto r = Load(bad);
    ASSERT_FALSE(r) << bad;
    // Only the prefix is compared: rfind with position 0 matches at the very start or not at all.
    EXPECT_EQ(r.error().Text().rfind("chromadb: decode database: ", 0), 0u) << r.error().Text();
  }
}

TEST(DatabaseTest, SaveAtomically) {
  base::fs::TempDir tmp;
  auto db = New(std::make_shared<HashEmbedder>(4));
  auto c = db->CreateCollection("events", 0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Add({{"e1", "hello world", {}, {}}}));
  // Neither "pod" nor ".talmo" exists yet, so Save has to create both directories.
  const stdfs::path path = tmp.path() / "pod" / ".talmo" / "chromadb.json";
  ASSERT_TRUE(db->Save(path));
  EXPECT_EQ(*base::fs::ReadFile(path), Marshal(*db));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read the
  // file or enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry means that no temporary file is left beside the finished one.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
  auto back = Load(*base::fs::ReadFile(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(Marshal(**back), Marshal(*db));
  // A path under a file cannot be written.
  EXPECT_FALSE(db->Save(path / "x.json"));
}

}  // namespace
}  // namespace talmo::chromadb
