// Optional libraries: a missing library or function is an error text, never a crash at start-up.
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talmo::base {
namespace {

TEST(SharedLibraryTest, BindsFunctionsAndNamesWhatIsMissing) {
  SharedLibrary libc("libc.so.6");
  decltype(&::strlen) len = nullptr;
  libc.Bind(len, "strlen");
  ASSERT_TRUE(libc.ok()) << libc.error();
  EXPECT_EQ(len("four"), 4u);

  int (*absent)() = nullptr;
  libc.Bind(absent, "talmo_no_such_function");
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(libc.error(), "libc.so.6 lacks talmo_no_such_function");

  SharedLibrary none("libtalmo-missing.so.0");
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.error().find("libtalmo-missing.so.0"), std::string::npos) << none.error();
  none.Bind(len, "strlen");
  EXPECT_EQ(len, nullptr);
}

}  // namespace
}  // namespace talmo::base
