/*
 * Encodes and decodes bech32 and bech32m text and regroups bits for it. Encode and Decode both
 * work on five-bit groups and share HrpExpand and PolyMod, so a string carries the checksum that
 * decoding tests. The two variants differ just in the constant mixed into that checksum. Bytes
 * have to pass through ConvertBits before Encode and after Decode.
 */
#include "base/bech32.h"

#include <fmt/format.h>

#include <cctype>

namespace talmo::base::bech32 {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Keeps a 30-bit remainder: each step moves out the top five bits, shifts in the next group, and
// XORs in one generator for each bit set among those moved out. The order of the values therefore
// matters.
uint32_t PolyMod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Spreads the prefix into the high three bits of each character, a zero, then the low five bits:
// "bc" gives 3, 3, 0, 2, 3. Callers pass lower case, since the case would change the high bits.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

std::string Checksum(std::string_view hrp, const std::vector<uint8_t>& data, uint32_t constant) {
  std::vector<uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero groups hold the place of the checksum. XORing the constant into the remainder makes
  // PolyMod over the finished string equal that constant, which is what Decode compares.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = PolyMod(values) ^ constant;
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

}  // namespace

std::string Encode(std::string_view hrp, const std::vector<uint8_t>& data, Variant variant) {
  std::string lower;
  for (char c : hrp) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string out = lower + "1";
  for (uint8_t v : data) out.push_back(kCharset[v & 31]);
  out += Checksum(lower, data, variant == Variant::kBech32 ? kBech32Const : kBech32mConst);
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  if (text.size() < 8 || text.size() > 90) {
    return Fail(Invalid(fmt::format("invalid bech32 string length {}", text.size())));
  }
  bool lower = false, upper = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return Fail(Invalid(fmt::format("invalid character in string: '{}'", ch)));
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return Fail(Invalid("string not all lowercase or all uppercase"));
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The last "1" is the separator: the character set has no "1", while the prefix may contain one.
  const auto sep = s.rfind('1');
  const long one = sep == std::string::npos ? -1 : static_cast<long>(sep);
  // Requires at least one prefix character and six characters after the separator. The latter
  // keeps groups.end() - 6 below within the vector.
  if (one < 1 || static_cast<size_t>(one) + 7 > s.size()) {
    return Fail(Invalid(fmt::format("invalid separator index {}", one)));
  }
  Decoded out;
  out.hrp = s.substr(0, static_cast<size_t>(one));
  std::vector<uint8_t> groups;
  for (size_t i = static_cast<size_t>(one) + 1; i < s.size(); ++i) {
    const auto pos = kCharset.find(s[i]);
    if (pos == std::string_view::npos) {
      return Fail(Invalid(fmt::format("invalid character not part of charset: {}", static_cast<int>(s[i]))));
    }
    groups.push_back(static_cast<uint8_t>(pos));
  }
  std::vector<uint8_t> values = HrpExpand(out.hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  const uint32_t mod = PolyMod(values);
  if (mod == kBech32Const) {
    out.variant = Variant::kBech32;
  } else if (mod == kBech32mConst) {
    out.variant = Variant::kBech32m;
  } else {
    // The expected checksums are computed just for the error message, from the groups without
    // their last six.
    const std::vector<uint8_t> body(groups.begin(), groups.end() - 6);
    return Fail(Invalid(fmt::format("invalid checksum (expected (bech32={}, bech32m={}), got {})",
                                    Checksum(out.hrp, body, kBech32Const),
                                    Checksum(out.hrp, body, kBech32mConst), s.substr(s.size() - 6))));
  }
  out.data.assign(groups.begin(), groups.end() - 6);
  return out;
}

// Collects bits in acc and emits a group whenever `to` bits are waiting. From 8 to 5 bits, 255
// gives 31 with three bits left, which padding turns into 28. Going back without padding, 31 and
// 28 give 255 and two zero bits remain, which is accepted.
Result<std::vector<uint8_t>> ConvertBits(const std::vector<uint8_t>& in, int from, int to, bool pad) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if ((v >> from) != 0) return Fail(Invalid("invalid data range"));
    // Bits already emitted stay in acc and eventually shift out at the top; the mask on output
    // keeps them from showing.
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return Fail(Invalid("invalid incomplete group"));
  }
  return out;
}

}  // namespace talmo::base::bech32
