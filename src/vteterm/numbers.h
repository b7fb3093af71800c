// Numbers inside control sequences and strings, read the forgiving way terminals read them.
// Values saturate at the int range, so a run of digits cannot overflow anything downstream.
#pragma once

#include <string_view>

namespace talmo::vteterm {

// The optionally signed decimal number at the start of `text` (leading blanks skipped, reading
// stops at the first other character). `def` when the text is empty, does not begin with a
// number, or the number is 0 but the text is not exactly "0", "00" or "000".
int parseInt(std::string_view text, int def);

// Up to kMaxParams numbers of a parameter list cut at ";", ":" and ","; empty pieces are
// dropped, a piece that does not begin with a number reads 0. Returns how many were stored.
inline constexpr int kMaxParams = 160;
int parseCSIParams(std::string_view text, int* out);

// Row and column (0-based) of a cursor position's parameters.
struct CupPosition {
  int row = 0;
  int col = 0;
};
CupPosition parseCUP(std::string_view text);

}  // namespace talmo::vteterm
