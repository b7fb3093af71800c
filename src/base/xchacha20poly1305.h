// XChaCha20-Poly1305 authenticated encryption (the IETF construction with a 24-byte nonce): a
// 32-byte key seals a message and its associated data into ciphertext followed by a 16-byte tag,
// and opening checks the tag over both before any plaintext is returned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::crypto {

inline constexpr size_t kXChaCha20Poly1305KeySize = 32;
inline constexpr size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr size_t kXChaCha20Poly1305TagSize = 16;

// The message sealed under `key` and `nonce` with `associated_data` bound in: the ciphertext
// (as long as the message) followed by the tag. Fails on a key or nonce of another length.
Result<std::string> XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                          std::string_view message, std::string_view associated_data);

// The message of `sealed` (ciphertext then tag). Fails with "chacha20poly1305: message
// authentication failed" when the key, nonce, associated data or any sealed byte differs from
// sealing, and on a key or nonce of another length.
Result<std::string> XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view associated_data);

}  // namespace talmo::base::crypto
