/*
 * Checks the XChaCha20-Poly1305 seal and open functions against one published vector, then against
 * altered and badly sized inputs. Seal returns the ciphertext with the tag appended, and Open
 * takes that same string and returns the plaintext or an error. The tests share the vector through
 * a struct whose defaults fill it in, so a fresh local copy is ready to use.
 */
#include "base/xchacha20poly1305.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace talmo::base::crypto {
namespace {

std::string Unhex(std::string_view h) { return encoding::HexDecode(h).value(); }

// The AEAD test vector of the XChaCha20-Poly1305 draft (section A.3.1).
struct DraftVector {
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // 12 bytes, which makes 11 the last index when a test alters the final byte.
  std::string aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  std::string key = Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // 24 bytes. The first 16 go into deriving a subkey and the last 8 into the inner nonce, so the
  // change at index 23 further down tests the second part.
  std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::string ciphertext = Unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e");
  std::string tag = Unhex("c0875924c1c7987947deafd8780acf49");
};

TEST(XChaCha20Poly1305Test, DraftVector) {
  const DraftVector v;
  auto sealed = XChaCha20Poly1305Seal(v.key, v.nonce, v.plaintext, v.aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  EXPECT_EQ(encoding::HexEncode(*sealed), encoding::HexEncode(v.ciphertext + v.tag));
  auto opened = XChaCha20Poly1305Open(v.key, v.nonce, *sealed, v.aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(XChaCha20Poly1305Test, AnyChangeFailsAuthentication) {
  const DraftVector v;
  const std::string sealed = v.ciphertext + v.tag;
  // Takes the string by value, so the vector itself stays intact. XOR with 1 is certain to change
  // the byte.
  auto flip = [](std::string s, size_t i) {
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  // The 15-byte input is shorter than the 16-byte tag, so Open must check the length before
  // splitting the tag off.
  struct Case {
    const char* what;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"key", flip(v.key, 0), v.nonce, sealed, v.aad},
      {"nonce", v.key, flip(v.nonce, 23), sealed, v.aad},
      {"ciphertext", v.key, v.nonce, flip(sealed, 5), v.aad},
      {"tag", v.key, v.nonce, flip(sealed, sealed.size() - 1), v.aad},
      {"associated data", v.key, v.nonce, sealed, flip(v.aad, 11)},
      {"no associated data", v.key, v.nonce, sealed, ""},
      {"truncated", v.key, v.nonce, sealed.substr(0, sealed.size() - 1), v.aad},
      {"shorter than a tag", v.key, v.nonce, sealed.substr(0, 15), v.aad},
  };
  for (const auto& c : cases) {
    auto r = XChaCha20Poly1305Open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value()) << c.what;
    // One text covers these cases, so a caller cannot learn from it which input was wrong.
    EXPECT_EQ(r.error().Text(), "chacha20poly1305: message authentication failed") << c.what;
  }
}

TEST(XChaCha20Poly1305Test, EmptyMessageAndBadLengths) {
  const DraftVector v;
  auto sealed = XChaCha20Poly1305Seal(v.key, v.nonce, "", "");
  ASSERT_TRUE(sealed.has_value());
  // An empty message still gets a tag, so the sealed form is the tag alone and opening it yields
  // an empty string, not an error.
  EXPECT_EQ(sealed->size(), kXChaCha20Poly1305TagSize);
  EXPECT_EQ(XChaCha20Poly1305Open(v.key, v.nonce, *sealed, "").value(), "");

  // Keys of 31 and 33 bytes and nonces of 12 and 25 bytes are refused rather than cut or padded.
  // 12 is the nonce size of plain ChaCha20-Poly1305, which is easily mixed up with this one.
  EXPECT_FALSE(XChaCha20Poly1305Seal(v.key.substr(1), v.nonce, "m", "").has_value());
  EXPECT_FALSE(XChaCha20Poly1305Seal(v.key, v.nonce.substr(0, 12), "m", "").has_value());
  EXPECT_FALSE(XChaCha20Poly1305Open(v.key + "x", v.nonce, *sealed, "").has_value());
  EXPECT_FALSE(XChaCha20Poly1305Open(v.key, v.nonce + "x", *sealed, "").has_value());
}

}  // namespace
}  // namespace talmo::base::crypto
