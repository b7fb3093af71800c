#include "support/alphabets.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace talmo::testsupport::alphabets {

const std::vector<Category>& Categories() {
  static const std::vector<Category> all = [] {
    // ICU's category codes, U_UNASSIGNED (Cn) first.
    static const char* names[U_CHAR_CATEGORY_COUNT] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
        "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    std::vector<Category> out(U_CHAR_CATEGORY_COUNT);
    for (int k = 0; k < U_CHAR_CATEGORY_COUNT; ++k) out[static_cast<size_t>(k)].name = names[k];
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      Category& cat = out[static_cast<size_t>(u_charType(static_cast<UChar32>(c)))];
      if (!cat.ranges.empty() && cat.ranges.back().last + 1 == c) {
        cat.ranges.back().last = c;
      } else {
        cat.ranges.push_back({c, c});
      }
      ++cat.size;
    }
    return out;
  }();
  return all;
}

std::string Utf8(char32_t c) {
  std::string out;
  if (c >= 0xD800 && c <= 0xDFFF) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    base::text::AppendRune(out, c);
  }
  return out;
}

std::string Drawer::OfCategory(std::string* category) {
  const auto& cats = Categories();
  const Category& cat = cats[Below(cats.size())];
  if (category) *category = cat.name;
  uint32_t at = static_cast<uint32_t>(Below(cat.size));
  for (const Range& r : cat.ranges) {
    const uint32_t n = r.last - r.first + 1;
    if (at < n) return Utf8(r.first + at);
    at -= n;
  }
  return {};
}

}  // namespace talmo::testsupport::alphabets
