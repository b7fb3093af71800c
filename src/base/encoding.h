// Text forms of binary data: Base64 (standard or URL alphabet, padded or raw) and hexadecimal.
// Decoding is exact: any character outside the alphabet, a misplaced or missing "=" or a length
// that cannot come from encoding is an error naming the offending input byte. As in common
// decoders, carriage returns and line feeds are skipped and unused low bits of the last
// character are not checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::encoding {

enum class Base64Alphabet { kStd, kURL };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  bool padded = true;
};

inline constexpr Base64Form kStdBase64{Base64Alphabet::kStd, true};
inline constexpr Base64Form kRawStdBase64{Base64Alphabet::kStd, false};
inline constexpr Base64Form kURLBase64{Base64Alphabet::kURL, true};
inline constexpr Base64Form kRawURLBase64{Base64Alphabet::kURL, false};

std::string Base64Encode(std::string_view data, Base64Form form = kStdBase64);
// Errors read "illegal base64 data at input byte N" (kInvalid).
Result<std::string> Base64Decode(std::string_view text, Base64Form form = kStdBase64);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
// Accepts both cases. Errors: "hex: odd length hex string",
// "hex: invalid byte: U+0067 'g'" (kInvalid).
Result<std::string> HexDecode(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace talmo::base::encoding
