#include "chromadb/embedder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/crypto.h"
#include "chromadb/database.h"
#include "chromadb/hash_embed.h"

namespace talmo::chromadb {
namespace {

// The non-zero entries of a vector, index -> value.
std::map<size_t, float> NonZero(const std::vector<float>& v) {
  std::map<size_t, float> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0) out[i] = v[i];
  }
  return out;
}

// A text given in pieces, cut anywhere (inside a UTF-8 sequence, a token, a run of invalid bytes),
// embeds to the bits of the whole text; with long tokens the batches go to the hashers in parts.
TEST(HashEmbedderTest, StreamOfPiecesEmbedsAsTheWholeText) {
  std::string text = "Hello, Wörld! ÄÖÜ straße \xe2\x82 \xe2\x82\xac\xf0\x9f\x98\x80 x\xc3 \xff\xfe 123abc ";
  text += std::string(200000, 'A') + "+" + std::string(70000, 'b') + "/" + "\xc3\xa9" + std::string(66000, 'z');
  auto sha = [](std::string_view b) { return base::crypto::Sha256Sum(b); };
  const std::vector<float> whole = HashEmbed(text, 384, sha);
  for (size_t piece : {1u, 2u, 3u, 5u, 4096u, 65537u}) {
    SCOPED_TRACE(piece);
    HashEmbedStream<base::crypto::Sha256> stream(384, [] { return base::crypto::Sha256(); });
    for (size_t at = 0; at < text.size(); at += piece) stream.Write(std::string_view(text).substr(at, piece));
    const std::vector<float> got = stream.Finish();
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(FormatFloat32(got[i]), FormatFloat32(whole[i])) << i;
  }
}

TEST(HashEmbedderTest, GoldenVectors) {
  const HashEmbedder e(384);
  auto abc = e.Embed("abc");
  ASSERT_EQ(abc.size(), 384u);
  EXPECT_EQ(NonZero(abc), (std::map<size_t, float>{{186, -1.0f}}));

  // hello, world and their pair, each 1/sqrt(3) as a 32-bit float.
  auto hw = e.Embed("Hello, World");
  auto nz = NonZero(hw);
  ASSERT_EQ(nz.size(), 3u);
  for (size_t i : {172u, 306u, 328u}) {
    ASSERT_TRUE(nz.contains(i)) << i;
    EXPECT_EQ(FormatFloat32(nz[i]), "0.57735026") << i;
  }
  // A repeated token adds its sign twice: -2 at 186 and the pair's ±1 before scaling.
  auto twice = NonZero(e.Embed("abc ABC"));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_FLOAT_EQ(twice[186], -2.0f / std::sqrt(5.0f));
}

TEST(HashEmbedderTest, DimensionsAndEmptyText) {
  for (int d : {0, -3}) {
    HashEmbedder e(d);
    EXPECT_EQ(e.Dimension(), 384);
    EXPECT_EQ(e.Embed("abc"), HashEmbedder(384).Embed("abc"));
  }
  EXPECT_EQ(HashEmbedder(16).Embed("abc").size(), 16u);
  for (const char* text : {"", "  ,.;!? -- ", "\xff\xfe"}) {
    auto v = HashEmbedder().Embed(text);
    EXPECT_EQ(v.size(), 384u);
    EXPECT_TRUE(NonZero(v).empty()) << text;
  }
}

TEST(HashEmbedderTest, Tokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello, World", {"hello", "world"}},
      // Simple one-to-one lower-casing: dotted capital I becomes i, sharp s stays, Greek folds.
      {"Straße İSTANBUL ΣΑΣ", {"straße", "istanbul", "σασ"}},
      // Underscore separates; decimal digits of any script join letters.
      {"x_y 42\xd9\xa3" "a", {"x", "y", "42\xd9\xa3" "a"}},
      // Invalid bytes separate and are dropped; a cut-off sequence too.
      {"ab\xff" "cd\xe2\x82", {"ab", "cd"}},
      // Letter-like symbols that are not letters separate (the Roman numeral is Nl).
      {"a\xe2\x85\xa0" "b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EmbedTokens(c.text), c.tokens) << c.text;
  // Lower-casing happens before embedding: the same vector.
  EXPECT_EQ(HashEmbedder().Embed("ÀB ÇD"), HashEmbedder().Embed("àb çd"));
}

TEST(HashEmbedderTest, UnicodeTables) {
  EXPECT_EQ(SimpleLower(U'A'), U'a');
  EXPECT_EQ(SimpleLower(0x130), U'i');
  EXPECT_EQ(SimpleLower(0x1C5), char32_t{0x1C6});   // title case Dž
  EXPECT_EQ(SimpleLower(0x2126), char32_t{0x3C9});  // ohm sign
  EXPECT_EQ(SimpleLower(0x1E9E), char32_t{0xDF});   // capital sharp s
  EXPECT_EQ(SimpleLower(0x10400), char32_t{0x10428});
  EXPECT_EQ(SimpleLower(0x101), char32_t{0x101});  // already lower in an alternating block
  EXPECT_EQ(SimpleLower(0x100), char32_t{0x101});
  EXPECT_TRUE(IsLetterOrDigit(0x4E2D));   // CJK
  EXPECT_TRUE(IsLetterOrDigit(0x2B0));    // modifier letter
  EXPECT_FALSE(IsLetterOrDigit(0xB2));    // superscript two is No
  EXPECT_FALSE(IsLetterOrDigit(0x301));   // combining mark
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(0x301));
  EXPECT_FALSE(IsPrint(0xA0));  // no-break space
  EXPECT_FALSE(IsPrint(0x7F));
}

}  // namespace
}  // namespace talmo::chromadb
