// Pane pictures on the terminal through the kitty graphics protocol: the image sent as 32-bit
// RGBA and placed virtually, shown by Unicode placeholder characters the layout prints as
// coloured text, and deleted when the frame is discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bitmapgfx/raster.h"

namespace talmo::bitmapgfx {

// Where escape sequences go (the shell's terminal output, under its graphics output lock); an
// empty function is no writer.
using Writer = std::function<base::Result<void>(std::string_view)>;

// Sends `image` under `id` in chunks of 4,096 Base64 characters, then places it over
// columns x rows cells for Unicode placeholders, without moving the cursor. Argument errors are
// returned before anything is written; the first failed write ends the transmission.
base::Result<void> TransmitPlacement(const Writer& w, int64_t id, const Image* image, int columns, int rows);

// One line per cell row: the id's low 24 bits as the foreground colour, then one placeholder per
// column marked with its row, its column and (when not 0) the id's high byte. `color` has no
// effect. No lines for an empty size or an id outside 0 .. 2^32 - 1.
std::vector<std::string> PlaceholderLines(int64_t id, int columns, int rows, std::string_view color);

// Deletes the image `id`, its placements and its data in the terminal.
base::Result<void> Delete(const Writer& w, int64_t id);

// The protocol's row/column diacritic number n; the last one known for every n beyond.
char32_t placeholderDiacritic(int n);

// The first entries of the protocol's table of row and column diacritics (diacritics.cpp).
inline constexpr int kPlaceholderDiacriticCount = 264;
extern const char32_t kPlaceholderDiacritics[kPlaceholderDiacriticCount];

}  // namespace talmo::bitmapgfx
