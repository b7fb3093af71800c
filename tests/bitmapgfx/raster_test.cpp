/*
 * Checks the path from styled terminal cells to pixels: colour text is parsed, Rasterize draws
 * 7x13 cells with a built-in font, and Downscale fits the image to another size. Pixels are four
 * bytes, red, green, blue and alpha, stored row by row. The drawing tests turn a cell into rows of
 * characters, so that a failure shows the glyph as text.
 */
#include "bitmapgfx/raster.h"

#include <gtest/gtest.h>

#include "bitmapgfx/font.h"

namespace talmo::bitmapgfx {
namespace {

using vteterm::StyledCell;
using Rows = std::vector<std::vector<StyledCell>>;

constexpr RGBA kClear{0, 0, 0, 0};

RGBA pixel(const Image& img, int x, int y) {
  // The sides are widened before multiplying so that the offset is not computed in int. In an
  // image 14 wide, pixel (7, 13) starts at (13 * 14 + 7) * 4 = 756.
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)) * 4;
  return {img.Pix[at], img.Pix[at + 1], img.Pix[at + 2], img.Pix[at + 3]};
}

// The 7 x 13 cell at (x0, y0) as text: '#' for `ink`, '.' for `paper`, '?' for anything else.
std::vector<std::string> picture(const Image& img, int x0, int y0, const RGBA& ink, const RGBA& paper) {
  std::vector<std::string> out;
  for (int y = y0; y < y0 + kCellPxH; ++y) {
    std::string row;
    for (int x = x0; x < x0 + kCellPxW; ++x) {
      const RGBA p = pixel(img, x, y);
      // Ink is tested first, so if ink and paper are equal the whole cell reads as '#'.
      row += p == ink ? '#' : p == paper ? '.' : '?';
    }
    out.push_back(row);
  }
  return out;
}

// The glyph leaves the last column blank, which gives bold text room to grow by one pixel.
const std::vector<std::string> kLetterA = {
    ".......", ".......", "..##...", ".#..#..", "#....#.", "#....#.", "#....#.",
    "######.", "#....#.", "#....#.", "#....#.", ".......", ".......",
};

TEST(Colors, HexToRGBA) {
  // A leading '#' and three or six digits are required, otherwise the result is fully transparent.
  // Short forms double each digit, so "#abc" is AA BB CC. In "#GG0z10" the pairs are GG, 0z and
  // 10, giving 0, 0 and 0x10.
  struct Case {
    std::string text;
    RGBA want;
  } cases[] = {
      {"#FFF", {255, 255, 255, 255}},   {"#abc", {0xAA, 0xBB, 0xCC, 255}},
      {"#1a2B3c", {0x1A, 0x2B, 0x3C, 255}}, {"#000000", {0, 0, 0, 255}},
      {"#GG0z10", {0, 0, 0x10, 255}},  // a non-digit counts as 0
      {"#g0f", {0, 0, 255, 255}},       {"navy", kClear},
      {"", kClear},                     {"#12345", kClear},
      {"1234567", kClear},              {"#1234567", kClear},
  };
  for (const auto& c : cases) EXPECT_EQ(hexToRGBA(c.text), c.want) << c.text;
}

TEST(Colors, ParseHexNLength) {
  // Two output bytes call for exactly four digits, so three are refused.
  uint8_t out[2] = {};
  auto r = parseHexN("abc", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bitmapgfx: invalid hex length 3");
  ASSERT_TRUE(parseHexN("0aF0", out));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xF0);
}

TEST(Rasterize, LetterOnTransparentCell) {
  const Image img = Rasterize({{StyledCell{'A', "#FFF", "", false}}});
  ASSERT_EQ(img.Width, 7);
  ASSERT_EQ(img.Height, 13);
  EXPECT_EQ(picture(img, 0, 0, {255, 255, 255, 255}, kClear), kLetterA);
}

