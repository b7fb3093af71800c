// Whether the user's terminal shows kitty images, and the size of its cells in pixels: read once
// from the environment at start-up, never asked of the terminal.
#pragma once

#include <optional>
#include <string_view>

namespace talmo::bitmapgfx {

struct Capability {
  bool Supported = false;
  int CellPxW = 0;
  int CellPxH = 0;
  bool operator==(const Capability&) const = default;
};

// TALMO_DISABLE_BITMAP_GFX (truthy: not supported, 0 x 0), the terminal's own variables, and the
// cell size from TALMO_BITMAP_CELL_PX.
Capability Detect();

// "1", "t", "y", "on", "yes" or "true" in any case, blanks around allowed.
bool envTruthy(std::string_view value);

// "WxH" with "x", "X", "," or ":" between two positive decimal integers; anything else, and a
// size beyond kMaxCellPx, is 7 x 13.
inline constexpr int kMaxCellPx = 256;
struct CellSize {
  int W = 0;
  int H = 0;
  bool operator==(const CellSize&) const = default;
};
CellSize parseCellSizeEnv(std::optional<std::string_view> value);

}  // namespace talmo::bitmapgfx
