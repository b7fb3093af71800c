#include "bitmapgfx/raster.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "bitmapgfx/font.h"

// Only the resampler of stb is used here, kept private to this file.
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace talmo::bitmapgfx {

static_assert(kFontAdvance == kCellPxW && kFontHeight == kCellPxH,
              "the font's glyphs must fill the raster's cells exactly");

Image::Image(int width, int height)
    : Width(std::max(width, 0)),
      Height(std::max(height, 0)),
      Pix(static_cast<size_t>(Width) * static_cast<size_t>(Height) * 4, 0) {}

bool Image::HasPixels() const {
  return Width > 0 && Height > 0 && Pix.size() == static_cast<size_t>(Width) * static_cast<size_t>(Height) * 4;
}

namespace {

uint8_t unhex(char c) {
  const int v = base::encoding::HexDigitValue(c);
  return v < 0 ? 0 : static_cast<uint8_t>(v);
}

// A cell's background: none is transparent; a text that gives no colour is opaque black.
RGBA backgroundOf(std::string_view text) {
  if (text.empty()) return {0, 0, 0, 0};
  const RGBA c = hexToRGBA(text);
  return c == RGBA{0, 0, 0, 0} ? RGBA{0, 0, 0, 255} : c;
}

// A glyph's colour: none is light grey; a text that gives no colour is opaque white.
RGBA foregroundOf(std::string_view text) {
  if (text.empty()) return {200, 200, 200, 255};
  const RGBA c = hexToRGBA(text);
  return c == RGBA{0, 0, 0, 0} ? RGBA{255, 255, 255, 255} : c;
}

void setPixel(Image& img, int x, int y, const RGBA& c) {
  if (x < 0 || y < 0 || x >= img.Width || y >= img.Height) return;
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)) * 4;
  std::copy(c.begin(), c.end(), img.Pix.begin() + static_cast<std::ptrdiff_t>(at));
}

void fillCell(Image& img, int x0, int y0, const RGBA& c) {
  for (int y = y0; y < y0 + kCellPxH; ++y)
    for (int x = x0; x < x0 + kCellPxW; ++x) setPixel(img, x, y, c);
}

// The font is one bit deep and a foreground is always opaque, so drawing a covered pixel over the
// background is replacing it.
void drawGlyph(Image& img, int x0, int y0, char32_t ch, const RGBA& fg) {
  const GlyphRows& rows = FontGlyph(ch);
  for (int r = 0; r < kFontHeight; ++r)
    for (int col = 0; col < kFontAdvance; ++col)
      if (rows[static_cast<size_t>(r)] & (0x80 >> col)) setPixel(img, x0 + col, y0 + r, fg);
}

}  // namespace

base::Result<void> parseHexN(std::string_view digits, std::span<uint8_t> outputs) {
  if (digits.size() != outputs.size() * 2)
    return base::Fail(fmt::format("bitmapgfx: invalid hex length {}", digits.size()));
  for (size_t i = 0; i < outputs.size(); ++i)
    outputs[i] = static_cast<uint8_t>(unhex(digits[2 * i]) << 4 | unhex(digits[2 * i + 1]));
  return {};
}

RGBA hexToRGBA(std::string_view text) {
  if (text.size() == 4 && text[0] == '#')
    return {static_cast<uint8_t>(unhex(text[1]) * 17), static_cast<uint8_t>(unhex(text[2]) * 17),
            static_cast<uint8_t>(unhex(text[3]) * 17), 255};
  if (text.size() == 7 && text[0] == '#') {
    RGBA c{0, 0, 0, 255};
    if (parseHexN(text.substr(1), std::span<uint8_t>(c.data(), 3))) return c;
  }
  return {0, 0, 0, 0};
}

Image Rasterize(const std::vector<std::vector<vteterm::StyledCell>>& rows) {
  if (rows.empty()) return Image(kCellPxW, kCellPxH);
  const size_t columns = std::max<size_t>(rows.front().size(), 1);
  Image img(static_cast<int>(columns) * kCellPxW, static_cast<int>(rows.size()) * kCellPxH);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    for (size_t j = 0; j < row.size() && j < columns; ++j) {
      const auto& cell = row[j];
      const int x = static_cast<int>(j) * kCellPxW;
      const int y = static_cast<int>(i) * kCellPxH;
      fillCell(img, x, y, backgroundOf(cell.BG));
      if (cell.Ch == 0 || cell.Ch == ' ') continue;
      const RGBA fg = foregroundOf(cell.FG);
      drawGlyph(img, x, y, cell.Ch, fg);
      if (cell.Bold) drawGlyph(img, x + 1, y, cell.Ch, fg);
    }
  }
  return img;
}

Image Downscale(const Image* image, int width, int height) {
  Image out(std::max(width, 1), std::max(height, 1));
  if (image == nullptr || !image->HasPixels()) return out;
  // Colours are filtered weighted by their alpha, so transparent pixels do not darken the edges
  // of what they border. The resampler's triangle filter does not sum to one when it shrinks by
  // some ratios (7 to 5, 9 to 7, ...); an axis that shrinks is averaged over each output pixel's
  // area instead, whose weights always do.
  const auto filter = [](int from, int to) { return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE; };
  if (stbir_resize(image->Pix.data(), image->Width, image->Height, image->Width * 4, out.Pix.data(), out.Width,
                   out.Height, out.Width * 4, STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                   filter(image->Width, out.Width), filter(image->Height, out.Height), STBIR_COLORSPACE_LINEAR,
                   nullptr) == 0)
    std::fill(out.Pix.begin(), out.Pix.end(), 0);
  return out;
}

}  // namespace talmo::bitmapgfx
