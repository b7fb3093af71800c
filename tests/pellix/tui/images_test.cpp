/*
 * Covers inline images in the terminal, from choosing a protocol to the escape sequences sent. The
 * environment decides the protocol and the cell aspect ratio, the image header gives the size in
 * pixels, and both together give the footprint in rows and columns. The renderers then wrap the
 * Base64 data for kitty or iTerm2, converting to PNG for kitty where they can. A last test covers
 * the marker that carries a footprint number at the start of a text row. Environment variables are
 * set through ScopedEnv, so the results do not depend on the terminal running the tests.
 */
#include "pellix/tui/images.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "images_test_fixtures.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

using talmo::base::encoding::Base64Decode;
using talmo::base::encoding::Base64Encode;
using talmo::testsupport::ScopedEnv;

using Env = std::optional<std::string>;

// A recognised PELLIX_INLINE_IMAGES value wins in any letter case, even inside vscode. Otherwise
// vscode rules images out before TERM is considered, so xterm-kitty under VSCode gives none.
// WezTerm has to match exactly, and an empty KITTY_WINDOW_ID counts as unset.
TEST(Images, DetectImageProtocol) {
  struct Case {
    Env forced, term, program, kitty;
    ImageProtocol want;
  } cases[] = {
      {"Kitty", {}, {}, {}, ImageProtoKitty},
      {" kitty", {}, {}, {}, ImageProtoNone},  // not trimmed: falls to detection
      {" kitty", "xterm-kitty", {}, {}, ImageProtoKitty},
      {"ITERM2", {}, {}, {}, ImageProtoITerm2},
      {"iterm", {}, "vscode", {}, ImageProtoITerm2},
      {"off", "xterm-kitty", {}, {}, ImageProtoNone},
      {"placeholder", {}, "kitty", {}, ImageProtoNone},
      {{}, "xterm-kitty", "VSCode", {}, ImageProtoNone},
      {{}, {}, {}, "1", ImageProtoKitty},
      {{}, "xterm-ghostty", {}, {}, ImageProtoKitty},
      {{}, {}, "ghostty", {}, ImageProtoKitty},
      {{}, {}, "Ghostty.app", {}, ImageProtoKitty},
      {{}, {}, "WezTerm", {}, ImageProtoITerm2},
      {{}, {}, "wezterm", {}, ImageProtoNone},
      {{}, {}, "iTerm.app", {}, ImageProtoNone},
      {"", "xterm-256color", "Apple_Terminal", "", ImageProtoNone},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh scope and sets all four variables, absent ones included, so neither
    // the previous case nor the real terminal can influence detection.
    ScopedEnv env;
    env.Set("PELLIX_INLINE_IMAGES", c.forced);
    env.Set("TERM", c.term);
    env.Set("TERM_PROGRAM", c.program);
    env.Set("KITTY_WINDOW_ID", c.kitty);
    EXPECT_EQ(DetectImageProtocol(), c.want) << c.forced.value_or("-") << " " << c.term.value_or("-") << " "
                                             << c.program.value_or("-");
  }
}

// The accepted range is 0.5 to 5 with both ends included, and blanks around the number are
// ignored. Anything else gives the default 2 and is not clamped: 5.01 becomes 2, not 5.
TEST(Images, CellAspectRatio) {
  struct Case {
    Env value;
    double want;
  } cases[] = {{{}, 2}, {"0.4", 2}, {"abc", 2}, {"5", 5}, {" 2.5 ", 2.5}, {"0.5", 0.5}, {"5.01", 2}, {"nan", 2}};
  for (const auto& c : cases) {
    ScopedEnv env("PELLIX_CELL_ASPECT", c.value);
    EXPECT_DOUBLE_EQ(CellAspectRatio(), c.want) << c.value.value_or("-");
  }
}

