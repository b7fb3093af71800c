/*
 * Pins down the byte layout and the failure behaviour of manifest encryption and of wrapping the
 * manifest's data key for a recipient. A scripted random source makes both outputs repeatable, so
 * they can be compared with golden values. Encrypted manifests are opened by a separate reader
 * written here, so that a mistake in the layout can't cancel itself out, while envelopes go back
 * through UnwrapDEK. The usual path is EncryptManifest, WrapDEK on the resulting data key,
 * UnwrapDEK, then opening the object. Project id and proof root must be the same at each of these
 * steps.
 */
#include "proofwire/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/encoding.h"
#include "base/x25519.h"
#include "base/xchacha20poly1305.h"
#include "proofwire/digest.h"

namespace talmo::proofwire {
namespace {

std::string Unhex(std::string_view h) { return base::encoding::HexDecode(h).value(); }

// Half-open: `to` is left out, so Range(32, 56) is the 24 bytes 0x20 to 0x37. Values above 0x7f
// keep their bit pattern through the cast.
std::string Range(int from, int to) {
  std::string s;
  for (int b = from; b < to; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Hands out `bytes` in reads of at most `step` bytes, then reports its end.
RandomSource Fixed(std::string bytes, size_t step = 7) {
  // The position sits behind a shared pointer because the lambda's captures are const when it is
  // called, and so that copies of the source continue one stream instead of each starting again.
  auto pos = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), pos, step](std::span<char> buf) -> base::Result<size_t> {
    // With the default step a 32-byte request takes five reads, 7 + 7 + 7 + 7 + 4, so a reader
    // that expects one call to fill its buffer fails here. Once the bytes run out n is 0, which is
    // how the end is reported.
    const size_t n = std::min({buf.size(), bytes.size() - *pos, step});
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

const std::string kProject = "proj-1";
const std::string kRoot = "sha256:abababababababababababababababababababababababababababababababab";
const std::string kManifest = R"({"schema_version":"talmo.proof-manifest.v1","project_id":"proj-1"})";
// The key is bytes 0x00 to 0x1f and the nonce 0x20 to 0x37. As the two don't overlap, a swap or a
// wrong offset shows in the output.
const std::string kDataKey = Range(0, 32);
const std::string kNonce = Range(32, 56);
// RFC 7748's second key pair stands for the recipient; only the test holds its private half.
const std::string kRecipientPrivate = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const std::string kRecipientPublic = Unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// Computed with an implementation of the construction written apart from this one.
constexpr std::string_view kGoldenObject =
    "54414c4d4f31202122232425262728292a2b2c2d2e2f3031323334353637667b3ea8135279ea67c835cf3b2e6ebf1f6ff348"
    "beff6bdacf112e46605fc76f502f4924a4905220249517629fe1446b03b6cebfb3ae99f6eab2027d13b21218072a9cc6a01b"
    "2e3c74ed3c6ae8ddd34168f1";
constexpr std::string_view kGoldenCID = "sha256:6816f08ac44e4bebc413f26166876d40f66cb1ee69ac2f96fa096553c8655f88";
constexpr std::string_view kGoldenWrappedKey =
    "Z13VdO13iTELPS52gfN5C0ZsdzsVIf7PNld5WDcepS+goaKjpKWmp6ipqqusra6vsLGys7S1trebItI5x9eXyVf//Q0y1vblmzR/"
    "wB2jPiEaXz8m0rS7ie9AOP7mYw4HgNinnYAme8s=";

// Opens an encrypted manifest by its documented framing, without the package's code.
base::Result<std::string> OpenObject(std::string_view object, std::string_view key, std::string_view project,
                                     std::string_view root) {
  // 46 is 6 marker bytes, a 24-byte nonce and a 16-byte tag, the size of an object around an empty
  // manifest. Checking it first keeps the substr calls below in range.
  if (object.size() < 46 || object.substr(0, 6) != "TALMO1") return base::Fail("bad framing");
  // The associated data is rebuilt from the caller's project and root, so an object opens only
  // with the pair it was sealed under. The slice from offset 30 holds the ciphertext with the tag
  // at its end.
  return base::crypto::XChaCha20Poly1305Open(key, object.substr(6, 24), object.substr(30),
                                             "talmo.proof-manifest.v1|" + std::string(project) + "|" +
                                                 std::string(root));
}

TEST(EncryptManifestTest, GoldenObjectAndIndependentDecryption) {
  // The source is consumed in order, key first and then nonce; the golden values depend on that
  // order.
  auto enc = EncryptManifest(Fixed(kDataKey + kNonce), kManifest, kProject, kRoot);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  EXPECT_EQ(base::encoding::HexEncode(enc->Object), kGoldenObject);
  EXPECT_EQ(enc->CID, kGoldenCID);
  EXPECT_EQ(enc->CID, Digest(enc->Object));
  EXPECT_EQ(enc->DataKey.view(), kDataKey);
  // Here 66 manifest bytes plus 46 of overhead make a 112-byte object.
  EXPECT_EQ(enc->Object.size(), kManifest.size() + kManifestOverhead);
  EXPECT_EQ(enc->Object.substr(0, 6), "TALMO1");
  EXPECT_EQ(enc->Object.substr(6, 24), kNonce);
  EXPECT_EQ(OpenObject(enc->Object, kDataKey, kProject, kRoot).value(), kManifest);
}

TEST(EncryptManifestTest, SizesHoldWithTheSystemGenerator) {
  for (size_t n : {0u, 1u, 4096u}) {
    const std::string manifest(n, 'm');
    // A null source leaves the randomness to EncryptManifest. Two calls on the same manifest must
    // then differ in key and CID, even when the manifest is empty.
    auto a = EncryptManifest(nullptr, manifest, kProject, kRoot);
    auto b = EncryptManifest(nullptr, manifest, kProject, kRoot);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Object.size(), n + 46);
    EXPECT_EQ(a->DataKey.size(), 32u);
    EXPECT_NE(a->DataKey.view(), b->DataKey.view()) << "fresh key each time";
    EXPECT_NE(a->CID, b->CID);
    EXPECT_EQ(OpenObject(a->Object, a->DataKey.view(), kProject, kRoot).value(), manifest);
  }
}

TEST(EncryptManifestTest, TamperingFailsAuthentication) {
  auto enc = EncryptManifest(Fixed(kDataKey + kNonce), kManifest, kProject, kRoot);
  ASSERT_TRUE(enc.has_value());
  // Flips the top bit of one byte in a copy. In this 112-byte object index 6 is the first nonce
  // byte, 40 lies in the ciphertext (30 to 95) and 111 is the last tag byte. Marker bytes 0 to 5
  // are not used, since OpenObject would refuse them as bad framing before any authentication.
  auto flipped = [&](size_t i) {
    std::string o = enc->Object;
    o[i] = static_cast<char>(o[i] ^ 0x80);
    return o;
  };
  struct Case {
    const char* what;
    std::string object, project, root;
  } cases[] = {
      {"other project", enc->Object, "proj-2", kRoot},
      {"other proof root", enc->Object, kProject, "sha256:" + std::string(64, '0')},
      {"nonce byte", flipped(6), kProject, kRoot},
      {"ciphertext byte", flipped(40), kProject, kRoot},
      {"tag byte", flipped(enc->Object.size() - 1), kProject, kRoot},
  };
  for (const auto& c : cases) {
    auto r = OpenObject(c.object, kDataKey, c.project, c.root);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), "chacha20poly1305: message authentication failed") << c.what;
  }
}

TEST(EncryptManifestTest, ShortRandomSourceFails) {
  auto none = EncryptManifest(Fixed(""), kManifest, kProject, kRoot);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "EOF");
  // The key is complete but the nonce gets only 5 of its 24 bytes. An end part way through a value
  // is an unexpected EOF, while an end before its first byte, as above, is a plain EOF.
  auto key_only = EncryptManifest(Fixed(kDataKey + "short"), kManifest, kProject, kRoot);
  ASSERT_FALSE(key_only.has_value());
  EXPECT_EQ(key_only.error().Text(), "unexpected EOF");
  RandomSource failing = [](std::span<char>) -> base::Result<size_t> { return base::Fail("entropy gone"); };
  auto failed = EncryptManifest(failing, kManifest, kProject, kRoot);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "entropy gone");
}

