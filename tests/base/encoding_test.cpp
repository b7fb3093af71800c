/*
 * Checks the Base64 and hex codecs against fixed texts, in both directions. Base64 runs through
 * tables covering padded and raw forms, with a few direct checks for the URL alphabet. Failures
 * are compared by exact message, so a change to the wording or to the reported byte offset breaks
 * these tests.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace talmo::base::encoding {
namespace {

// RFC 4648 section 10 vectors, in every form.
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* std_;
    const char* raw;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},        {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_);
    EXPECT_EQ(Base64Encode(c.in, kRawStdBase64), c.raw);
    EXPECT_EQ(Base64Decode(c.std_).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw, kRawStdBase64).value(), c.in);
  }
  // The bits regroup into the sextets 62, 63, 63, 62, exactly the two values whose characters
  // differ between the alphabets. Three bytes need no padding, so the raw URL form can decode what
  // the padded one wrote.
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64Encode(bytes, kURLBase64), "-__-");
  EXPECT_EQ(Base64Decode("-__-", kRawURLBase64).value(), bytes);
}

TEST(Base64Test, StrictDecodeErrors) {
  struct Case {
    const char* in;
    Base64Form form;
    // The offset is that of the first character that cannot stand there, or the input's length
    // when it ends too early: "Zg=" has bytes 0 to 2 and fails at 3.
    const char* error;
  } cases[] = {
      {"Zg=", kStdBase64, "illegal base64 data at input byte 3"},     // short padding
      {"Zg", kStdBase64, "illegal base64 data at input byte 2"},      // padding missing
      {"Z===", kStdBase64, "illegal base64 data at input byte 1"},    // padding too early
      {"Zm8==", kStdBase64, "illegal base64 data at input byte 4"},   // extra "="
      {"Zm9v!", kStdBase64, "illegal base64 data at input byte 4"},   // outside the alphabet
      {"Zg==Zg==", kStdBase64, "illegal base64 data at input byte 4"},  // data after padding
      {"-__-", kStdBase64, "illegal base64 data at input byte 0"},    // URL characters
      {"+//+", kURLBase64, "illegal base64 data at input byte 0"},
      {"Zg==", kRawStdBase64, "illegal base64 data at input byte 2"}, // raw form has no "="
      {"Zm9vY", kRawStdBase64, "illegal base64 data at input byte 5"},  // one dangling char
      {"Zm9v YmFy", kStdBase64, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.form);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.error) << c.in;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
  }
  // Line breaks are skipped, as common decoders do.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(HexTest, EncodeDecode) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Text(), "hex: odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().Text(), "hex: invalid byte: U+0067 'g'");
  // Unlike Base64, hex skips no line break; a control character is named by code point alone,
  // without the quoted form.
  EXPECT_EQ(HexDecode("ab\n").error().Text(), "hex: invalid byte: U+000A");
}

}  // namespace
}  // namespace talmo::base::encoding
