// Terminal facts the drawing code shares: how many cells a character or a text takes on screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talmo::base::term {

// Cells one code point takes: 2 for wide and fullwidth East Asian characters and emoji, 0 for
// combining marks, zero-width and control characters (ESC and tab included), 1 for the rest.
// East Asian ambiguous characters count 1.
int RuneWidth(char32_t r);
inline int ASCIIWidth(unsigned char c) { return (c >= 0x20 && c < 0x7f) ? 1 : 0; }
// Length of the prefix of `s` made of printable ASCII (0x20-0x7e; without the blank when
// `stop_at_blank`), found eight bytes at a time: the fast lane of every measuring loop.
size_t PrintableASCIIPrefix(std::string_view s, bool stop_at_blank = false);
// Length of the prefix of `s` made of bytes below 0x80.
size_t ASCIIPrefix(std::string_view s);

// RuneWidth, also saying whether the code point may share a grapheme cluster with a neighbour
// (combining marks, joiners, emoji, Hangul jamo, controls): where no character of a text can, its
// width is the plain sum of its characters' widths.
int RuneWidth(char32_t r, bool* may_join);

// Measures text fed one code point at a time, counting each grapheme cluster once with the width
// of its first code point that has one. Feeding the pieces of a text in order gives the width of
// the whole text (callers skip escape sequences this way without copying).
class WidthMeter {
 public:
  void Add(char32_t r);
  // A run of bytes below 0x80 (no escape handling): each is its own cluster, so the run is
  // counted in bulk.
  void AddASCII(std::string_view run);
  int Width() const { return width_; }

 private:
  int width_ = 0;
  int32_t state_ = 0;
  char32_t prev_ = 0;
  bool have_prev_ = false;
  bool prev_simple_ = false;
  bool counted_ = false;
};

// Cells a text takes (WidthMeter over its code points). Invalid UTF-8 bytes count as U+FFFD (one
// cell). Escape sequences are not special here: callers skip them.
int StringWidth(std::string_view s);

}  // namespace talmo::base::term
