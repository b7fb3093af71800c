/*
 * Checks how events are read from and written to JSON. Decoding accepts member names in another
 * case and null values, but turns a value of the wrong type into a kInvalid error. Encoding writes
 * members in a fixed order, compact or indented. Round trips start from a struct as well as from
 * text.
 */
#include "uievents/event.h"

#include <gtest/gtest.h>

namespace talmo::uievents {
namespace {

TEST(EventDecode, LenientMembersAndFileEntries) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold: passing through one would give
  // ...992.
  auto ev = DecodeEvent(
      R"({"ID":"e1","kind":null,"Workspace":3,"metadata":{"n":9007199254740993},)"
      R"("files":[{"NAME":"a.txt","path":"/p/a.txt","size":12},null]})");
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->id, "e1");
  EXPECT_EQ(ev->kind, "");
  EXPECT_EQ(ev->workspace, 3);
  // Metadata stays as parsed, so a rewrite keeps large integers exact.
  EXPECT_NE(EncodeEvent(*ev).find(R"("metadata":{"n":9007199254740993})"), std::string::npos);
  ASSERT_EQ(ev->files.size(), 2u);
  EXPECT_EQ(ev->files[0].name, "a.txt");
  EXPECT_EQ(ev->files[0].size, 12);
  EXPECT_EQ(ev->files[1].name, "");  // a null entry is an empty one

  const char* wrong_kinds[] = {
      "[]",
      R"({"id":1})",
      R"({"slot":1.5})",
      R"({"metadata":[]})",
      R"({"files":{}})",
      R"({"files":["x"]})",
      R"({"files":[{"size":"12"}]})",
  };
  // Each text breaks one type: 1.5 is no whole slot, and a quoted "12" is no number.
  for (const char* json : wrong_kinds) {
    auto bad = DecodeEvent(json);
    ASSERT_FALSE(bad) << json;
    EXPECT_TRUE(bad.error().Is(base::ErrorKind::kInvalid)) << json << ": " << bad.error().Text();
  }
}

TEST(EventFormat, EveryMemberRoundTrips) {
  // The members get values other than their defaults, so one lost on the way shows up.
  Event ev{.schema_version = "talmo.ui-event.v1", .id = "e1", .kind = "k", .title = "t", .detail = "d",
           .occurred_at = "2026-01-02T03:04:05Z", .workspace = 2, .slot = -1,
           .metadata = base::json::Value::parse(R"({"n":9007199254740993})"),
           .files = {File{"a", "/a", 3}}, .status = "committed", .committed_at = "2026-01-02T03:04:06Z"};
  auto event = base::json::CheckRoundTrip(ev);
  EXPECT_TRUE(event) << event.error().Text();
  auto file = base::json::CheckRoundTrip(File{"a", "/a", 3});
  EXPECT_TRUE(file) << file.error().Text();

  // Golden bytes, compact and indented, decode and encode back unchanged.
  const std::string compact =
      R"({"schema_version":"talmo.ui-event.v1","id":"e1","kind":"k","title":"\u003cT\u003e",)"
      R"("occurred_at":"2026-01-02T03:04:05.5Z","slot":3,"metadata":{"a":{"c":1,"b":2},"z":null},)"
      R"("files":[],"status":"staged"})";
  auto back = DecodeEvent(compact);
  ASSERT_TRUE(back) << back.error().Text();
  // Metadata keys come out sorted, so c, b becomes b, c. The empty files array is kept, while the
  // absent detail and workspace stay absent.
  EXPECT_EQ(EncodeEvent(*back), R"({"schema_version":"talmo.ui-event.v1","id":"e1","kind":"k",)"
                                R"("title":"\u003cT\u003e","occurred_at":"2026-01-02T03:04:05.5Z","slot":3,)"
                                R"("metadata":{"a":{"b":2,"c":1},"z":null},"files":[],"status":"staged"})");
  // The empty kind, title and occurred_at are still written, as is a size of 0.
  const std::string indented =
      "{\n  \"schema_version\": \"\",\n  \"id\": \"e\",\n  \"kind\": \"\",\n  \"title\": \"\",\n"
      "  \"occurred_at\": \"\",\n  \"files\": [\n    {\n      \"name\": \"f\",\n      \"path\": \"/f\",\n"
      "      \"size\": 0\n    }\n  ]\n}";
  auto from_indented = DecodeEvent(indented);
  ASSERT_TRUE(from_indented) << from_indented.error().Text();
  EXPECT_EQ(EncodeEventIndented(*from_indented), indented);
}

}  // namespace
}  // namespace talmo::uievents
