// X25519 key agreement (RFC 7748) over raw 32-byte keys: the public key of a private scalar and
// the shared secret of a scalar and a peer's public key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The public key of `private_key` (the scalar times the standard base point). Fails on a key of
// another length.
Result<std::string> X25519PublicKey(std::string_view private_key);

// The 32-byte shared secret of `private_key` and `peer_public_key`. Fails on keys of another
// length and on a peer key that gives the all-zero secret (a small-order point).
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key);

}  // namespace talmo::base::crypto
