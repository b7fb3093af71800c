/*
 * Turns bytes, paths and system errors into text fit for messages, and reads hexadecimal back into
 * bytes. Quoting and trimming both walk their input one decoded rune at a time, while the escapes
 * and the hex dump share one digit writer. No state is kept between calls. Results are new
 * strings, except that trimming returns a view into the caller's buffer, which must outlive it.
 */
#include "internal/common.h"

#include <cerrno>
#include <cstring>

#include "chromadb/hash_embed.h"

namespace talmo::rerori {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, and drops higher bits: 0x1F with 4 digits gives
// "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

// Takes a code point, not a byte: 0x85 and 0xA0 are spaces only once decoded.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    size_t n = 0;
    const char32_t r = talmo::chromadb::DecodeRune(s, &n);
    // A real U+FFFD takes three bytes, so a length of one marks an invalid byte, which is escaped
    // as it stands: 0xFF gives \xff.
    if (r == 0xFFFD && n == 1) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(n);
    // Tested before IsPrint, since both characters are printable and would otherwise go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (talmo::chromadb::IsPrint(r)) {
      talmo::chromadb::AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // A capital followed by another capital is kept, so an acronym at the start keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!IsSpace(talmo::chromadb::DecodeRune(s, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = 0;
    const char32_t r = talmo::chromadb::DecodeRune(s.substr(start), &n);
    // The decoded rune must end exactly at the end of the view. For 'a' followed by a stray 0xA0,
    // decoding starts at 'a' and covers one byte of two, so trimming stops.
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<uint8_t>(c), 2);
  return out;
}

Result<std::string> Unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first so that text[i + 1] stays in bounds below. Empty input passes and gives an empty
  // string.
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex digit");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string Paint(std::string_view colour, std::string_view text) {
  std::string out(colour);
  out += text;
  // The reset ends every attribute, so painted text nested inside another colour ends the outer
  // colour too.
  out += ansi::kReset;
  return out;
}

}  // namespace talmo::rerori
