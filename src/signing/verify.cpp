/*
 * Verifies signed transactions and signed messages, and converts between public keys, 20-byte
 * payloads and bech32 addresses. A transaction goes through ParseWire, which undoes the Base64,
 * and then VerifyTransaction, which rebuilds the sign document and checks the signature over its
 * SHA-256. VerifyMessage instead parses the received envelope, compares it with the request and
 * the clock, and checks the signature over the envelope bytes as received. Both paths derive the
 * address from the public key and end in verifyDigest. No state is kept between calls.
 */
#include <fmt/format.h>

#include "base/bech32.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hashes.h"
#include "base/protowire.h"
#include "base/secp256k1.h"
#include "base/text.h"
#include "signing/signing.h"

namespace talmo::signing {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

namespace {

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

std::string DigestOf(std::string_view bytes) {
  const auto d = base::crypto::Sha256Sum(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Expects the 32-byte digest, not the message: callers hash first with DigestOf. A malformed
// scalar and a plain mismatch give different messages but the same error kind.
Result<void> verifyDigest(std::string_view public_key, std::string_view signature, std::string_view digest) {
  // Two 32-byte numbers, r then s; a DER signature or one with a recovery byte fails on length.
  if (signature.size() != 64) return Fail(Invalid("signature must use Cosmos 64-byte r|s encoding"));
  auto point = base::secp256k1::ParsePublicKey(public_key);
  if (!point) return Fail(base::Wrap("parse public key", point.error()));
  switch (base::secp256k1::Verify(*point, signature, digest)) {
    case base::secp256k1::VerifyResult::kValid:
      return {};
    case base::secp256k1::VerifyResult::kBadScalar:
      return Fail(Invalid("signature scalar is invalid"));
    case base::secp256k1::VerifyResult::kMismatch:
      break;
  }
  return Fail(Invalid("signature verification failed"));
}

}  // namespace

// Takes the buffer by value and returns it, so calls can be chained with std::move. Leaving out an
// empty value follows the proto3 default rule; writing a zero-length field would change the signed
// bytes.
std::string appendBytes(std::string buf, uint32_t field, std::string_view value) {
  if (!value.empty()) base::protowire::AppendBytesField(buf, field, value);
  return buf;
}

std::string appendString(std::string buf, uint32_t field, std::string_view value) {
  return appendBytes(std::move(buf), field, value);
}

// Zero is left out like an empty string: account number 0 yields a sign document without field 4.
std::string appendUint64(std::string buf, uint32_t field, uint64_t value) {
  if (value != 0) base::protowire::AppendVarintField(buf, field, value);
  return buf;
}

// Fields must be appended in ascending number order, because the signature covers these exact
// bytes and the signer has to arrive at the same ones.
std::string SignDocument(std::string_view body, std::string_view auth_info, std::string_view chain_id,
                         uint64_t account_number) {
  std::string doc = appendBytes({}, 1, body);
  doc = appendBytes(std::move(doc), 2, auth_info);
  doc = appendString(std::move(doc), 3, chain_id);
  return appendUint64(std::move(doc), 4, account_number);
}

Result<DecodedTransaction> ParseWire(const WireTransaction& wire) {
  // Each row ties an input to its destination inside `out`, and the name goes into the error, as
  // in "decode public_key".
  DecodedTransaction out;
  struct Field {
    const char* name;
    const std::string& in;
    std::string& out;
  } fields[] = {
      {"body_bytes", wire.body_bytes, out.body_bytes},
      {"auth_info_bytes", wire.auth_info_bytes, out.auth_info_bytes},
      {"public_key", wire.public_key, out.public_key},
  };
  for (auto& f : fields) {
    auto bytes = base::encoding::Base64Decode(f.in);
    if (!bytes) return Fail(base::Wrap(fmt::format("decode {}", f.name), bytes.error()));
    f.out = std::move(*bytes);
  }
  // Signatures keep their order and any count passes here; VerifyTransaction is what insists on
  // exactly one.
  for (size_t i = 0; i < wire.signatures.size(); ++i) {
    auto bytes = base::encoding::Base64Decode(wire.signatures[i]);
    if (!bytes) return Fail(base::Wrap(fmt::format("decode signature[{}]", i), bytes.error()));
    out.signatures.push_back(std::move(*bytes));
  }
  out.address = wire.address;
  return out;
}

// Cheap shape checks come first, then the address, then the signature. The chain id and account
// number come from the caller, so a signature made for another chain or account gives a different
// digest and fails.
Result<void> VerifyTransaction(std::string_view chain_id, uint64_t account_number, const DecodedTransaction& tx) {
  if (tx.signatures.size() != 1) return Fail(Invalid("exactly one signature is required"));
  if (tx.public_key.size() != 33) return Fail(Invalid("compressed secp256k1 public key must be 33 bytes"));
  auto address = Address(tx.public_key, kAddressPrefix);
  if (!address) return Fail(address.error());
  // The address is optional, but one that is given must equal the address derived from the key.
  if (!tx.address.empty() && tx.address != *address) {
    return Fail(Invalid("signer address does not match public key"));
  }
  const std::string doc = SignDocument(tx.body_bytes, tx.auth_info_bytes, chain_id, account_number);
  return verifyDigest(tx.public_key, tx.signatures[0], DigestOf(doc));
}

// Reads fields in whatever order they arrive; when a field repeats, the last value wins. Unknown
// numbers are skipped, and so are known numbers with an unexpected wire type, which leaves that
// field at its default.
Result<MessageEnvelope> ParseMessageEnvelope(std::string_view bytes) {
  MessageEnvelope env;
  base::protowire::Reader r(bytes);
  while (!r.done()) {
    auto tag = r.ReadTag();
    if (!tag) return Fail(tag.error());
    std::string* text = nullptr;
    int64_t* number = nullptr;
    switch (tag->number) {
      case 1: text = &env.schema_version; break;
      case 2: text = &env.domain; break;
      case 3: text = &env.purpose; break;
      case 4: text = &env.chain_id; break;
      case 5: text = &env.nonce; break;
      case 8: text = &env.payload; break;
      case 6: number = &env.issued_at_unix; break;
      case 7: number = &env.expires_at_unix; break;
      default: break;
    }
    if (text != nullptr && tag->type == base::protowire::kBytes) {
      auto value = r.ReadBytes();
      if (!value) return Fail(value.error());
      text->assign(*value);
    } else if (number != nullptr && tag->type == base::protowire::kVarint) {
      // The cast restores negative stamps, which SerializeEnvelope writes as their unsigned 64-bit
      // two's complement value.
      auto value = r.ReadVarint();
      if (!value) return Fail(value.error());
      *number = static_cast<int64_t>(*value);
    } else {
      TALMO_TRY(r.Skip(*tag));
    }
  }
  // An omitted field and an empty one look the same here, and both fail for these five. The
  // payload and the two stamps may be absent; an absent stamp reads as 0.
  if (env.schema_version != kMessageSchemaVersion || env.domain.empty() || env.purpose.empty() ||
      env.chain_id.empty() || env.nonce.empty()) {
    return Fail(Invalid("signed message envelope is incomplete"));
  }
  return env;
}

// Inverse of ParseMessageEnvelope for the fields it knows: empty and zero values are omitted and
// come back as defaults.
std::string SerializeEnvelope(const MessageEnvelope& env) {
  std::string out = appendString({}, 1, env.schema_version);
  out = appendString(std::move(out), 2, env.domain);
  out = appendString(std::move(out), 3, env.purpose);
  out = appendString(std::move(out), 4, env.chain_id);
  out = appendString(std::move(out), 5, env.nonce);
  out = appendUint64(std::move(out), 6, static_cast<uint64_t>(env.issued_at_unix));
  out = appendUint64(std::move(out), 7, static_cast<uint64_t>(env.expires_at_unix));
  return appendBytes(std::move(out), 8, env.payload);
}

// Domain, purpose, chain id and nonce must all equal the request's, which ties the signature to
// this one request. Nonces are not remembered here, so refusing a reused one is up to the caller.
Result<void> VerifyMessage(std::string_view domain, std::string_view purpose, std::string_view chain_id,
                           std::string_view nonce, const SignedMessage& msg, int64_t now_unix) {
  auto env = ParseMessageEnvelope(msg.envelope);
  if (!env) return Fail(env.error());
  if (env->domain != domain || env->purpose != purpose || env->chain_id != chain_id || env->nonce != nonce) {
    return Fail(Invalid("message signing domain does not match request"));
  }
  // A minute of clock skew is allowed before issue, none after expiry; wide arithmetic so extreme
  // stamps cannot overflow.
  const __int128 now = now_unix;
  // With issue at 1000 and expiry at 1300, times 940 through 1300 pass, while 939 and 1301 fail.
  if (now < static_cast<__int128>(env->issued_at_unix) - 60 || now > env->expires_at_unix) {
    return Fail(Invalid("signed message is outside its validity window"));
  }
  auto address = Address(msg.public_key, kAddressPrefix);
  if (!address) return Fail(address.error());
  if (!msg.address.empty() && msg.address != *address) {
    return Fail(Invalid("message address does not match public key"));
  }
  // Hashes the envelope as received rather than a re-serialized copy, which would lose unknown
  // fields or a different field order and so change the digest.
  return verifyDigest(msg.public_key, msg.signature, DigestOf(msg.envelope));
}

// Parsing only proves that the key is a valid point; the hash runs over the key bytes as given, so
// another encoding of the same point gives another address.
Result<std::string> Address(std::string_view public_key, std::string_view prefix) {
  auto point = base::secp256k1::ParsePublicKey(public_key);
  if (!point) return Fail(base::Wrap("invalid secp256k1 public key", point.error()));
  const auto sha = base::crypto::Sha256Sum(public_key);
  const auto rip = base::crypto::Ripemd160Sum(std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
  return EncodeAddress(std::string_view(reinterpret_cast<const char*>(rip.data()), rip.size()), prefix);
}

Result<std::string> EncodeAddress(std::string_view payload, std::string_view prefix) {
  if (payload.size() != 20) return Fail(Invalid(fmt::format("invalid address payload length {}", payload.size())));
  // Bech32 carries 5-bit groups: 20 bytes are 160 bits, which make exactly 32 groups with no
  // padding left over.
  auto groups = base::bech32::ConvertBits(std::vector<uint8_t>(payload.begin(), payload.end()), 8, 5, true);
  if (!groups) return Fail(groups.error());
  return base::bech32::Encode(prefix, *groups, base::bech32::Variant::kBech32);
}

Result<std::string> DecodeAddress(std::string_view address, std::string_view prefix) {
  auto decoded = base::bech32::Decode(address);
  if (!decoded) return Fail(base::Wrap("decode bech32 address", decoded.error()));
  // Rejects an address that is well formed but belongs to another network's prefix.
  if (decoded->hrp != prefix) {
    return Fail(Invalid(fmt::format("unexpected address prefix {}", base::text::Quote(decoded->hrp))));
  }
  // Regroups 5-bit values into bytes with padding turned off, the reverse of EncodeAddress; 32
  // groups give back 20 bytes.
  auto bytes = base::bech32::ConvertBits(decoded->data, 5, 8, false);
  if (!bytes) return Fail(base::Wrap("decode address payload", bytes.error()));
  if (bytes->size() != 20) return Fail(Invalid(fmt::format("invalid address payload length {}", bytes->size())));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace talmo::signing
