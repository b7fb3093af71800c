/*
 * Writes SHA-256 digests as prefixed hexadecimal text; building and comparing share WriteText, so
 * both follow one format.
 */
#include "vuz_core/digest.h"

#include <cstring>

namespace talmo::vuz_core {

namespace {

// The prefix's 7 characters plus two digits for each of 32 bytes: 71.
constexpr size_t kTextSize = 7 + 64;

// Fills exactly kTextSize characters at `out` without a terminator; byte 0xAF becomes "af".
void WriteText(const base::crypto::Sha256Digest& digest, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(out, kDigestPrefix.data(), kDigestPrefix.size());
  out += kDigestPrefix.size();
  for (uint8_t b : digest) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 15];
  }
}

}  // namespace

std::string DigestText(const base::crypto::Sha256Digest& digest) {
  std::string out(kTextSize, '\0');
  WriteText(digest, out.data());
  return out;
}

bool DigestTextEquals(std::string_view text, const base::crypto::Sha256Digest& digest) {
  // Guards the memcmp below, which reads kTextSize bytes of `text`.
  if (text.size() != kTextSize) return false;
  char buf[kTextSize];
  WriteText(digest, buf);
  return std::memcmp(buf, text.data(), kTextSize) == 0;
}

std::string sha256Hex(std::string_view data) { return DigestText(base::crypto::Sha256Sum(data)); }

}  // namespace talmo::vuz_core
