#include "base/crypto.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "base/encoding.h"

namespace talmo::base::crypto {
namespace {

std::string Unhex(std::string_view h) { return encoding::HexDecode(h).value(); }
std::string Hex(const Sha256Digest& d) { return encoding::HexEncode(d); }

TEST(Sha256Test, Fips180Vectors) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256Sum(c.input)), c.digest) << c.input.size();
    // The stream gives the same digest however the input is cut.
    Sha256 h;
    for (size_t i = 0; i < c.input.size(); i += 997) {
      h.Update(std::string_view(c.input).substr(i, 997));
    }
    EXPECT_EQ(Hex(h.Final()), c.digest);
    h.Reset();
    h.Update(c.input);
    EXPECT_EQ(Hex(h.Final()), c.digest) << "after Reset";
  }
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519Test, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const std::string seed = Unhex(c.seed), msg = Unhex(c.msg);
    auto pub = Ed25519PublicKey(seed);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(encoding::HexEncode(*pub), c.pub);
    auto sig = Ed25519Sign(seed, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(encoding::HexEncode(*sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(*pub, msg, *sig));

    // A flipped bit anywhere, or a wrong length, is not valid.
    std::string bad = *sig;
    bad[10] = static_cast<char>(bad[10] ^ 1);
    EXPECT_FALSE(Ed25519Verify(*pub, msg, bad));
    EXPECT_FALSE(Ed25519Verify(*pub, msg + "x", *sig));
    EXPECT_FALSE(Ed25519Verify(*pub, msg, sig->substr(0, 63)));
    EXPECT_FALSE(Ed25519Verify(pub->substr(0, 31), msg, *sig));
  }
}

TEST(Ed25519Test, SeedLengthIsChecked) {
  for (size_t n : {0u, 31u, 33u, 64u}) {
    EXPECT_FALSE(Ed25519PublicKey(std::string(n, 'k')).has_value()) << n;
    EXPECT_FALSE(Ed25519Sign(std::string(n, 'k'), "m").has_value()) << n;
  }
}

TEST(RandomTest, BytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(ConstantTimeEqualTest, ComparesBytesAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}


// A line gives its digest for the name after it; only a line with no name field at all is bare.
// "<digest> *" names a file called "" (the binary-mode mark with nothing after it): the fuzz target
// found it taken as the bare digest of a one-line list.
TEST(ListedSha256Test, OnlyALineWithoutANameIsBare) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    std::string list;
    bool bareLine;
    std::optional<std::string> want;
  } cases[] = {
      {a + " *", true, std::nullopt},
      {a + " \t*\n", true, std::nullopt},
      {a + " *\n" + b + " *x.tgz\n", true, b},
      {a + " *x.tgz", false, a},
      {a + "\n", true, a},
      {a + "\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = ListedSha256(c.list, "x.tgz", c.bareLine);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}
// RFC 5869, appendix A, test cases 1 to 3.
TEST(HkdfSha256Test, Rfc5869Vectors) {
  auto range = [](int from, int to) {
    std::string s;
    for (int b = from; b <= to; ++b) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    const char* okm;
  } cases[] = {
      {std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(encoding::HexEncode(*okm), c.okm);
  }
  EXPECT_FALSE(HkdfSha256("k", "", "", 0).has_value());
  EXPECT_FALSE(HkdfSha256("k", "", "", 255 * 32 + 1).has_value());
}

// True when the object's bytes still show the secret; its first byte is left out of the search,
// since emptying a string overwrites only that one.
bool Holds(const void* object, size_t size, std::string_view secret) {
  std::string_view bytes(static_cast<const char*>(object), size);
  return bytes.find(secret.substr(1)) != std::string_view::npos;
}

// A short secret lives inside the holder object itself, so what destruction and moves leave
// behind can be read back from the object's own bytes.
TEST(SecretBytesTest, DestructionWipesTheBytes) {
  const std::string secret = "k3y-material";  // short enough to be stored inline
  alignas(SecretBytes) unsigned char storage[sizeof(SecretBytes)];
  auto* held = new (storage) SecretBytes(std::string(secret));
  ASSERT_EQ(held->view(), secret);
  ASSERT_TRUE(Holds(storage, sizeof(storage), secret));
  held->~SecretBytes();
  EXPECT_FALSE(Holds(storage, sizeof(storage), secret));
}

TEST(SecretBytesTest, MovesLeaveNoCopyBehind) {
  const std::string secret = "k3y-material";
  std::string given = secret;
  SecretBytes a(std::move(given));
  EXPECT_FALSE(Holds(&given, sizeof(given), secret)) << "the string given up";

  SecretBytes b(std::move(a));
  EXPECT_EQ(b.view(), secret);
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(Holds(&a, sizeof(a), secret)) << "moved-from holder";

  SecretBytes c = SecretBytes::Copy("other");
  c = std::move(b);
  EXPECT_EQ(c.view(), secret);
  EXPECT_FALSE(Holds(&b, sizeof(b), secret)) << "moved-from by assignment";

  SecretBytes d = c.Clone();
  c.Wipe();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(Holds(&c, sizeof(c), secret));
  EXPECT_EQ(d.view(), secret);

  // A long secret moves by handing its buffer over.
  const std::string long_secret(32, 'S');
  SecretBytes e{std::string(long_secret)};
  SecretBytes f(std::move(e));
  EXPECT_EQ(f.view(), long_secret);
  EXPECT_TRUE(e.empty());
}

}  // namespace
}  // namespace talmo::base::crypto
