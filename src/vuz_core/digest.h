// The digest text every hash and root of the session evidence uses: "sha256:" followed by the 64
// lower-case hexadecimal digits of a SHA-256 digest.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"

namespace talmo::vuz_core {

inline constexpr std::string_view kDigestPrefix = "sha256:";

// Digest text of `data`.
std::string sha256Hex(std::string_view data);
// Digest text of an already computed digest.
std::string DigestText(const base::crypto::Sha256Digest& digest);
// True when `text` is exactly the digest text of `digest` (no allocation; for hot loops).
bool DigestTextEquals(std::string_view text, const base::crypto::Sha256Digest& digest);

}  // namespace talmo::vuz_core