KeyEnvelope GoldenEnvelope() {
  // The first 32 scripted bytes become the ephemeral private key and the next 24 the nonce.
  auto env = WrapDEK(Fixed(Range(0x60, 0x80) + Range(0xa0, 0xb8)), kDataKey, kRecipientPublic, "user-1",
                     "owner-key-1", kProject, kRoot);
  // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
  // and the caller gets an empty envelope.
  EXPECT_TRUE(env.has_value()) << env.error().Text();
  return env.value_or(KeyEnvelope{});
}

TEST(WrapDEKTest, GoldenEnvelopeAndRoundTrip) {
  const KeyEnvelope env = GoldenEnvelope();
  EXPECT_EQ(env.RecipientID, "user-1");
  EXPECT_EQ(env.KeyID, "owner-key-1");
  EXPECT_EQ(env.Algorithm, "x25519-xchacha20poly1305");
  EXPECT_EQ(env.WrappedKey, kGoldenWrappedKey);
  const std::string raw = base::encoding::Base64Decode(env.WrappedKey).value();
  // 104 bytes are 32 of ephemeral public key, 24 of nonce, 32 of encrypted data key and 16 of tag.
  ASSERT_EQ(raw.size(), 104u);
  EXPECT_EQ(raw.substr(0, 32), base::crypto::X25519PublicKey(Range(0x60, 0x80)).value()) << "ephemeral public key";
  EXPECT_EQ(raw.substr(32, 24), Range(0xa0, 0xb8)) << "nonce";

  auto dek = UnwrapDEK(env, kRecipientPrivate, kProject, kRoot);
  ASSERT_TRUE(dek.has_value()) << dek.error().Text();
  EXPECT_EQ(dek->view(), kDataKey);

  // The recipient id plays no part in opening.
  KeyEnvelope renamed = env;
  renamed.RecipientID = "someone-else";
  EXPECT_EQ(UnwrapDEK(renamed, kRecipientPrivate, kProject, kRoot).value().view(), kDataKey);
}

