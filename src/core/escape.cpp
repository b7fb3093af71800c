/*
 * Escapes outside text for URLs, with one routine for a path segment and one for a query key or
 * value.
 */
#include "core/escape.h"

#include "base/url.h"

namespace talmo::core {

std::string EscapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return base::url::PathSegmentEscape(s);
}

std::string EscapeQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: "/" is byte 0x2F, so the digits are 2 and F and the result is "%2F".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace talmo::core
