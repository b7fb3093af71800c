/*
 * Checks how errors gain context, classify errno values and pass through early returns.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace talmo::base {
namespace {

TEST(ErrorTest, WrapChainsTextAndKeepsKinds) {
  Error inner = Error("file missing", ErrorKind::kNotFound).WithCode("nf");
  // The inner wrap has empty text and so adds neither a prefix nor a stray ": ".
  Error outer = Wrap("open event database", Wrap("", inner));
  EXPECT_EQ(outer.Text(), "open event database: file missing");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  ASSERT_NE(outer.FindCode("nf"), nullptr);
  EXPECT_FALSE(outer.Is(ErrorKind::kPermission));
}

TEST(ErrorTest, ErrnoErrorClassifies) {
  EXPECT_TRUE(ErrnoError("read x", ENOENT).Is(ErrorKind::kNotFound));
  EXPECT_TRUE(ErrnoError("read x", EACCES).Is(ErrorKind::kPermission));
  EXPECT_EQ(ErrnoError("", ENOENT).Text(), "no such file or directory");
  // Go's spelling: lower-case start, acronyms kept, a bare number for what the system lacks.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(ErrnoError("open x", 4095).Text(), "open x: errno 4095");
}

Result<int> Half(int v) {
  if (v % 2) return Fail("odd", ErrorKind::kInvalid);
  return v / 2;
}
// Either call to Half can fail: 5 is odd at once, while 6 gives 3 and fails in the second call.
Result<int> Quarter(int v) {
  auto h = Half(v);
  // Leaves Quarter with h's error, so *h below is read only when a value is there.
  TALMO_TRY(h);
  return Half(*h);
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
  EXPECT_EQ(Quarter(5).error().kind(), ErrorKind::kInvalid);
}

}  // namespace
}  // namespace talmo::base