TEST(WrapDEKTest, ManifestKeyTravelsToEveryRecipient) {
  auto enc = EncryptManifest(nullptr, kManifest, kProject, kRoot);
  ASSERT_TRUE(enc.has_value());
  // Any 32 bytes will do as an X25519 private key, because the algorithm clamps the scalar.
  const std::string validator_private = base::crypto::RandomBytes(32).value();
  const std::string validator_public = base::crypto::X25519PublicKey(validator_private).value();
  auto owner = WrapDEK(nullptr, enc->DataKey.view(), kRecipientPublic, "user-1", "owner-key-1", kProject, kRoot);
  auto validator = WrapDEK(nullptr, enc->DataKey.view(), validator_public, "validator", "val-1", kProject, kRoot);
  ASSERT_TRUE(owner && validator);
  EXPECT_NE(owner->WrappedKey, validator->WrappedKey);
  // One encrypted object serves both recipients: each envelope, opened with its own private key,
  // must yield the same data key.
  for (auto [env, priv] : {std::pair{*owner, kRecipientPrivate}, std::pair{*validator, validator_private}}) {
    auto dek = UnwrapDEK(env, priv, kProject, kRoot);
    ASSERT_TRUE(dek.has_value()) << env.RecipientID << ": " << dek.error().Text();
    EXPECT_EQ(OpenObject(enc->Object, dek->view(), kProject, kRoot).value(), kManifest) << env.RecipientID;
  }
}