TEST(Images, DimensionsAndFootprint) {
  // The footprints below assume the default ratio, cells twice as high as wide.
  ScopedEnv env("PELLIX_CELL_ASPECT", std::nullopt);
  const std::string png = testing::SolidPNG(100, 100);
  const std::string jpeg = testing::SolidJPEG(100, 100);
  EXPECT_EQ(ImageDimensions(png), std::make_pair(100, 100));
  EXPECT_EQ(ImageDimensions(jpeg), std::make_pair(100, 100));
  EXPECT_EQ(ImageDimensions(testing::TinyGIF()), std::make_pair(1, 1));
  EXPECT_EQ(ImageDimensions("not an image"), std::make_pair(0, 0));
  // A JPEG whose Huffman table counts overflow the decoder's arrays is never handed to it.
  std::string dht = std::string("\xFF\xD8\xFF\xC4\x00\x40\x00", 7) + std::string(16, '\xFF');
  // The sixteen counts of 255 announce 4080 symbols, while a JPEG Huffman table has room for 256.
  EXPECT_EQ(ImageDimensions(dht + std::string(40, '\x01')), std::make_pair(0, 0));
  EXPECT_EQ(ImageDimensions(""), std::make_pair(0, 0));

  for (const auto& image : {png, jpeg}) {
    // The result is rows, then columns. A square image 10 columns wide needs 10 / 2 = 5 rows, and
    // a row limit of 0 means no limit. With 3 rows allowed the width shrinks to 3 * 2 = 6 columns.
    EXPECT_EQ(InlineImageFootprint(image, 10, 0), std::make_pair(5, 10));
    EXPECT_EQ(InlineImageFootprint(image, 10, 8), std::make_pair(5, 10));
    EXPECT_EQ(InlineImageFootprint(image, 10, 3), std::make_pair(3, 6));
  }
  EXPECT_EQ(InlineImageFootprint(png, 0, 3), std::make_pair(0, 0));
  EXPECT_EQ(InlineImageFootprint("junk", 10, 3), std::make_pair(0, 0));
  // A wide strip still covers one row; a height fit never goes below one column.
  EXPECT_EQ(InlineImageFootprint(testing::SolidPNG(400, 2), 10, 0), std::make_pair(1, 10));
  // At 10 columns this image would need 2000 rows. Held to 2 rows, its width comes to 0.01 columns
  // and is raised to 1.
  EXPECT_EQ(InlineImageFootprint(testing::SolidPNG(1, 400), 10, 2), std::make_pair(2, 1));
  {
    // Square cells need as many rows as columns; the inner scope overrides the ratio for this
    // check only.
    ScopedEnv aspect("PELLIX_CELL_ASPECT", "1");
    EXPECT_EQ(InlineImageFootprint(png, 10, 0), std::make_pair(10, 10));
  }
}

// The limits are passed as columns, then rows, the reverse of the order in which
// InlineImageFootprint returns them. Kitty is given only the side that decides, iTerm2 both sides.
TEST(Images, SequencesForFootprintsGolden) {
  ScopedEnv env("PELLIX_CELL_ASPECT", std::nullopt);
  const std::string png = testing::SolidPNG(100, 100);
  const std::string b64 = Base64Encode(png);
  // A longer payload would be split into chunks, and the single m=0 sequences expected below would
  // no longer match.
  ASSERT_LT(b64.size(), 4096u);

  // 5 rows x 10 columns: the width decides.
  EXPECT_EQ(RenderInlineImageScaled(ImageProtoKitty, png, "image/png", 10, 5),
            "\x1b_Ga=T,f=100,C=1,c=10,m=0;" + b64 + "\x1b\\");
  EXPECT_EQ(RenderInlineImageScaled(ImageProtoITerm2, png, "image/png", 10, 5),
            "\x1b]1337;File=inline=1;width=10;height=5;preserveAspectRatio=1;doNotMoveCursor=1:" + b64 + "\x07");
  // 3 rows in a 10-column box: too low, so the height decides; in 6 columns the width fits.
  EXPECT_EQ(RenderInlineImageScaled(ImageProtoKitty, png, "", 10, 3), "\x1b_Ga=T,f=100,C=1,r=3,m=0;" + b64 + "\x1b\\");
  EXPECT_EQ(RenderInlineImageScaled(ImageProtoKitty, png, "", 6, 3), "\x1b_Ga=T,f=100,C=1,c=6,m=0;" + b64 + "\x1b\\");
  EXPECT_EQ(RenderInlineImageScaled(ImageProtoITerm2, png, "", 6, 3),
            "\x1b]1337;File=inline=1;width=6;height=3;preserveAspectRatio=1;doNotMoveCursor=1:" + b64 + "\x07");
  // One limit only, or none.
  EXPECT_EQ(renderKitty(png, 0, 4), "\x1b_Ga=T,f=100,C=1,r=4,m=0;" + b64 + "\x1b\\");
  // With no limits the size keys are left out altogether instead of being sent as 0.
  EXPECT_EQ(renderKitty(png, 0, 0), "\x1b_Ga=T,f=100,C=1,m=0;" + b64 + "\x1b\\");
  EXPECT_EQ(renderITerm2(png, 0, 0),
            "\x1b]1337;File=inline=1;preserveAspectRatio=1;doNotMoveCursor=1:" + b64 + "\x07");

  EXPECT_EQ(RenderInlineImageScaled(ImageProtoNone, png, "", 10, 5), "");
  // A protocol value outside the enum renders nothing, just like ImageProtoNone.
  EXPECT_EQ(RenderInlineImageScaled(static_cast<ImageProtocol>(7), png, "", 10, 5), "");
  EXPECT_EQ(renderKitty("", 10, 5), "");
}

