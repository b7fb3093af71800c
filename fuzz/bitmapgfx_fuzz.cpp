// The bitmap output's readers of outside text: the cell-size and switch variables, colour texts,
// and screens of any characters drawn and scaled. Line 1 is TALMO_BITMAP_CELL_PX, every later line
// a row of cells whose characters and colour texts are cut from the line itself.
#include <algorithm>

#include "bitmapgfx/capability.h"
#include "bitmapgfx/raster.h"
#include "fuzz_support.h"

namespace gfx = talmo::bitmapgfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\n');
  const gfx::CellSize cell = gfx::parseCellSizeEnv(parts[0]);
  const bool fallback = cell == gfx::CellSize{gfx::kCellPxW, gfx::kCellPxH};
  TALMO_FUZZ_CHECK(fallback || (cell.W > 0 && cell.H > 0 && cell.W <= gfx::kMaxCellPx && cell.H <= gfx::kMaxCellPx),
                   parts[0]);
  (void)gfx::envTruthy(parts[0]);

  std::vector<std::vector<talmo::vteterm::StyledCell>> rows;
  for (size_t i = 1; i < parts.size() && rows.size() < 16; ++i) {
    const std::string_view line = parts[i];
    auto& row = rows.emplace_back();
    for (size_t k = 0; k < line.size() && row.size() < 64; ++k) {
      const std::string fg(line.substr(k, 7));
      const std::string bg(line.substr(k + 1, 4));
      const gfx::RGBA c = gfx::hexToRGBA(fg);
      TALMO_FUZZ_CHECK(c[3] == 255 || c == (gfx::RGBA{0, 0, 0, 0}), fg);
      // Shifting the byte reaches characters beyond ASCII too.
      const char32_t ch = static_cast<char32_t>(static_cast<unsigned char>(line[k])) << (k % 3 * 8);
      row.push_back({ch, fg, bg, (line[k] & 1) != 0});
    }
  }
  const gfx::Image img = gfx::Rasterize(rows);
  const size_t columns = rows.empty() ? 1 : std::max<size_t>(rows[0].size(), 1);
  TALMO_FUZZ_CHECK(img.HasPixels() && static_cast<size_t>(img.Width) == columns * gfx::kCellPxW &&
                   img.Height == static_cast<int>(std::max<size_t>(rows.size(), 1)) * gfx::kCellPxH);
  const gfx::Image scaled = gfx::Downscale(&img, static_cast<int>(size % 50), static_cast<int>(parts.size() * 3));
  TALMO_FUZZ_CHECK(scaled.HasPixels());
  return 0;
}
