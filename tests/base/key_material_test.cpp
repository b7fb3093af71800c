// The key agreement and identifiers the owner key and the repository fingerprint rest on.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/uuid.h"
#include "base/x25519.h"

namespace talmo::base {
namespace {

std::string Hex(std::string_view h) { return encoding::HexDecode(h).value(); }

// The public keys derived here feed both agreement checks, so a mistake in derivation shows up
// there too, and both sides must reach the same secret.
TEST(X25519Test, RFC7748Vectors) {
  const std::string alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alice_pub = crypto::X25519PublicKey(alice).value();
  const std::string bob_pub = crypto::X25519PublicKey(bob).value();
  EXPECT_EQ(encoding::HexEncode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(encoding::HexEncode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(encoding::HexEncode(crypto::X25519(alice, bob_pub).value()), shared);
  EXPECT_EQ(encoding::HexEncode(crypto::X25519(bob, alice_pub).value()), shared);

  // Keys must be exactly 32 bytes. A short private key or a long public one gives no result and is
  // not padded or cut.
  EXPECT_FALSE(crypto::X25519PublicKey(std::string(31, 'k')).has_value());
  EXPECT_FALSE(crypto::X25519(alice, std::string(33, 'p')).has_value());
  // The length is right here, so the refusal has to come from the point itself: it would give the
  // same secret whatever the private key.
  EXPECT_FALSE(crypto::X25519(alice, std::string(32, '\0')).has_value());  // small-order point
}

TEST(UUIDTest, VersionAndVariantBitsAreSet) {
  // All ones shows that bits get cleared and all zeros that they get set: byte 6 becomes 4f or 40,
  // byte 8 bf or 80.
  EXPECT_EQ(FormatUUIDv4(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(FormatUUIDv4(std::string(16, '\0')), "00000000-0000-4000-8000-000000000000");
  const std::string a = NewUUIDv4().value();
  EXPECT_NE(a, NewUUIDv4().value());
  EXPECT_EQ(a.size(), 36u);
}

}  // namespace
}  // namespace talmo::base
