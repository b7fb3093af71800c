// The fixed 7 x 13 bitmap font pane pictures are drawn with: the X11 misc-fixed 7x13 glyphs for
// printable ASCII and U+FFFD, converted once into font_7x13.cpp by tools/convert_font.py.
#pragma once

#include <array>
#include <cstdint>

namespace talmo::bitmapgfx {

inline constexpr int kFontAdvance = 7;
inline constexpr int kFontGlyphWidth = 6;
inline constexpr int kFontAscent = 11;
inline constexpr int kFontDescent = 2;
inline constexpr int kFontHeight = kFontAscent + kFontDescent;

// One glyph placed in its 7 x 13 cell (baseline under row 10): rows top to bottom, bit 0x80 the
// left column.
using GlyphRows = std::array<uint8_t, kFontHeight>;

// U+0020 to U+007E in order, then U+FFFD.
inline constexpr int kFontGlyphCount = 0x7F - 0x20 + 1;
extern const GlyphRows kFontGlyphs[kFontGlyphCount];

// The glyph drawn for `ch`: its own for printable ASCII, U+FFFD's for every other character.
inline const GlyphRows& FontGlyph(char32_t ch) {
  if (ch >= 0x20 && ch <= 0x7E) return kFontGlyphs[ch - 0x20];
  return kFontGlyphs[kFontGlyphCount - 1];
}

}  // namespace talmo::bitmapgfx
