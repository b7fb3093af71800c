// secp256k1 keys and ECDSA with 64-byte r|s signatures over a caller-made 32-byte digest
// (libcrypto underneath). Public keys are parsed as SEC 1 says: 33-byte compressed (02/03) or
// 65-byte uncompressed (04) and hybrid (06/07) forms, each point checked to be on the curve.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace talmo::base::secp256k1 {

// The affine point of a public key, as two 32-byte big-endian coordinates. Errors (kInvalid):
// "malformed public key: invalid length: N", "invalid public key: unsupported format: 5",
// "invalid public key: x >= field prime", "invalid public key: y >= field prime",
// "invalid public key: x coordinate X is not on the secp256k1 curve",
// "invalid public key: [X,Y] not on secp256k1 curve",
// "invalid public key: y oddness does not match specified value of true".
struct Point {
  std::string x;
  std::string y;
};
Result<Point> ParsePublicKey(std::string_view key);

// 33-byte compressed form of a point.
std::string Compress(const Point& p);

// The public key of a 32-byte private scalar in [1, n-1]; compressed (33) or uncompressed (65).
Result<std::string> PublicKeyOf(std::string_view private_key, bool compressed = true);

// The SEC 1 / RFC 5915 ECPrivateKey DER of a 32-byte private scalar: version 1, the key, the
// curve's OID 1.3.132.0.10 and the uncompressed public key.
Result<crypto::SecretBytes> MarshalECPrivateKey(std::string_view private_key);

// A 64-byte r|s signature of `digest` (32 bytes). s is not normalised.
Result<std::string> Sign(std::string_view private_key, std::string_view digest);

// Outcome of Verify beyond "valid": the scalar check fails before the curve arithmetic.
enum class VerifyResult { kValid, kBadScalar, kMismatch };
// `signature` must be 64 bytes and `point` come from ParsePublicKey; any s (low or high) verifies.
VerifyResult Verify(const Point& point, std::string_view signature, std::string_view digest);

// n - s for a 64-byte r|s signature (the other valid s of the same r).
std::string NegateS(std::string_view signature);

}  // namespace talmo::base::secp256k1
