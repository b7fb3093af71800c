/*
 * Seals a manifest under a one-time data key and wraps that key for the holder of an X25519 key.
 * EncryptManifest gives out the data key that WrapDEK takes, and UnwrapDEK reverses the wrapping
 * by rebuilding the same shared secret, info text and wrapping key. Project id and proof root must
 * therefore be the same bytes on both sides. No state is kept between calls, and the first failure
 * ends a call.
 */
#include "proofwire/envelope.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/x25519.h"
#include "base/xchacha20poly1305.h"
#include "proofwire/digest.h"

namespace talmo::proofwire {

namespace {

using base::Fail;
using base::Result;
using base::crypto::SecretBytes;

constexpr std::string_view kEnvelopeInfoPrefix = "talmo.proof-key-envelope.v1|";
constexpr size_t kNonceSize = 24;
constexpr size_t kKeySize = 32;
constexpr size_t kTagSize = 16;
// 32 + 24 + 16 = 72 bytes, the size with an empty sealed text; a wrapped 32-byte key makes it 104.
constexpr size_t kShortestWrappedKey = kKeySize + kNonceSize + kTagSize;

// Exactly `n` bytes of `random`; a source that ends first fails as a reader that ran dry.
Result<std::string> ReadFull(const RandomSource& random, size_t n) {
  if (!random) return base::crypto::RandomBytes(n);
  std::string out(n, '\0');
  size_t done = 0;
  // A source may give less than asked: for n = 24, reads of 10 and 14 fill the buffer, while 10
  // and then 0 fails with "unexpected EOF" and the part already read is wiped.
  while (done < n) {
    auto got = random(std::span<char>(out.data() + done, n - done));
    if (!got || *got == 0) {
      base::crypto::Cleanse(out);
      if (!got) return Fail(std::move(got).error());
      return Fail(base::Error(done == 0 ? "EOF" : "unexpected EOF", base::ErrorKind::kIO));
    }
    done += std::min(*got, n - done);
  }
  return out;
}

Result<SecretBytes> ReadSecret(const RandomSource& random, size_t n) {
  auto bytes = ReadFull(random, n);
  if (!bytes) return Fail(std::move(bytes).error());
  return SecretBytes(std::move(*bytes));
}

// Serves twice, as HKDF info and as associated data of the sealed key, so a change to the order or
// separators makes existing envelopes impossible to open.
std::string EnvelopeInfo(std::string_view project_id, std::string_view proof_root, std::string_view key_id) {
  std::string info(kEnvelopeInfoPrefix);
  info.append(project_id).append("|").append(proof_root).append("|").append(key_id);
  return info;
}

// The wrapping key: HKDF-SHA-256 of the shared secret, salted with SHA-256 of the proof root's
// text, for `info`.
Result<SecretBytes> deriveWrapKey(const SecretBytes& shared, std::string_view proof_root, std::string_view info) {
  // Hashes the root's text as given, any prefix included, not the digest it spells.
  const auto salt = base::crypto::Sha256Sum(proof_root);
  auto key = base::crypto::HkdfSha256(shared.view(),
                                      std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                                      info, kKeySize);
  if (!key) return Fail(std::move(key).error());
  return SecretBytes(std::move(*key));
}

// Both directions meet here: wrapping passes the ephemeral private key with the recipient's public
// one, unwrapping the recipient's private key with the ephemeral public one, and X25519 gives both
// the same secret.
Result<SecretBytes> Agree(std::string_view private_key, std::string_view public_key) {
  auto shared = base::crypto::X25519(private_key, public_key);
  if (!shared) return Fail(std::move(shared).error());
  return SecretBytes(std::move(*shared));
}

}  // namespace

Result<EncryptedManifest> EncryptManifest(const RandomSource& random, std::string_view manifest,
                                          std::string_view project_id, std::string_view proof_root) {
  // The 32 key bytes are read before the 24 nonce bytes; swapping the reads would change the
  // object a fixed source produces.
  auto key = ReadSecret(random, kDataKeySize);
  if (!key) return Fail(std::move(key).error());
  auto nonce = ReadFull(random, kNonceSize);
  if (!nonce) return Fail(std::move(nonce).error());
  std::string ad(kManifestSchema);
  ad.append("|").append(project_id).append("|").append(proof_root);
  auto sealed = base::crypto::XChaCha20Poly1305Seal(key->view(), *nonce, manifest, ad);
  if (!sealed) return Fail(std::move(sealed).error());

  EncryptedManifest out;
  // 6 + 24 + (manifest + 16) bytes: a 100-byte manifest gives a 146-byte object.
  out.Object.reserve(kManifestMagic.size() + nonce->size() + sealed->size());
  out.Object.append(kManifestMagic).append(*nonce).append(*sealed);
  out.CID = Digest(out.Object);
  out.DataKey = std::move(*key);
  return out;
}

Result<KeyEnvelope> WrapDEK(const RandomSource& random, std::string_view data_key,
                            std::string_view recipient_public_key, std::string_view recipient_id,
                            std::string_view key_id, std::string_view project_id, std::string_view proof_root) {
  if (data_key.size() != kDataKeySize || recipient_public_key.size() != kKeySize) {
    return Fail(base::Error("DEK and X25519 public key must each be 32 bytes", base::ErrorKind::kInvalid));
  }
  auto ephemeral = ReadSecret(random, kKeySize);
  if (!ephemeral) return Fail(std::move(ephemeral).error());
  auto ephemeral_public = base::crypto::X25519PublicKey(ephemeral->view());
  if (!ephemeral_public) return Fail(std::move(ephemeral_public).error());
  auto shared = Agree(ephemeral->view(), recipient_public_key);
  if (!shared) return Fail(std::move(shared).error());
  ephemeral->Wipe();  // its work is done once the secret is agreed

  const std::string info = EnvelopeInfo(project_id, proof_root, key_id);
  auto wrap_key = deriveWrapKey(*shared, proof_root, info);
  if (!wrap_key) return Fail(std::move(wrap_key).error());
  shared->Wipe();
  auto nonce = ReadFull(random, kNonceSize);
  if (!nonce) return Fail(std::move(nonce).error());
  auto sealed = base::crypto::XChaCha20Poly1305Seal(wrap_key->view(), *nonce, data_key, info);
  if (!sealed) return Fail(std::move(sealed).error());

  std::string wrapped;
  wrapped.reserve(kWrappedKeySize);
  // UnwrapDEK slices by these offsets: public key at 0, nonce at 32, sealed key at 56.
  wrapped.append(*ephemeral_public).append(*nonce).append(*sealed);
  KeyEnvelope env;
  env.RecipientID = std::string(recipient_id);
  // Kept in the envelope because UnwrapDEK rebuilds the info from it; another id here makes the
  // opening fail.
  env.KeyID = std::string(key_id);
  env.Algorithm = std::string(kEnvelopeAlgorithm);
  env.WrappedKey = base::encoding::Base64Encode(wrapped);
  return env;
}

Result<SecretBytes> UnwrapDEK(const KeyEnvelope& envelope, std::string_view private_key,
                              std::string_view project_id, std::string_view proof_root) {
  if (envelope.Algorithm != kEnvelopeAlgorithm || private_key.size() != kKeySize) {
    return Fail(base::Error("unsupported envelope or invalid recipient key", base::ErrorKind::kInvalid));
  }
  auto raw = base::encoding::Base64Decode(envelope.WrappedKey);
  if (!raw) return Fail(std::move(raw).error());
  // Must come before the slicing below: substr throws when its start lies past the end.
  if (raw->size() < kShortestWrappedKey) {
    return Fail(base::Error("truncated key envelope", base::ErrorKind::kInvalid));
  }
  const std::string_view bytes = *raw;
  auto shared = Agree(private_key, bytes.substr(0, kKeySize));
  if (!shared) return Fail(std::move(shared).error());
  const std::string info = EnvelopeInfo(project_id, proof_root, envelope.KeyID);
  auto wrap_key = deriveWrapKey(*shared, proof_root, info);
  if (!wrap_key) return Fail(std::move(wrap_key).error());
  shared->Wipe();
  // A wrong project id, proof root, key id or 32-byte private key shows up here as a failed tag
  // check, because each feeds the wrapping key.
  auto key = base::crypto::XChaCha20Poly1305Open(wrap_key->view(), bytes.substr(kKeySize, kNonceSize),
                                                 bytes.substr(kKeySize + kNonceSize), info);
  if (!key) return Fail(std::move(key).error());
  return SecretBytes(std::move(*key));
}

}  // namespace talmo::proofwire
