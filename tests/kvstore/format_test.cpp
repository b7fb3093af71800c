/*
 * Pins the exact bytes of set, flushdb and del records, and checks SetRecordSize against the
 * encoded length.
 */
#include "kvstore/format.h"

#include <gtest/gtest.h>

namespace talmo::kvstore {
namespace {

TEST(FormatTest, GoldenRecords) {
  std::string out;
  AppendSet(out, "k", "v");
  EXPECT_EQ(out, "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n");
  // 4 for the count, 4 + 5 for set, 4 + 3 each for k and v.
  EXPECT_EQ(out.size(), 27u);
  EXPECT_EQ(SetRecordSize("k", "v"), 27);

  out.clear();
  AppendFlushDB(out);
  EXPECT_EQ(out, "*1\r\n$7\r\nflushdb\r\n");
  EXPECT_EQ(out.size(), 17u);

  out.clear();
  AppendDel(out, "key");
  EXPECT_EQ(out, "*2\r\n$3\r\ndel\r\n$3\r\nkey\r\n");

  out.clear();
  // The last argument adds two fields, raising the count from 3 to 5; ten bytes take a two-digit
  // length.
  AppendSet(out, "k", std::string(10, 'x'), 1700000000);
  EXPECT_EQ(out,
            "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$10\r\nxxxxxxxxxx\r\n$2\r\nae\r\n$10\r\n1700000000\r\n");
  EXPECT_EQ(SetRecordSize("k", std::string(10, 'x'), 1700000000), static_cast<int64_t>(out.size()));
}

}  // namespace
}  // namespace talmo::kvstore
