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
    if (r == U'\uFFFD' && size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace talmo::vuz_core
