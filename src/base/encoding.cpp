/*
 * Converts bytes to and from Base64 and hexadecimal text. The Base64 encoder indexes the alphabet
 * strings directly, while the decoder uses reverse tables built from those same strings at compile
 * time, so the two directions cannot drift apart. Both decoders read left to right and stop at the
 * first fault, returning an error and no partial output.
 */
#include "base/encoding.h"

#include <array>
#include <cstdio>

namespace talmo::base::encoding {

namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet into a table indexed by byte value. Bytes outside the alphabet hold -1, so
// one lookup both validates and decodes. `chars` must have at least 64 characters.
constexpr DecodeTable MakeTable(const char* chars) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdChars);
constexpr DecodeTable kURLTable = MakeTable(kURLChars);

Error Corrupt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Form form) {
  const char* chars = form.alphabet == Base64Alphabet::kURL ? kURLChars : kStdChars;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the padded
  // length.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  size_t rest = n - i;
  if (rest > 0) {
    // The last one or two bytes go to the top of the 24-bit group with zeros below. "M" (0x4d)
    // becomes 0x4d0000, whose first two sextets are 19 and 16, giving "TQ".
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (form.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form) {
  const DecodeTable& table = form.alphabet == Base64Alphabet::kURL ? kURLTable : kStdTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // characters in the current quantum
  size_t i = 0;
  const size_t n = text.size();
  for (; i < n; ++i) {
    // Unsigned, because a plain char may be negative and would index before the table.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = table[c];
    if (v < 0) return Fail(Corrupt(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // i is at the first "=" or at the end; `have` characters of a last quantum are pending.
  if (i < n) {
    // Padding: only allowed by the padded form, after two or three characters of a quantum.
    if (!form.padded || have < 2) return Fail(Corrupt(i));
    // "TQ==" arrives here with `have` at 2, so two "=" are required; line breaks may stand between
    // them.
    int need = 4 - have;
    size_t j = i;
    while (need > 0) {
      if (j >= n) return Fail(Corrupt(n));
      unsigned char c = static_cast<unsigned char>(text[j]);
      if (c == '\r' || c == '\n') { ++j; continue; }
      if (c != '=') return Fail(Corrupt(j));
      --need;
      ++j;
    }
    for (; j < n; ++j) {
      if (text[j] != '\r' && text[j] != '\n') return Fail(Corrupt(j));
    }
  } else if (have > 0 && (form.padded || have == 1)) {
    // The raw form may end after two or three characters of a quantum, but a single one carries 6
    // bits, less than a byte.
    return Fail(Corrupt(n));
  }
  if (have == 2) {
    // Two characters hold 12 bits, of which the low 4 are dropped: "TQ" gives 19 * 64 + 16 = 1232,
    // and 1232 >> 4 = 77, which is "M".
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (have == 3) {
    // Three characters hold 18 bits: two bytes and 2 spare low bits.
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](unsigned char c) { return HexDigitValue(static_cast<char>(c)); };
  auto invalid = [](unsigned char c) {
    char buf[64];
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(buf, sizeof buf, "hex: invalid byte: U+%04X '%c'", c, c);
    } else {
      std::snprintf(buf, sizeof buf, "hex: invalid byte: U+%04X", c);
    }
    return Error(buf, ErrorKind::kInvalid);
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Comparing i + 1 keeps empty text from underflowing, as size() - 1 would.
  for (; i + 1 < text.size(); i += 2) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(text[i + 1]);
    int hi = val(a);
    if (hi < 0) return Fail(invalid(a));
    int lo = val(b);
    if (lo < 0) return Fail(invalid(b));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad character is reported before the odd length.
    unsigned char c = static_cast<unsigned char>(text.back());
    if (val(c) < 0) return Fail(invalid(c));
    return Fail(Error("hex: odd length hex string", ErrorKind::kInvalid));
  }
  return out;
}

}  // namespace talmo::base::encoding
