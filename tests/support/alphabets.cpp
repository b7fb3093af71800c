/*
 * Builds the character tables and random draws that feed generated shell text. Categories sorts
 * each code point into its general category once, OfCategory picks from those tables, and
 * ShellCommand mixes such characters with shell syntax, calling itself for nested text. All
 * randomness comes from the Drawer passed along, so adding, removing or reordering a draw changes
 * what a given seed produces.
 */
#include "support/alphabets.h"

#include <unicode/uchar.h>

#include <iterator>
#include <string_view>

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
      // Code points come in ascending order, so one that directly follows the category's last
      // range extends it; otherwise a new range starts.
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
  // Surrogates are encoded by hand in the three-byte pattern: U+D800 becomes ED A0 80.
  if (c >= 0xD800 && c <= 0xDFFF) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    base::text::AppendRune(out, c);
  }
  return out;
}

std::string Drawer::OfCategory() {
  const auto& cats = Categories();
  const Category& cat = cats[Below(cats.size())];
  // An offset into the category's ranges laid end to end. With ranges of 3 and 5 code points,
  // offset 4 skips the first and lands on the second code point of the next.
  uint32_t at = static_cast<uint32_t>(Below(cat.size));
  for (const Range& r : cat.ranges) {
    const uint32_t n = r.last - r.first + 1;
    if (at < n) return Utf8(r.first + at);
    at -= n;
  }
  return {};
}

std::string Drawer::Control() {
  const auto k = static_cast<char32_t>(Below(32 + 1 + 32));
  // Maps 65 draws without gaps: 0 to 31 are themselves, 32 is DEL, and 33 to 64 become 0x80 to
  // 0x9F.
  return Utf8(k < 32 ? k : k == 32 ? 0x7F : 0x80 + (k - 33));
}

std::string ShellCommand(Drawer& d, bool tabs, int depth) {
  // Each holds a generated text where "X" stands.
  static const char* around[] = {"'X'",     "\"X\"",   "$'X'",       "${x:-X}",       "\"${x:-X}\"",  "$(X)",
                                 "\"$(X)\"", "$((X))",  "`X`",        "(X)",           "[[ X ]]",      "{ X; }",
                                 "# X\n",   "\\X",     "X\\\nX",     "<<EOF\nX\nEOF\n", "<<-EOF\nX\n\tEOF\n",
                                 "<<'E O F'\nX\nE O F\n", "<<\"EOF\"\nX\nEOF\n", "X<<<X"};
  static const char* between[] = {";", "&&", "||", "|", "&", "\n", ";\n", "|\n", "=", "$", "$$", ">", "<", "2>&1", "=~", "#"};
  std::string out;
  const size_t atoms = 1 + d.Below(depth == 0 ? 12 : 5);
  for (size_t k = 0; k < atoms; ++k) {
    // From depth 3 on, picks 8 to 10 fall through to the operators, which bounds the recursion.
    const size_t pick = d.Below(20);
    if (pick < 7) {
      // Letters, digits and the punctuation that quotes or opens nothing.
      static const std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./,:+@%^*?!~=";
      out += plain[d.Below(plain.size())];
    } else if (pick < 8) {
      std::string c = d.Char();
      if (c == "\t" && !tabs) c = " ";
      out += c;
    } else if (pick < 11 && depth < 3) {
      const std::string_view t = around[d.Below(std::size(around))];
      for (const char c : t) {
        // Every X is a slot filled by its own draw, so a template cannot hold a literal X.
        if (c == 'X') {
          out += ShellCommand(d, tabs, depth + 1);
        } else if (c != '\t' || tabs) {
          // Without tabs the closing line of the <<- template loses its tab and still ends the
          // here-doc.
          out += c;
        }
      }
    } else if (pick < 13) {
      out += between[d.Below(std::size(between))];
    } else {
      const size_t n = 1 + d.Below(6);
      for (size_t b = 0; b < n; ++b) out += tabs && d.OneIn(4) ? '\t' : ' ';
    }
  }
  return out;
}

}  // namespace talmo::testsupport::alphabets
