/*
 * Checks how CleanPath() shortens a path and how AbsPath() puts the working directory before a
 * relative one.
 */
#include "uievents/abs_path.h"

#include <gtest/gtest.h>

namespace talmo::uievents {
namespace {

TEST(AbsPathTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},           {"a//b/./c/..", "a/b"},
      {"/../x/", "/x"},   {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/.", "/a/b"},
      {"//a///b//", "/a/b"},
  };
  // In a//b/./c/.. the empty and dot parts go, then .. removes c. At the root .. is dropped.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(AbsPathTest, RelativePathsJoinTheWorkingDirectory) {
  auto a = AbsPath("x/./y/");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("/"));
  EXPECT_TRUE(a->ends_with("/x/y"));
  EXPECT_EQ(*AbsPath("/p/q/../r"), "/p/r");
}

}  // namespace
}  // namespace talmo::uievents
