/*
 * Checks how signed transactions and signed messages are encoded, parsed and verified, down to the
 * exact text of most refusals. Signer makes the good input: it signs the SHA-256 digest of the
 * SignDocument bytes for a transaction, or of the serialized envelope for a message. Most failure
 * cases then change one part after signing, or verify against other expected values, to see which
 * check answers. Where the envelope itself has to be refused despite a valid signature, it is
 * changed before signing.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/bech32.h"
#include "base/encoding.h"
#include "base/secp256k1.h"
#include "signing/signing.h"

namespace talmo::signing {
namespace {

using base::encoding::Base64Encode;
using base::encoding::HexDecode;
using base::encoding::HexEncode;

// Gives the 32 raw digest bytes, not their hex form, because Sign takes the digest as a byte
// string.
std::string Digest(std::string_view bytes) {
  const auto d = base::crypto::Sha256Sum(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A signer with a fixed key, standing in for the controller application.
struct Signer {
  std::string key = HexDecode("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721").value();
  std::string pub = base::secp256k1::PublicKeyOf(key).value();
  std::string address = Address(pub, kAddressPrefix).value();

  // The chain and the account number go into the signed bytes but are not stored in the
  // transaction, so a verifier has to supply the same two values.
  DecodedTransaction Tx(std::string_view chain, uint64_t account) const {
    DecodedTransaction tx{"body", "auth", {}, pub, address};
    tx.signatures.push_back(base::secp256k1::Sign(key, Digest(SignDocument(tx.body_bytes, tx.auth_info_bytes,
                                                                            chain, account))).value());
    return tx;
  }
  SignedMessage Message(const MessageEnvelope& env) const { return MessageOf(SerializeEnvelope(env)); }
  // Signs the bytes exactly as given, which lets a test sign an envelope that SerializeEnvelope
  // would not produce.
  SignedMessage MessageOf(const std::string& envelope) const {
    return SignedMessage{envelope, base::secp256k1::Sign(key, Digest(envelope)).value(), pub, address};
  }
};

TEST(SignDocumentTest, GoldenLayout) {
  // Empty strings and a zero account number are left out altogether, so a document of defaults has
  // no bytes.
  EXPECT_EQ(SignDocument("", "", "", 0), "");
  // The tag 20 is field 4 as a varint. The low seven bits of 300 are 2c, which become ac with the
  // continuation bit, and the remaining 2 follows as 02.
  EXPECT_EQ(HexEncode(SignDocument("", "", "", 300)), "20ac02");
  // 0a 01 42 is field 1 with the one byte "B", and 1a 03 opens field 3 with the three bytes of
  // "c-1". The empty field 2 and the zero account leave no trace.
  EXPECT_EQ(HexEncode(SignDocument("B", "", "c-1", 0)), "0a01421a03632d31");
  EXPECT_EQ(HexEncode(SignDocument("b", "a", "c", 1)), "0a01621201611a01632001");
}

TEST(VerifyTransactionTest, AcceptsTheSignedTransactionAndItsHighS) {
  Signer s;
  auto tx = s.Tx("talmo-1", 7);
  EXPECT_TRUE(VerifyTransaction("talmo-1", 7, tx).has_value());
  // If (r, s) is a valid ECDSA signature, so is (r, n - s). Verification takes both forms and does
  // not insist on the low one.
  tx.signatures[0] = base::secp256k1::NegateS(tx.signatures[0]);
  EXPECT_TRUE(VerifyTransaction("talmo-1", 7, tx).has_value());
  tx.address.clear();  // no stated address: nothing to compare
  EXPECT_TRUE(VerifyTransaction("talmo-1", 7, tx).has_value());
}

TEST(VerifyTransactionTest, Errors) {
  Signer s;
  const auto good = s.Tx("talmo-1", 7);
  const std::string uncompressed = base::secp256k1::PublicKeyOf(s.key, false).value();
  struct Case {
    const char* name;
    // Plain function pointers take lambdas without captures only, so the uncompressed key is
    // handed in as the second argument.
    void (*mutate)(DecodedTransaction&, const std::string&);
    const char* error;
  } cases[] = {
      {"two signatures", [](DecodedTransaction& t, const std::string&) { t.signatures.push_back(t.signatures[0]); },
       "exactly one signature is required"},
      {"none", [](DecodedTransaction& t, const std::string&) { t.signatures.clear(); },
       "exactly one signature is required"},
      {"65-byte key", [](DecodedTransaction& t, const std::string& u) { t.public_key = u; },
       "compressed secp256k1 public key must be 33 bytes"},
      {"unknown key format", [](DecodedTransaction& t, const std::string&) { t.public_key[0] = 5; },
       "invalid secp256k1 public key: invalid public key: unsupported format: 5"},
      {"other address", [](DecodedTransaction& t, const std::string&) { t.address = EncodeAddress(std::string(20, '\0'), "talmo").value(); },
       "signer address does not match public key"},
      {"short signature", [](DecodedTransaction& t, const std::string&) { t.signatures[0].pop_back(); },
       "signature must use Cosmos 64-byte r|s encoding"},
      {"zero r", [](DecodedTransaction& t, const std::string&) { t.signatures[0].replace(0, 32, std::string(32, '\0')); },
       "signature scalar is invalid"},
      {"changed body", [](DecodedTransaction& t, const std::string&) { t.body_bytes += "x"; },
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that the changes do not add up and the error belongs to this
    // one alone.
    auto tx = good;
    c.mutate(tx, uncompressed);
    auto r = VerifyTransaction("talmo-1", 7, tx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // The chain id and account number are part of what is signed.
  EXPECT_EQ(VerifyTransaction("talmo-2", 7, good).error().Text(), "signature verification failed");
  EXPECT_EQ(VerifyTransaction("talmo-1", 8, good).error().Text(), "signature verification failed");
}

TEST(ParseWireTest, DecodesInOrderAndNamesTheFailingField) {
  Signer s;
  // The empty first field is deliberate: an empty body is valid and decodes to an empty string.
  auto json = EncodeWireTransaction(WireTransaction{"", Base64Encode("auth"), {Base64Encode("sig")}, Base64Encode(s.pub),
                                                    s.address, "HASH"});
  auto wire = DecodeWireTransaction(json);
  ASSERT_TRUE(wire.has_value());
  auto tx = ParseWire(*wire);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->body_bytes, "");
  EXPECT_EQ(tx->auth_info_bytes, "auth");
  EXPECT_EQ(tx->signatures, std::vector<std::string>{"sig"});
  EXPECT_EQ(tx->address, s.address);

  WireTransaction bad = *wire;
  bad.signatures = {"c2ln", "c2ln"};
  // Three characters are an incomplete group, so the decoder stops at byte 3, where the fourth is
  // missing. The index in the error counts from zero and names the third signature.
  bad.signatures.push_back("c2l");  // padding required
  EXPECT_EQ(ParseWire(bad).error().Text(), "decode signature[2]: illegal base64 data at input byte 3");
  // The bad signature is still in place, yet public_key is named, so the key is decoded before the
  // signatures. The next change shows that body_bytes comes before both.
  bad.public_key = "!!!!";
  EXPECT_EQ(ParseWire(bad).error().Text(), "decode public_key: illegal base64 data at input byte 0");
  bad.body_bytes = "a===";
  // The prefix is 18 characters long; the position that follows is left open.
  EXPECT_EQ(ParseWire(bad).error().Text().substr(0, 18), "decode body_bytes:");
}

// Agrees with the domain, purpose, chain and nonce that the tests pass to VerifyMessage, and is
// valid from 1000 to 2000. A test changes its own copy.
MessageEnvelope Envelope() {
  return MessageEnvelope{"talmo.message.v1", "talmo.dev", "login", "talmo-1", "n-1", 1000, 2000, "payload"};
}

TEST(VerifyMessageTest, ValidityWindow) {
  Signer s;
  const auto msg = s.Message(Envelope());
  struct Case {
    int64_t now;
    bool ok;
  } cases[] = {{941, true}, {940, true}, {939, false}, {1500, true}, {2000, true}, {2001, false}};
  for (const auto& c : cases) {
    auto r = VerifyMessage("talmo.dev", "login", "talmo-1", "n-1", msg, c.now);
    EXPECT_EQ(r.has_value(), c.ok) << c.now;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "signed message is outside its validity window");
    }
  }
}

TEST(VerifyMessageTest, Errors) {
  Signer s;
  const auto msg = s.Message(Envelope());
  auto check = [&](const SignedMessage& m, std::string_view nonce, const char* error) {
    // The time 1500 lies inside the window, so it cannot be the cause of a refusal. A failed
    // ASSERT leaves just this lambda, and the later checks still run.
    auto r = VerifyMessage("talmo.dev", "login", "talmo-1", nonce, m, 1500);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().Text(), error);
  };
  check(msg, "n-2", "message signing domain does not match request");
  auto env = Envelope();
  env.schema_version = "talmo.message.v2";
  check(s.Message(env), "n-1", "signed message envelope is incomplete");
  env = Envelope();
  env.nonce.clear();
  // The expected nonce is empty too, so a mere comparison would match. An empty nonce has to be
  // refused as incomplete.
  check(s.Message(env), "", "signed message envelope is incomplete");
  auto other = msg;
  other.address = EncodeAddress(std::string(20, '\x01'), "talmo").value();
  check(other, "n-1", "message address does not match public key");
  auto changed = msg;
  // The signature stays the old one and only the payload differs, so the fields compared with the
  // request still match and the signature check has to catch it.
  changed.envelope = SerializeEnvelope(MessageEnvelope{"talmo.message.v1", "talmo.dev", "login", "talmo-1", "n-1",
                                                       1000, 2000, "other"});
  check(changed, "n-1", "signature verification failed");
  auto cut = msg;
  // One byte short, the last field cannot be read whole, so parsing fails before the signature
  // matters.
  cut.envelope.pop_back();
  check(cut, "n-1", "unexpected EOF");
}

TEST(VerifyMessageTest, UnknownFieldsAreSkippedButSigned) {
  Signer s;
  std::string bytes = SerializeEnvelope(Envelope());
  bytes += HexDecode("4a0378797a").value();  // field 9, "xyz"
  auto env = ParseMessageEnvelope(bytes);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->payload, "payload");
  // The signature covers the extra field. Verification must hash the received bytes: serializing
  // the parsed envelope again would drop the field and change the digest.
  auto msg = s.MessageOf(bytes);
  EXPECT_TRUE(VerifyMessage("talmo.dev", "login", "talmo-1", "n-1", msg, 1500).has_value());
  // An uncompressed key is accepted for messages; its address is that of the 65 bytes.
  msg.public_key = base::secp256k1::PublicKeyOf(s.key, false).value();
  // The signature still fits, since both encodings name the same curve point. The stated address
  // was derived from the 33-byte form and would no longer match, so it is cleared.
  msg.address.clear();
  EXPECT_TRUE(VerifyMessage("talmo.dev", "login", "talmo-1", "n-1", msg, 1500).has_value());
}

TEST(ParseMessageEnvelopeTest, LaterFieldsReplaceAndWrongTypesAreSkipped) {
  std::string bytes = SerializeEnvelope(Envelope());
  bytes += HexDecode("2a026e32").value();  // nonce again: "n2"
  // The tag 32 is field 6 with a length, but the issue time is a varint. The five bytes are passed
  // over and the earlier 1000 stays.
  bytes += HexDecode("3205ffffffffff").value();  // field 6 as bytes: skipped
  auto env = ParseMessageEnvelope(bytes);
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  EXPECT_EQ(env->nonce, "n2");
  EXPECT_EQ(env->issued_at_unix, 1000);
  // Negative times travel as ten-byte two's-complement varints.
  auto neg = Envelope();
  neg.issued_at_unix = -5;
  EXPECT_EQ(ParseMessageEnvelope(SerializeEnvelope(neg))->issued_at_unix, -5);
}

TEST(AddressTest, EncodeDecode) {
  // Twenty zero bytes are 160 bits, or 32 groups of five, and bech32 writes a zero group as "q".
  // The last six characters are the checksum.
  const std::string zero = "talmo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhh3mjr";
  EXPECT_EQ(EncodeAddress(std::string(20, '\0'), "talmo").value(), zero);
  EXPECT_EQ(DecodeAddress(zero, "talmo").value(), std::string(20, '\0'));
  std::string upper;
  for (char c : zero) upper.push_back(static_cast<char>(std::toupper(c)));
  EXPECT_EQ(DecodeAddress(upper, "talmo").value(), std::string(20, '\0'));
  std::string mixed = zero;
  // Bech32 allows all lower or all upper case but no mixture, so one capital letter is enough to
  // refuse the string.
  mixed[0] = 'T';
  EXPECT_EQ(DecodeAddress(mixed, "talmo").error().Text(),
            "decode bech32 address: string not all lowercase or all uppercase");
  EXPECT_EQ(DecodeAddress(zero, "cosmos").error().Text(), "unexpected address prefix \"talmo\"");
  EXPECT_EQ(EncodeAddress("abc", "talmo").error().Text(), "invalid address payload length 3");
  // A well-formed bech32 string of another payload length.
  auto groups = std::vector<uint8_t>(24, 0);
  // 24 groups of five bits are 120 bits, or 15 bytes. The prefix and checksum are good, so the
  // length is what gets it refused.
  EXPECT_EQ(DecodeAddress(base::bech32::Encode("talmo", groups), "talmo").error().Text(),
            "invalid address payload length 15");
  EXPECT_EQ(Address("abc", "talmo").error().Text(),
            "invalid secp256k1 public key: malformed public key: invalid length: 3");
}

}  // namespace
}  // namespace talmo::signing
