// ECDSA on NIST P-256 for the pod's identity: key generation from random bytes, the public key,
// deterministic signatures (RFC 6979 nonces, so no signature depends on the random source) and
// the DER forms of the keys (SEC 1 private key, SubjectPublicKeyInfo). Points are added with
// complete formulas and scalars multiplied in fixed windows with constant-time table lookups,
// so the work done does not depend on the secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common.h"

namespace talmo::rerori::tee {

// A private scalar in [1, n-1], 32 big-endian bytes.
struct PrivateKey {
  std::array<uint8_t, 32> d{};
};

// A private key from 32 bytes when they encode a scalar in [1, n-1]; the caller draws again
// otherwise.
Result<PrivateKey> PrivateKeyFromBytes(std::string_view bytes32);

// The uncompressed public point 04 || X || Y (65 bytes).
std::string PublicPoint(const PrivateKey& key);

// ECDSA signature of a SHA-256 digest: r and s as fixed 32-byte big-endian values, r then s.
std::string SignDigest(const PrivateKey& key, const std::array<uint8_t, 32>& digest);

// DER of the SubjectPublicKeyInfo of the key's public point.
std::string MarshalPublicKey(const PrivateKey& key);
// DER of the SEC 1 ECPrivateKey (version 1, the scalar, the P-256 curve, the public point).
std::string MarshalPrivateKey(const PrivateKey& key);
// Reads an SEC 1 ECPrivateKey of P-256; the curve parameters may be absent, another curve fails.
Result<PrivateKey> ParsePrivateKey(std::string_view der);

}  // namespace talmo::rerori::tee