TEST(UnwrapDEKTest, TamperingFailsAuthentication) {
  const KeyEnvelope env = GoldenEnvelope();
  const std::string raw = base::encoding::Base64Decode(env.WrappedKey).value();
  auto with_raw = [&](size_t i) {
    std::string r = raw;
    r[i] = static_cast<char>(r[i] ^ 0x01);
    KeyEnvelope e = env;
    e.WrappedKey = base::encoding::Base64Encode(r);
    return e;
  };
  KeyEnvelope other_key_id = env;
  // The key id is bound into the seal, unlike the recipient id, so relabelling it stops the
  // envelope from opening.
  other_key_id.KeyID = "owner-key-2";
  struct Case {
    const char* what;
    KeyEnvelope env;
    std::string priv, project, root;
  } cases[] = {
      {"other project", env, kRecipientPrivate, "proj-2", kRoot},
      {"other proof root", env, kRecipientPrivate, kProject, kRoot + "0"},
      {"other key id", other_key_id, kRecipientPrivate, kProject, kRoot},
      {"other recipient key", env, Range(1, 33), kProject, kRoot},
      {"nonce byte", with_raw(40), kRecipientPrivate, kProject, kRoot},
      {"sealed key byte", with_raw(60), kRecipientPrivate, kProject, kRoot},
      {"tag byte", with_raw(103), kRecipientPrivate, kProject, kRoot},
      {"ephemeral key byte", with_raw(5), kRecipientPrivate, kProject, kRoot},
  };
  // Wrong context, wrong key and altered bytes all give one error text, so a caller can't tell
  // from it which input was at fault.
  for (const auto& c : cases) {
    auto r = UnwrapDEK(c.env, c.priv, c.project, c.root);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), "chacha20poly1305: message authentication failed") << c.what;
  }
}

TEST(UnwrapDEKTest, MalformedEnvelopes) {
  const KeyEnvelope env = GoldenEnvelope();
  const std::string raw = base::encoding::Base64Decode(env.WrappedKey).value();
  auto with = [&](auto change) {
    KeyEnvelope e = env;
    change(e);
    return e;
  };
  // 71 bytes can't hold the ephemeral key, nonce and tag, which take 72 before any sealed key. The
  // low-order key has the right length, so it is the key agreement that refuses it, not the
  // authentication.
  struct Case {
    const char* what;
    KeyEnvelope env;
    std::string priv;
    std::string error;
  } cases[] = {
      {"algorithm case", with([](KeyEnvelope& e) { e.Algorithm = "X25519-XChaCha20Poly1305"; }), kRecipientPrivate,
       "unsupported envelope or invalid recipient key"},
      {"short private key", env, kRecipientPrivate.substr(1), "unsupported envelope or invalid recipient key"},
      {"not base64", with([](KeyEnvelope& e) { e.WrappedKey = "@@@@"; }), kRecipientPrivate,
       "illegal base64 data at input byte 0"},
      {"71 bytes", with([&](KeyEnvelope& e) { e.WrappedKey = base::encoding::Base64Encode(raw.substr(0, 71)); }),
       kRecipientPrivate, "truncated key envelope"},
      {"low-order ephemeral key",
       with([&](KeyEnvelope& e) { e.WrappedKey = base::encoding::Base64Encode(std::string(32, '\0') + raw.substr(32)); }),
       kRecipientPrivate, "x25519: key agreement failed"},
  };
  for (const auto& c : cases) {
    auto r = UnwrapDEK(c.env, c.priv, kProject, kRoot);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
  }
}

TEST(WrapDEKTest, RefusesBadKeysAndShortRandomness) {
  // One data key of 31 bytes and one public key of 33: both lengths are checked, and both failures
  // share a message.
  for (auto [dek, pub] : {std::pair{kDataKey.substr(1), kRecipientPublic}, std::pair{kDataKey, kRecipientPublic + "x"}}) {
    auto r = WrapDEK(nullptr, dek, pub, "r", "k", kProject, kRoot);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "DEK and X25519 public key must each be 32 bytes");
  }
  auto low_order = WrapDEK(nullptr, kDataKey, std::string(32, '\0'), "r", "k", kProject, kRoot);
  ASSERT_FALSE(low_order.has_value());
  EXPECT_EQ(low_order.error().Text(), "x25519: key agreement failed");
  // The scripted bytes cover the ephemeral key alone, so the nonce read meets the end at once.
  auto no_nonce = WrapDEK(Fixed(Range(0x60, 0x80)), kDataKey, kRecipientPublic, "r", "k", kProject, kRoot);
  ASSERT_FALSE(no_nonce.has_value());
  EXPECT_EQ(no_nonce.error().Text(), "EOF");
}

}  // namespace
}  // namespace talmo::proofwire