TEST(Images, KittyChunks) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  // 3072 bytes are exactly 4096 Base64 characters: one chunk. Unmeasurable: sized by columns.
  const std::string one = sig + std::string(3072 - sig.size(), 'x');
  // The data has a PNG signature but no readable size, so the row limit of 2 cannot be weighed
  // against the width and c=8 is used.
  EXPECT_EQ(renderKitty(one, 8, 2), "\x1b_Ga=T,f=100,C=1,c=8,m=0;" + Base64Encode(one) + "\x1b\\");
  const std::string two = sig + std::string(3075 - sig.size(), 'x');
  const std::string b64 = Base64Encode(two);
  ASSERT_EQ(b64.size(), 4100u);
  // 3075 bytes encode to 4100 characters, which are split into 4096 and 4. The first chunk says
  // m=1 for more to come; the last carries nothing but m=0.
  EXPECT_EQ(renderKitty(two, 8, 0), "\x1b_Ga=T,f=100,C=1,c=8,m=1;" + b64.substr(0, 4096) + "\x1b\\\x1b_Gm=0;" +
                                        b64.substr(4096) + "\x1b\\");
}

TEST(Images, KittyGetsPNG) {
  const std::string jpeg = testing::SolidJPEG(20, 10);
  const std::string kitty = renderKitty(jpeg, 4, 0);
  const std::string prefix = "\x1b_Ga=T,f=100,C=1,c=4,m=0;";
  ASSERT_EQ(kitty.substr(0, prefix.size()), prefix);
  // The 2 taken off the end is the closing ESC and backslash, which are not part of the Base64
  // text.
  auto payload = Base64Decode(kitty.substr(prefix.size(), kitty.size() - prefix.size() - 2));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ImageDimensions(*payload), std::make_pair(20, 10));
  // iTerm2 gets the bytes as they are.
  EXPECT_NE(renderITerm2(jpeg, 4, 0).find(Base64Encode(jpeg)), std::string::npos);

  const std::string gif = kittyEnsurePNG(testing::TinyGIF());
  EXPECT_EQ(gif.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Bytes no decoder knows, or a broken image, go out as they came.
  EXPECT_EQ(kittyEnsurePNG("plain text"), "plain text");
  // Forty bytes keep the JPEG signature but no complete image, so the format is recognised and
  // decoding fails.
  const std::string cut = jpeg.substr(0, 40);
  EXPECT_EQ(kittyEnsurePNG(cut), cut);
}

// A 43-byte GIF whose header claims 8192 x 8192 pixels is not decoded into 256 MB for kitty: it
// goes out as it came, while its size still counts for the footprint.
TEST(Images, HugeClaimsAreNotReencoded) {
  std::string gif = testing::TinyGIF();
  // Bytes 6 to 9 of a GIF hold width and height with the low byte first, so 00 20 reads as 0x2000
  // = 8192. At four bytes a pixel that makes the 256 MB.
  gif[6] = gif[8] = 0x00;
  gif[7] = gif[9] = 0x20;
  EXPECT_EQ(ImageDimensions(gif), std::make_pair(8192, 8192));
  EXPECT_EQ(kittyEnsurePNG(gif), gif);
  EXPECT_EQ(InlineImageFootprint(gif, 10, 0), std::make_pair(5, 10));
}

TEST(Images, FootprintMarker) {
  // The literal is split because a hex escape takes every hex digit that follows; "\x1e40" would
  // be read as one oversized character.
  EXPECT_EQ(imageFootprintMarker(40), "\x1e" "40\x1e");
  struct Case {
    std::string row;
    int n;
    std::string rest;
  } cases[] = {
      {"plain", 0, "plain"},
      {"\x1e" "40\x1e    img", 40, "    img"},
      {"\x1e", 0, ""},
      {"\x1e" "+7\x1erest", 7, "rest"},
      {"\x1e" "-3\x1er", -3, "r"},
      {"\x1e" "12 no second", 0, "12 no second"},
      {"\x1e" "x1\x1er", 0, "x1\x1er"},
      {"\x1e\x1er", 0, "\x1er"},
      {"\x1e" "+-1\x1er", 0, "+-1\x1er"},
      {"\x1e" "99999999999\x1er", 0, "99999999999\x1er"},
  };
  for (const auto& c : cases) {
    // Without a valid number between two marks, only the leading mark is removed and the count is
    // 0, so the remaining text is still shown. One sign is allowed, and a number too large for int
    // is refused, not cut down.
    auto [n, rest] = parseImageFootprint(c.row);
    EXPECT_EQ(n, c.n) << c.row;
    EXPECT_EQ(rest, c.rest) << c.row;
  }
}

}  // namespace
}  // namespace pellix::tui
