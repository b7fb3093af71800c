// Standard vectors for the primitives behind account addresses, signing and wallet files.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/bech32.h"
#include "base/encoding.h"
#include "base/hashes.h"
#include "base/protowire.h"
#include "base/sealing.h"
#include "base/secp256k1.h"

namespace talmo::base {
namespace {

// The result is unwrapped with no check, so pass only literals known to be valid hex, with an even
// number of digits.
std::string Unhex(std::string_view h) { return encoding::HexDecode(h).value(); }
// Takes a digest container through data() and size(). Since size() is used as the byte count, the
// elements must be one byte wide.
template <typename D>
std::string Hex(const D& d) {
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(HashesTest, Keccak256Vectors) {
  // These digests belong to the original Keccak padding. NIST SHA3-256 uses the same permutation
  // with another padding byte and gives a7ffc6f8... for empty input, so putting a library SHA3
  // behind Keccak256Sum would fail on this line.
  EXPECT_EQ(Hex(crypto::Keccak256Sum("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(crypto::Keccak256Sum("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  EXPECT_EQ(Hex(crypto::Keccak256Sum("The quick brown fox jumps over the lazy dog")),
            "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
}

TEST(HashesTest, Keccak256AcrossBlockBoundaries) {
  // 135, 136 and 137 bytes straddle the 136-byte rate: padding then lands in the same block, a
  // block of its own, or after a full block.
  std::set<std::string> seen;
  // 272 is two full blocks. Collecting the digests in a set turns "all four differ" into one size
  // check; a tail byte lost at a boundary could make two lengths collide.
  for (size_t n : {135u, 136u, 137u, 272u}) seen.insert(Hex(crypto::Keccak256Sum(std::string(n, 'a'))));
  EXPECT_EQ(seen.size(), 4u);
  // Hashing one full block twice must agree, which would fail if state from one call leaked into
  // the next.
  EXPECT_EQ(Hex(crypto::Keccak256Sum(std::string(136, 'a'))),
            Hex(crypto::Keccak256Sum(std::string(136, 'a'))));
}

TEST(HashesTest, Ripemd160Vectors) {
  EXPECT_EQ(Hex(crypto::Ripemd160Sum("")), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(Hex(crypto::Ripemd160Sum("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(Hex(crypto::Ripemd160Sum("message digest")), "5d0689ef49d2fae572b881b123a85ffa21595f36");
}

// Decode is not told which variant to expect and must find it from the checksum. A12UEL5L and
// A1LQFN3A both carry the prefix "a" and no data, and differ only in their six checksum
// characters.
TEST(Bech32Test, ValidStringsOfBothVariants) {
  struct Case {
    const char* text;
    bech32::Variant variant;
  } cases[] = {
      {"A12UEL5L", bech32::Variant::kBech32},
      {"a12uel5l", bech32::Variant::kBech32},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", bech32::Variant::kBech32},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", bech32::Variant::kBech32},
      {"A1LQFN3A", bech32::Variant::kBech32m},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", bech32::Variant::kBech32m},
  };
  for (const auto& c : cases) {
    auto d = bech32::Decode(c.text);
    // GoogleTest evaluates the streamed operands only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->variant, c.variant) << c.text;
    std::string lower;
    // Encode writes lowercase, so an uppercase input is lowered before the round trip is compared:
    // A12UEL5L comes back as a12uel5l.
    for (char ch : std::string_view(c.text)) lower.push_back(static_cast<char>(std::tolower(ch)));
    EXPECT_EQ(bech32::Encode(d->hrp, d->data, d->variant), lower);
  }
}

// Several inputs break more than one rule, so the table also fixes the order of the checks. The 91
// q's have no separator either, yet length is reported; A1b2uel5l contains b, which is outside the
// charset, yet mixed case is reported. In li1dgmt3 the separator at index 2 leaves five
// characters, one too few for a checksum.
TEST(Bech32Test, DecoderReasons) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"a1", "invalid bech32 string length 2"},
      {std::string(91, 'q'), "invalid bech32 string length 91"},
      {"ab1 qqqqqqq", "invalid character in string: ' '"},
      {"A1b2uel5l", "string not all lowercase or all uppercase"},
      {"pzry9x0s0muk", "invalid separator index -1"},
      {"1pzry9x0s0muk", "invalid separator index 0"},
      {"li1dgmt3", "invalid separator index 2"},
      {"x1b4n0q5v", "invalid character not part of charset: 98"},
      {"a12uel5m", "invalid checksum (expected (bech32=2uel5l, bech32m=lqfn3a), got 2uel5m)"},
  };
  for (const auto& c : cases) {
    auto d = bech32::Decode(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    // Texts are compared whole, numbers included: 98 is the character code of b, and the checksum
    // message lists the expected value for both variants.
    EXPECT_EQ(d.error().Text(), c.reason) << c.text;
  }
}

TEST(Bech32Test, TwentyZeroBytesUnderTheTalmoPrefix) {
  // 20 bytes are 160 bits, which split into exactly 32 groups of five, so the padding flag adds
  // nothing here.
  auto groups = bech32::ConvertBits(std::vector<uint8_t>(20, 0), 8, 5, true);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->size(), 32u);
  // The value 0 is written as q, giving 32 of them between the separator and the six checksum
  // characters. The variant argument is left at its default, so changing that default changes this
  // address.
  EXPECT_EQ(bech32::Encode("talmo", *groups), "talmo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhh3mjr");
}

TEST(Bech32Test, RegroupingWithoutPaddingRejectsLeftovers) {
  // 0xff regrouped into 5-bit groups leaves three set bits behind.
  auto five = bech32::ConvertBits({0xff}, 8, 5, true);
  ASSERT_TRUE(five.has_value());
  // 11111111 splits into 11111 and 111; the second group is filled up with two zero bits to 11100,
  // which is 28.
  EXPECT_EQ(*five, (std::vector<uint8_t>{31, 28}));
  EXPECT_TRUE(bech32::ConvertBits(*five, 5, 8, false).has_value());  // leftover bits are zero
  // 31 and 29 are 11111 11101: one byte of ones, then the leftover bits 01. Accepting them would
  // let two different group strings decode to the same byte.
  EXPECT_FALSE(bech32::ConvertBits({31, 29}, 5, 8, false).has_value());  // a set leftover bit
  // Three groups hold 15 bits, one byte and seven over. Five or more left over means a whole group
  // was surplus, so this is refused although the bits are zero.
  EXPECT_FALSE(bech32::ConvertBits({0, 0, 0}, 5, 8, false).has_value());  // seven leftover bits
  // Eight groups are 40 bits, exactly five bytes, so nothing is left over to check.
  auto exact = bech32::ConvertBits({31, 31, 31, 31, 31, 31, 31, 31}, 5, 8, false);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (std::vector<uint8_t>{255, 255, 255, 255, 255}));
}

TEST(ProtowireTest, WriterLayout) {
  std::string out;
  protowire::AppendVarintField(out, 4, 300);
  protowire::AppendBytesField(out, 1, "hi");
  // A tag is the field number shifted left by three, plus the wire type. Field 4 as varint is
  // 0x20, and 300 becomes ac 02, low seven bits first. Field 1 as bytes is 0x0a, followed by the
  // length 02 and the two letters.
  EXPECT_EQ(encoding::HexEncode(out), "20ac020a026869");
}

TEST(ProtowireTest, ReaderSkipsUnknownFieldsAndGroups) {
  // field 9 fixed64, field 10 group holding a varint, field 11 fixed32, then field 1 bytes.
  const std::string data = Unhex("49" "0102030405060708" "53" "0801" "54" "5d" "01020304" "0a0178");
  protowire::Reader r(data);
  std::string got;
  while (!r.done()) {
    auto tag = r.ReadTag();
    ASSERT_TRUE(tag.has_value()) << tag.error().Text();
    // Both number and wire type are tested, because a known number can arrive with another type
    // and must then be skipped like an unknown field.
    if (tag->number == 1 && tag->type == protowire::kBytes) {
      got = std::string(*r.ReadBytes());
    } else {
      // Skip has to consume a group through its end marker. If it stopped after the start tag, the
      // loop would go on to meet the end tag 0x54 at top level, which is an error.
      ASSERT_TRUE(r.Skip(*tag).has_value());
    }
  }
  EXPECT_EQ(got, "x");
}

// In the overflow case nine ff bytes supply 63 bits, so the tenth byte may add only one more; 02
// would need a 65th. The tag bytes decode as number and type: 0x0e is field 1 type 6, 0x0b opens
// group 1, and 0x14 closes group 2.
TEST(ProtowireTest, ReaderErrors) {
  struct Case {
    std::string hex;
    const char* error;
  } cases[] = {
      {"0a05", "unexpected EOF"},                                        // length beyond the end
      {"08", "unexpected EOF"},                                          // varint missing
      {"0880", "unexpected EOF"},                                        // varint cut short
      {"00", "proto: invalid field number"},                             // field 0
      {"08ffffffffffffffffff02", "proto: variable length integer overflow"},
      {"0e", "proto: cannot parse reserved wire type"},                  // type 6
      {"0c", "proto: cannot parse reserved wire type"},                  // end group at top level
      {"0b14", "proto: mismatching end group marker"},                   // group 1 ended as 2
      {"0b", "unexpected EOF"},                                          // group never ended
  };
  for (const auto& c : cases) {
    const std::string bytes = Unhex(c.hex);
    protowire::Reader r(bytes);
    // A default Result<void> counts as success, which lets the loop start. Errors from ReadTag and
    // from Skip both end up in res, so the table need not say which call reports them.
    Result<void> res;
    while (res && !r.done()) {
      auto tag = r.ReadTag();
      if (!tag) {
        res = Fail(tag.error());
        break;
      }
      res = r.Skip(*tag);
    }
    ASSERT_FALSE(res.has_value()) << c.hex;
    EXPECT_EQ(res.error().Text(), c.error) << c.hex;
  }
}

TEST(ProtowireTest, DeeplyNestedGroupsStopAtTheLimit) {
  std::string deep;
  // 0x0b opens group 1. ReadTag takes the first, leaving 10001 nested openings for Skip. None is
  // ever closed, so without a depth limit the answer would be "unexpected EOF"; expecting "parse
  // error" shows that the limit stopped it first.
  for (int i = 0; i < 10002; ++i) deep.push_back('\x0b');
  protowire::Reader r(deep);
  auto tag = r.ReadTag();
  ASSERT_TRUE(tag.has_value());
  auto res = r.Skip(*tag);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "proto: parse error");
}

// The curve's base point in compressed form: 02 says that y is even, and the 32 bytes of x follow.
constexpr const char* kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

TEST(Secp256k1Test, PublicKeyOfOneIsTheGenerator) {
  const std::string one = Unhex("0000000000000000000000000000000000000000000000000000000000000001");
  auto pub = secp256k1::PublicKeyOf(one);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(encoding::HexEncode(*pub), kGenerator);
  // Passing false asks for the uncompressed form, which carries y itself. Comparing it with the y
  // recovered from the compressed form checks that the parser picks the right one of the two
  // square roots.
  auto full = secp256k1::PublicKeyOf(one, false);
  ASSERT_TRUE(full.has_value());
  auto p1 = secp256k1::ParsePublicKey(*pub);
  auto p2 = secp256k1::ParsePublicKey(*full);
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  EXPECT_EQ(p1->y, p2->y);
  EXPECT_EQ(encoding::HexEncode(p1->y), "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  EXPECT_EQ(secp256k1::Compress(*p2), *pub);
}

TEST(Secp256k1Test, ECPrivateKeyIsTheWholeSEC1Structure) {
  // SEQUENCE { version 1, OCTET STRING key, [0] OID 1.3.132.0.10, [1] BIT STRING public key }.
  const std::string key = Unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  auto der = secp256k1::MarshalECPrivateKey(key);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  // The outer length 0x74 is 116 bytes: 3 for the version, 34 for the key, 9 for the curve OID and
  // 70 for the public key.
  EXPECT_EQ(encoding::HexEncode(der->view()),
            "307402010104" "20c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"
            "a00706052b8104000a"
            "a144034200042c8c31fc9f990c6b55e3865a184a4ce50e09481f2eaeb3e60ec1cea13a6ae64564b95e4fdb6948c0386e189b00"
            "6a29f686769b011704275e4459822dc3328085");
  // Zero is not a valid private key; scalars run from 1 to the group order minus 1.
  EXPECT_FALSE(secp256k1::MarshalECPrivateKey(std::string(32, '\0')).has_value());
}

TEST(Secp256k1Test, SignVerifyBothHalvesOfS) {
  const std::string key = Unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const auto digest_arr = crypto::Sha256Sum("sample");
  // Sign and Verify take the 32-byte digest as a string, not the message, so the caller does the
  // hashing.
  const std::string digest(reinterpret_cast<const char*>(digest_arr.data()), digest_arr.size());
  auto pub = secp256k1::PublicKeyOf(key);
  auto sig = secp256k1::Sign(key, digest);
  ASSERT_TRUE(pub.has_value() && sig.has_value());
  ASSERT_EQ(sig->size(), 64u);
  auto point = secp256k1::ParsePublicKey(*pub).value();
  EXPECT_EQ(secp256k1::Verify(point, *sig, digest), secp256k1::VerifyResult::kValid);
  // If (r, s) verifies, so does (r, n - s). Verify accepts both halves, so a caller that needs one
  // unique signature per message must impose its own rule on s.
  EXPECT_EQ(secp256k1::Verify(point, secp256k1::NegateS(*sig), digest), secp256k1::VerifyResult::kValid);
  std::string other = digest;
  other[0] ^= 1;
  EXPECT_EQ(secp256k1::Verify(point, *sig, other), secp256k1::VerifyResult::kMismatch);
  // Zero for r, and below the group order n for s, lie outside 1 to n - 1. They are reported as
  // kBadScalar, apart from kMismatch, which means well-formed numbers that do not fit the digest.
  EXPECT_EQ(secp256k1::Verify(point, std::string(32, '\0') + sig->substr(32), digest),
            secp256k1::VerifyResult::kBadScalar);
  const std::string n = Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  EXPECT_EQ(secp256k1::Verify(point, sig->substr(0, 32) + n, digest), secp256k1::VerifyResult::kBadScalar);
}

TEST(Secp256k1Test, PublicKeyParserReasons) {
  // g is 33 bytes, so g.substr(1) drops the format byte and leaves the bare x coordinate for the
  // cases to prefix anew.
  const std::string g = Unhex(kGenerator);
  const std::string gy = Unhex("483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  const std::string p = Unhex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
  const std::string x5 = std::string(31, '\0') + "\x05";  // 5^3 + 7 = 132 is no square mod p
  // An empty error means the key must parse. Formats 6 and 7 are the hybrid form, a full point
  // whose first byte also states whether y is odd. This y ends in b8 and is even, so 6 is accepted
  // and 7 refused.
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {std::string(32, '\x02'), "malformed public key: invalid length: 32"},
      {"\x05" + g.substr(1), "invalid public key: unsupported format: 5"},
      {"\x04" + g.substr(1) + std::string(1, '\0'), "malformed public key: invalid length: 34"},
      {"\x02" + p, "invalid public key: x >= field prime"},
      {"\x04" + g.substr(1) + p, "invalid public key: y >= field prime"},
      {"\x02" + x5, "invalid public key: x coordinate " + encoding::HexEncode(x5) + " is not on the secp256k1 curve"},
      {"\x06" + g.substr(1) + gy, ""},
      {"\x07" + g.substr(1) + gy, "invalid public key: y oddness does not match specified value of true"},
  };
  for (const auto& c : cases) {
    auto r = secp256k1::ParsePublicKey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  std::string off = "\x04" + g.substr(1) + gy;
  // In the 65-byte form byte 0 is the format, 1 to 32 are x and 33 to 64 are y, so this flips the
  // lowest bit of y and moves the point off the curve.
  off[64] ^= 1;
  auto r = secp256k1::ParsePublicKey(off);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("not on secp256k1 curve"), std::string::npos);
}

TEST(SealingTest, Argon2idReferenceVector) {
  // The costs are 2 passes, 65536 KiB of memory and one lane, for a 32-byte key. The lane count is
  // passed explicitly because the default is four, as the next call shows.
  auto key = crypto::Argon2id("password", "somesalt", 2, 1 << 16, 32, 1);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(encoding::HexEncode(key->view()), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  // Four lanes give another key from the same inputs.
  auto four = crypto::Argon2id("password", "somesalt", 2, 1 << 10, 32);
  ASSERT_TRUE(four.has_value());
  EXPECT_NE(encoding::HexEncode(four->view()), encoding::HexEncode(key->view()));
  // "somesalt" has 8 bytes and is accepted above; this salt has 5 and must be refused.
  EXPECT_FALSE(crypto::Argon2id("password", "short", 2, 1 << 10, 32).has_value());
}

TEST(SealingTest, AesGcmNistVectorsAndTampering) {
  const std::string key(32, '\0'), nonce(12, '\0');
  auto empty = crypto::AesGcmSeal(key, nonce, "");
  ASSERT_TRUE(empty.has_value());
  // Seal returns the ciphertext followed by the 16-byte tag, so an empty message yields the tag
  // alone and the 16-byte block below yields 32 bytes.
  EXPECT_EQ(encoding::HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = crypto::AesGcmSeal(key, nonce, std::string(16, '\0'));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(encoding::HexEncode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = crypto::AesGcmOpen(key, nonce, *block);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), std::string(16, '\0'));
  std::string bad = *block;
  // Byte 3 lies in the ciphertext, not the tag. Open must then return an error and no plaintext.
  bad[3] ^= 1;
  auto r = crypto::AesGcmOpen(key, nonce, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "aes-gcm: message authentication failed");
  // The block was sealed without associated data, so naming some on opening has to fail even
  // though key, nonce and ciphertext are right.
  EXPECT_FALSE(crypto::AesGcmOpen(key, nonce, *block, "aad").has_value());
  // A 31-byte key is refused rather than padded.
  EXPECT_FALSE(crypto::AesGcmSeal(key.substr(1), nonce, "").has_value());
}

}  // namespace
}  // namespace talmo::base