TEST(Rasterize, CellColours) {
  struct Case {
    // An empty foreground means light grey. A colour name that cannot be parsed becomes white as
    // ink and black as paper, both opaque, unlike the transparent value hexToRGBA gives for it.
    StyledCell cell;
    RGBA ink, paper;
  } cases[] = {
      {{'A', "", "#102030", false}, {200, 200, 200, 255}, {0x10, 0x20, 0x30, 255}},
      {{'A', "navy", "navy", false}, {255, 255, 255, 255}, {0, 0, 0, 255}},
      {{'A', "#000000", "#000", false}, {0, 0, 0, 255}, {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    const Image img = Rasterize({{c.cell}});
    for (int y = 0; y < kCellPxH; ++y)
      for (int x = 0; x < kCellPxW; ++x)
        EXPECT_EQ(pixel(img, x, y), kLetterA[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#' ? c.ink : c.paper)
            << c.cell.FG << "/" << c.cell.BG << " at " << x << "," << y;
  }
}

TEST(Rasterize, BlankCellsAreFilledWithoutGlyph) {
  for (char32_t ch : {U' ', U'\0'}) {
    const Image img = Rasterize({{StyledCell{ch, "#FFFFFF", "#336699", false}}});
    for (int y = 0; y < kCellPxH; ++y)
      for (int x = 0; x < kCellPxW; ++x) ASSERT_EQ(pixel(img, x, y), (RGBA{0x33, 0x66, 0x99, 255}));
  }
}

TEST(Rasterize, BoldDrawsAgainOnePixelRight) {
  const RGBA white{255, 255, 255, 255};
  const Image img = Rasterize({{StyledCell{'A', "#FFF", "#000", true}}});
  auto got = picture(img, 0, 0, white, {0, 0, 0, 255});
  // Each row is the plain letter joined with itself moved right by one: "..##..." becomes
  // "..###..", and "#....#." becomes "##...##".
  std::vector<std::string> want = {
      ".......", ".......", "..###..", ".##.##.", "##...##", "##...##", "##...##",
      "#######", "##...##", "##...##", "##...##", ".......", ".......",
  };
  EXPECT_EQ(got, want);
}

TEST(Rasterize, OtherCharactersDrawTheReplacementGlyph) {
  const RGBA white{255, 255, 255, 255};
  // An accented letter and the delete character have no glyph of their own, so both must look like
  // U+FFFD.
  const Image a = Rasterize({{StyledCell{0xE9, "#FFF", "", false}}});
  const Image b = Rasterize({{StyledCell{0xFFFD, "#FFF", "", false}}});
  const Image del = Rasterize({{StyledCell{0x7F, "#FFF", "", false}}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(del, b);
  // Guards against the three images being equal merely because nothing was drawn.
  EXPECT_NE(picture(b, 0, 0, white, kClear), picture(Image(7, 13), 0, 0, white, kClear));
}

TEST(Rasterize, SizeFollowsTheFirstRow) {
  // Without rows there is still one blank cell, so the image never has a zero side.
  EXPECT_EQ(Rasterize({}), Image(7, 13));

  // Width from the first row; a shorter row leaves the rest transparent, a longer one is cut.
  const StyledCell red{' ', "", "#FF0000", false};
  const Image img = Rasterize({{red, red}, {red}, {red, red, red}});
  ASSERT_EQ(img.Width, 14);
  ASSERT_EQ(img.Height, 39);
  EXPECT_EQ(pixel(img, 13, 12), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(pixel(img, 6, 25), (RGBA{255, 0, 0, 255}));
  // This is where the second cell of the short second row would begin.
  EXPECT_EQ(pixel(img, 7, 13), kClear);
  EXPECT_EQ(pixel(img, 13, 38), (RGBA{255, 0, 0, 255}));

  // A first row without cells still gives one cell across.
  const Image narrow = Rasterize({{}, {red, red}});
  EXPECT_EQ(narrow.Width, 7);
  EXPECT_EQ(narrow.Height, 26);
  EXPECT_EQ(pixel(narrow, 0, 0), kClear);
  EXPECT_EQ(pixel(narrow, 6, 13), (RGBA{255, 0, 0, 255}));
}

Image filled(int w, int h, const RGBA& c) {
  Image img(w, h);
  for (size_t i = 0; i < img.Pix.size(); i += 4)
    std::copy(c.begin(), c.end(), img.Pix.begin() + static_cast<std::ptrdiff_t>(i));
  return img;
}

TEST(Downscale, SizesAndMissingImage) {
  // A missing image, or one without pixels, gives a transparent image of the wanted size. Sizes
  // below 1 are raised to 1.
  EXPECT_EQ(Downscale(nullptr, 5, 3), Image(5, 3));
  EXPECT_EQ(Downscale(nullptr, 0, -2), Image(1, 1));
  const Image broken{};
  EXPECT_EQ(Downscale(&broken, 2, 2), Image(2, 2));

  const RGBA teal{0, 128, 128, 255};
  // Covers shrinking, doubling, the unchanged size and a single pixel.
  for (auto [w, h] : {std::pair{3, 5}, std::pair{14, 26}, std::pair{7, 13}, std::pair{1, 1}}) {
    const Image src = filled(7, 13, teal);
    EXPECT_EQ(Downscale(&src, w, h), filled(w, h, teal)) << w << "x" << h;
  }
}

// Every cell size up to the raster's own on each axis and a little beyond, for a few screen sizes: the weights of each output pixel sum to one, so a plain colour stays that colour. (The
// resampler's triangle filter stopped on its own assertion for 7x13 to 5x3.)
TEST(Downscale, EveryCellSizeKeepsAPlainColour) {
  const RGBA teal{0, 128, 128, 255};
  for (auto [cols, rows] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{80, 24}}) {
    const Image src = filled(cols * kCellPxW, rows * kCellPxH, teal);
    // Going two pixels past the raster's cell size brings in enlarging, also with one axis growing
    // while the other shrinks.
    for (int w = 1; w <= kCellPxW + 2; ++w) {
      for (int h = 1; h <= kCellPxH + 2; ++h) {
        EXPECT_EQ(Downscale(&src, cols * w, rows * h), filled(cols * w, rows * h, teal))
            << cols << "x" << rows << " cells of " << w << "x" << h;
      }
    }
  }
}

TEST(Downscale, TransparentPixelsDoNotDarkenColour) {
  // Half opaque red, half transparent black: the mix is red at half strength, not dark red.
  Image src(2, 1);
  src.Pix = {255, 0, 0, 255, 0, 0, 0, 0};
  const Image out = Downscale(&src, 1, 1);
  // Colour is weighted by alpha: (255 * 255 + 0 * 0) / 255 = 255, where a plain average would give
  // about 128. Alpha itself is averaged plainly to 127.5, hence the tolerance of 1.
  EXPECT_EQ(out.Pix[0], 255);
  EXPECT_EQ(out.Pix[1], 0);
  EXPECT_NEAR(out.Pix[3], 128, 1);
}

}  // namespace
}  // namespace talmo::bitmapgfx
