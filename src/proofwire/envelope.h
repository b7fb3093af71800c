// Encryption of the proof manifest and the key envelopes that carry its data key.
//
// The manifest is sealed once with XChaCha20-Poly1305 under a fresh 32-byte data key into the
// object "TALMO1" || nonce (24) || ciphertext || tag (16), bound to the project and proof root by
// its associated data. The data key is then wrapped for each recipient with an ephemeral X25519
// agreement, an HKDF-SHA-256 wrapping key tied to project, proof root and key id, and
// XChaCha20-Poly1305: ephemeral public key (32) || nonce (24) || sealed key (48), 104 bytes.
// Data keys, ephemeral private keys, shared secrets and wrapping keys live in SecretBytes and are
// wiped when dropped; none of them is ever written to a log.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "proofwire/records.h"

namespace talmo::proofwire {

inline constexpr std::string_view kManifestMagic = "TALMO1";
inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kWrappedKeySize = 32 + 24 + 48;
// Bytes an encrypted manifest adds to the plaintext: magic, nonce and tag.
inline constexpr size_t kManifestOverhead = 6 + 24 + 16;

// A source of random bytes: fills a prefix of `buf` and returns how many bytes it wrote (0 only
// when it has nothing more), or its error. An empty source means the system's secure generator.
using RandomSource = std::function<base::Result<size_t>(std::span<char> buf)>;

struct EncryptedManifest {
  std::string Object;                 // the ciphertext object, manifest size + 46 bytes
  base::crypto::SecretBytes DataKey;  // 32 bytes; wiped when this is dropped
  std::string CID;                    // Digest of Object
};

// Seals `manifest` under a fresh data key and nonce read from `random` (in that order), with the
// associated data "talmo.proof-manifest.v1|<project id>|<proof root>". A source that runs short
// fails with its error ("unexpected EOF" when it just ends).
base::Result<EncryptedManifest> EncryptManifest(const RandomSource& random, std::string_view manifest,
                                                std::string_view project_id, std::string_view proof_root);

// Wraps the 32-byte data key for the holder of the X25519 key `recipient_public_key` (32 bytes).
// Reads the ephemeral private key, then the nonce, from `random`.
base::Result<KeyEnvelope> WrapDEK(const RandomSource& random, std::string_view data_key,
                                  std::string_view recipient_public_key, std::string_view recipient_id,
                                  std::string_view key_id, std::string_view project_id,
                                  std::string_view proof_root);

// The data key of `envelope`, opened with the recipient's 32-byte X25519 private key. Fails
// when project id, proof root or key id differ from wrapping, or any wrapped byte was changed.
base::Result<base::crypto::SecretBytes> UnwrapDEK(const KeyEnvelope& envelope, std::string_view private_key,
                                                  std::string_view project_id, std::string_view proof_root);

}  // namespace talmo::proofwire
