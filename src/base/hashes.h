// Digests used by account addresses: RIPEMD-160 (libcrypto) and the original Keccak-256 (the
// pre-standard padding 0x01, not SHA3-256's 0x06), which libcrypto does not offer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace talmo::base::crypto {

using Ripemd160Digest = std::array<uint8_t, 20>;
using Keccak256Digest = std::array<uint8_t, 32>;

Ripemd160Digest Ripemd160Sum(std::string_view data);
Keccak256Digest Keccak256Sum(std::string_view data);

}  // namespace talmo::base::crypto
