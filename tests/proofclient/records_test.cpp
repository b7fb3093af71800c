/*
 * Checks the JSON form of the upload records in both directions: what is written reads back equal,
 * lists follow fixed rules when empty or null, and a badly typed value gives an error naming the
 * place.
 */
#include "proofclient/records.h"

#include <gtest/gtest.h>

namespace talmo::proofclient {
namespace {

// Each record, every member given a value: each is written and read back unchanged.
TEST(RecordsTest, EveryMemberOfEachRecordRoundTrips) {
  auto check = [](const auto& sample, const char* what) {
    auto r = base::json::CheckRoundTrip(sample);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
  };
  const UploadTarget target{"sha256:a", "PUT", "/cas/a"};
  check(target, "UploadTarget");
  check(BatchRequest{"proj-1", {{"sha256:a", 3}}}, "BatchRequest");
  check(BatchResponse{{target}, {{"sha256:b", "", "https://cas.example/b"}}}, "BatchResponse");
}

TEST(RecordsTest, ListFormsAndDecodeErrors) {
  base::json::Writer w;
  // The two lists differ when empty: "missing" is written as [], "uploads" is left out.
  to_json(w, BatchResponse{});
  EXPECT_EQ(w.str(), R"({"missing":[]})");

  BatchResponse r;
  // Member names match in any letter case, null gives an empty list, and the unknown "size" is
  // ignored.
  auto v = base::json::Parse(R"({"MISSING":null,"uploads":[{"CID":"c","path":"/p","size":1}]})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(DecodeJSON(*v, r));
  EXPECT_TRUE(r.Missing.empty());
  EXPECT_EQ(r.Uploads, (std::vector<UploadTarget>{{"c", "", "/p"}}));

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type BatchResponse"},
      {R"({"missing":{}})", "field \"missing\": json: cannot unmarshal object into value of type list"},
      {R"({"uploads":["x"]})", "field \"uploads\": json: cannot unmarshal string into value of type UploadTarget"},
      {R"({"missing":[{"method":1}]})",
       "field \"missing\": field \"method\": json: cannot unmarshal number into value of type string"},
  };
  // Field names are added from the outside in, so a wrong method inside a missing entry reads:
  // missing, then method, then the type error.
  for (const Case& c : cases) {
    BatchResponse out;
    auto got = DecodeJSON(base::json::Parse(c.json).value(), out);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace talmo::proofclient
