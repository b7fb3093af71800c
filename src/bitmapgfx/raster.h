// Drawing a pane's styled screen into an RGBA bitmap with the fixed font, one 7 x 13 pixel cell
// per emulator cell, and scaling that bitmap to the pane's size in pixels.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vteterm/terminal.h"

namespace talmo::bitmapgfx {

inline constexpr int kCellPxW = 7;
inline constexpr int kCellPxH = 13;

// An 8-bit RGBA bitmap, origin top left, rows packed without padding, colours not premultiplied
// (the form the terminal is sent). Width or height 0 is an image without pixels.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;  // Width * Height * 4 bytes: R, G, B, A

  Image() = default;
  // A transparent image (a negative size counts as 0).
  Image(int width, int height);
  bool operator==(const Image&) const = default;
  // Has at least one pixel and exactly the bytes its size needs.
  bool HasPixels() const;
};

using RGBA = std::array<uint8_t, 4>;

// "#RGB" (each digit doubled) or "#RRGGBB" as an opaque colour; a character that is not a hex
// digit counts as 0; any other text is (0, 0, 0, 0).
RGBA hexToRGBA(std::string_view text);
// Two hex digits per output byte; "bitmapgfx: invalid hex length N" when the counts differ.
base::Result<void> parseHexN(std::string_view digits, std::span<uint8_t> outputs);

// The cells as a picture: as many cells across as the first row has (at least 1), one cell row
// per row; empty rows give one transparent cell.
Image Rasterize(const std::vector<std::vector<vteterm::StyledCell>>& rows);

// `image` (when given) scaled onto a width x height picture (sizes of 0 or less count as 1): an
// axis that shrinks is area-averaged, one that grows is filtered bilinearly.
Image Downscale(const Image* image, int width, int height);

}  // namespace talmo::bitmapgfx
