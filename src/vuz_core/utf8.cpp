/*
 * Walks a string rune by rune to replace invalid bytes; MakeValidUTF8 only scans, and hands over
 * to ValidUTF8 at the first bad byte.
 */
#include "vuz_core/utf8.h"

#include "base/text.h"

namespace talmo::vuz_core {

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    size_t size = 0;
    char32_t r = base::text::DecodeRune(s, &size);
    // Size 1 marks a bad byte: a genuine U+FFFD takes three bytes and is copied. "a\xFFb" becomes
    // five bytes.
    if (r == U'\uFFFD' && size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

void MakeValidUTF8(std::string& s) {
  std::string_view rest(s);
  while (!rest.empty()) {
    if (static_cast<unsigned char>(rest.front()) < 0x80) {
      rest.remove_prefix(1);
      continue;
    }
    size_t size = 0;
    if (base::text::DecodeRune(rest, &size) == U'\uFFFD' && size == 1) {
      // `rest` views the old content of `s`, so the scan must end here.
      s = ValidUTF8(s);
      return;
    }
    rest.remove_prefix(size);
  }
}

}  // namespace talmo::vuz_core
