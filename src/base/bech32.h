// Bech32 (BIP 173) and bech32m (BIP 350) strings: encoding of five-bit groups under a
// human-readable prefix, decoding that accepts either checksum constant, and regrouping between
// bit widths. Decoding errors carry the decoder's reason as their message (kInvalid).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::base::bech32 {

enum class Variant { kBech32, kBech32m };

struct Decoded {
  std::string hrp;                 // lower case
  std::vector<uint8_t> data;       // five-bit groups, checksum removed
  Variant variant = Variant::kBech32;
};

// Lower-case prefix, "1", the groups and six checksum characters. Groups must be below 32.
std::string Encode(std::string_view hrp, const std::vector<uint8_t>& data, Variant variant = Variant::kBech32);
// Strings of 8 to 90 characters, all lower or all upper case.
Result<Decoded> Decode(std::string_view text);
// Regroups `from`-bit values into `to`-bit values. With `pad` the last group is zero-filled;
// without it leftover bits must be fewer than `from` and zero ("invalid incomplete group").
Result<std::vector<uint8_t>> ConvertBits(const std::vector<uint8_t>& in, int from, int to, bool pad);

}  // namespace talmo::base::bech32
