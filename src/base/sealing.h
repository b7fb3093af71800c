// Password-based sealing primitives: Argon2id key derivation (libargon2, four lanes) and
// AES-256-GCM authenticated encryption (libcrypto) with a 12-byte nonce and a 16-byte tag
// appended to the ciphertext.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace talmo::base::crypto {

inline constexpr uint32_t kArgon2Lanes = 4;
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Argon2id (version 0x13) of `password` and `salt`: `time` passes over `memory_kib` KiB with
// `lanes` lanes, `length` bytes out. Bad parameters fail (kInvalid).
Result<SecretBytes> Argon2id(std::string_view password, std::string_view salt, uint32_t time,
                             uint32_t memory_kib, size_t length, uint32_t lanes = kArgon2Lanes);

// Ciphertext with its tag appended. The key must be 32 bytes and the nonce 12.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad = {});
// Fails with "aes-gcm: message authentication failed" (kInvalid) on any tampering.
Result<SecretBytes> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad = {});

}  // namespace talmo::base::crypto
