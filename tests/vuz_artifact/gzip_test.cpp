/*
 * Checks the gzip writer and reader against fixed bytes and against each other. deterministicGZIP
 * has to give the same member for the same input, beginning with the ten bytes of kGzipHeader,
 * while gunzip also has to read optional header fields and members that follow one another. Bad
 * input is mostly made by cutting or damaging a good member, and the exact error text is compared.
 * The last test gives gunzip a bound on its output.
 */
#include "vuz_artifact/gzip.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace talmo::vuz_artifact {
namespace {

// Dereferences the decoded result unchecked, so pass only valid hex literals.
std::string GzBytes(std::string_view hex) { return *base::encoding::HexDecode(hex); }


// The trailer is the CRC-32 and then the input length, both little-endian: 13000000 is 19, the
// length of the first text. For empty input, 0300 is a final block that holds nothing.
TEST(GzipTest, GoldenBytes) {
  // What `gzip -9n` writes, with the system byte 255 in place of its own.
  EXPECT_EQ(base::encoding::HexEncode(*deterministicGZIP("hello, hello, hello")),
            "1f8b08000000000002ff" "cb48cdc9c9d751c840a2009fa1ca09" "13000000");
  EXPECT_EQ(base::encoding::HexEncode(*deterministicGZIP("")), "1f8b08000000000002ff" "0300" "0000000000000000");
}

TEST(GzipTest, RoundTrip) {
  std::string big;
  // The product needs 64 bits: 299999 * 7919 is 2375692081, past the range of a 32-bit int.
  for (int i = 0; i < 300000; ++i) big += std::to_string(int64_t{i} * 7919 % 100003) + ",";
  auto packed = deterministicGZIP(big);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->substr(0, 10), kGzipHeader);
  EXPECT_LT(packed->size(), big.size() / 2);
  EXPECT_EQ(*deterministicGZIP(big), *packed);
  auto back = gunzip(*packed);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, big);
  EXPECT_EQ(*gunzip(*deterministicGZIP("")), "");
}

TEST(GzipTest, ReadsAnyStandardMember) {
  // Two members one after the other read as one stream.
  EXPECT_EQ(*gunzip(*deterministicGZIP("ab") + *deterministicGZIP("cd")), "abcd");
  // A header with an extra field, a name, a comment and a header CRC.
  const std::string body = deterministicGZIP("hello, hello, hello")->substr(10);
  // Flag byte 1e is 02 + 04 + 08 + 10: header CRC, extra field, name and comment. 0200 is the
  // little-endian length of "xy", and the text fields end at their zero byte.
  std::string header = GzBytes("1f8b081e0000000002ff") + GzBytes("0200") + "xy" + "name" + '\0' + "comment" + '\0';
  EXPECT_EQ(*gunzip(header + GzBytes("3372") + body), "hello, hello, hello");
}

TEST(GzipTest, Failures) {
  const std::string good = *deterministicGZIP("hello, hello, hello");
  std::string badCRC = good;
  // The last eight bytes are four of CRC and four of length, so size - 5 is the last CRC byte and
  // size - 1 the last length byte.
  badCRC[badCRC.size() - 5] ^= 1;
  std::string badLength = good;
  badLength[badLength.size() - 1] ^= 1;
  std::string badFlags = good;
  // Bit 0x20 of the flag byte is reserved by the format.
  badFlags[3] = '\x20';
  // No input at all gives "EOF", but input that stops inside a member gives "unexpected EOF". The
  // good member has 29 bytes: 10 of header, 11 of deflate data and 8 of trailer, so a cut at 14
  // leaves four bytes of data.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"magic alone", good.substr(0, 2), "unexpected EOF"},
      {"not gzip", "plain text, not compressed", "gzip: invalid header"},
      {"reserved flag", badFlags, "gzip: invalid header"},
      {"cut in the body", good.substr(0, 14), "unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"crc", badCRC, "gzip: invalid checksum"},
      {"length", badLength, "gzip: invalid checksum"},
      {"garbage behind a member", good + "x", "gzip: invalid header"},
      {"corrupt deflate", GzBytes("1f8b08000000000002ff") + "\xff\xff\xff\xff" + std::string(8, '\0'),
       "flate: corrupt input"},
      {"bad header crc", GzBytes("1f8b08020000000002ff") + "\x00\x00" + good.substr(10), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = gunzip(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(GzipTest, BoundsWhatItInflates) {
  // A few kilobytes that inflate to ten megabytes stop at the bound.
  const std::string bomb = *deterministicGZIP(std::string(10 << 20, '\0'));
  EXPECT_LT(bomb.size(), 20000u);
  auto r = gunzip(bomb, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gzip: decompressed data larger than 1048576 bytes");
  // The bound is inclusive: exactly 10 << 20 bytes of output still pass.
  EXPECT_TRUE(gunzip(bomb, 10 << 20));
}

}  // namespace
}  // namespace talmo::vuz_artifact
