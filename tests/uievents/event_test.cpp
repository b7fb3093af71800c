#include "uievents/event.h"

#include <gtest/gtest.h>

namespace talmo::uievents {
namespace {

TEST(EventDecode, LenientMembersAndFileEntries) {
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
  for (const char* json : wrong_kinds) {
    auto bad = DecodeEvent(json);
    ASSERT_FALSE(bad) << json;
    EXPECT_TRUE(bad.error().Is(base::ErrorKind::kInvalid)) << json << ": " << bad.error().Text();
  }
}

}  // namespace
}  // namespace talmo::uievents
