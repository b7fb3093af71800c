/*
 * Checks the escape sequences that send an image to the terminal, place it, delete it, and reserve
 * its cells with placeholder text. A Recorder stands in for the terminal and keeps each write
 * apart, so the tests can see how the Base64 data is split and what follows a failed write.
 * PlaceholderLines writes nothing: it returns lines of text that carry the image id as a colour,
 * plus marks for row, column and the id's high byte.
 */
#include "bitmapgfx/kitty.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/term.h"

namespace talmo::bitmapgfx {
namespace {

using base::encoding::Base64Decode;

// Collects every write; fails the write numbered `fail_at` (0-based) when set.
struct Recorder {
  // A failed write is not stored, so the size is also the number of the next write.
  std::vector<std::string> writes;
  int fail_at = -1;
  // The returned function holds a pointer to this Recorder, which therefore has to outlive it and
  // stay where it is.
  Writer writer() {
    return [this](std::string_view s) -> base::Result<void> {
      if (static_cast<int>(writes.size()) == fail_at) return base::Fail("pipe closed");
      writes.emplace_back(s);
      return {};
    };
  }
};

// An image whose pixel bytes count 0, 1, 2, ... so a reordered or dropped chunk shows.
Image counting(int w, int h) {
  Image img(w, h);
  // Values go up in steps of 7 and wrap at 256: 0, 7, 14 and so on. Since 7 is odd, 256 bytes in a
  // row are all different.
  for (size_t i = 0; i < img.Pix.size(); ++i) img.Pix[i] = static_cast<uint8_t>(i * 7);
  return img;
}

TEST(TransmitPlacement, OneChunkImage) {
  Recorder rec;
  // 363 bytes make 121 full groups, or 484 characters. The one byte left over gives "AA==", hence
  // 486 letters and two padding signs.
  const Image img(7, 13);  // 364 bytes, 488 Base64 characters
  ASSERT_TRUE(TransmitPlacement(rec.writer(), 42, &img, 3, 2));
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], "\x1b_Ga=t,f=32,s=7,v=13,i=42,q=2,m=0;" + std::string(486, 'A') + "==\x1b\\");
  EXPECT_EQ(rec.writes[1], "\x1b_Ga=p,i=42,U=1,c=3,r=2,C=1,q=2\x1b\\");
}

TEST(TransmitPlacement, ChunksOf4096) {
  struct Case {
    // The byte count is w * h * 4, and three bytes become four characters: 6,144 bytes give 8,192,
    // or 2 x 4096. 6,148 bytes leave one byte over, which adds a padded group of four to the 8,196
    // before it.
    int w, h;
    std::vector<size_t> sizes;
  } cases[] = {
      {32, 48, {4096, 4096}},     // 6,144 bytes: exactly two full chunks, no empty third
      {29, 53, {4096, 4096, 8}},  // 6,148 bytes: 8,200 characters
      {1, 1, {8}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const Image img = counting(c.w, c.h);
    ASSERT_TRUE(TransmitPlacement(rec.writer(), 9, &img, 4, 4));
    // One write more than there are chunks, for the placement that follows the data.
    ASSERT_EQ(rec.writes.size(), c.sizes.size() + 1) << c.w << "x" << c.h;
    std::string payload;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string& seq = rec.writes[i];
      // m=1 announces another chunk and m=0 ends the transfer. The image's format, size and id go
      // with the first chunk alone.
      const std::string more = i + 1 < c.sizes.size() ? "1" : "0";
      const std::string head = i == 0 ? fmt::format("\x1b_Ga=t,f=32,s={},v={},i=9,q=2,m={};", c.w, c.h, more)
                                      : "\x1b_Gm=" + more + ";";
      ASSERT_TRUE(seq.starts_with(head)) << i << ": " << seq.substr(0, 40);
      ASSERT_TRUE(seq.ends_with("\x1b\\"));
      // The 2 is the closing escape and backslash, so what remains is the length of the data.
      EXPECT_EQ(seq.size() - head.size() - 2, c.sizes[i]) << i;
      payload += seq.substr(head.size(), seq.size() - head.size() - 2);
    }
    auto decoded = Base64Decode(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::string(img.Pix.begin(), img.Pix.end()));
    EXPECT_EQ(rec.writes.back(), "\x1b_Ga=p,i=9,U=1,c=4,r=4,C=1,q=2\x1b\\");
  }
}

TEST(TransmitPlacement, ArgumentErrorsWriteNothing) {
  const Image img(7, 13);
  const Image empty(0, 13);
  Recorder rec;
  // The first three rows are wrong in later arguments as well, which fixes the order of the
  // checks: writer, then id, then image. The placement size is checked against an image that does
  // have pixels.
  struct Case {
    Writer w;
    int64_t id;
    const Image* image;
    int columns, rows;
    std::string want;
  } cases[] = {
      {nullptr, -1, nullptr, 0, 0, "bitmapgfx: nil writer"},
      {rec.writer(), -1, nullptr, 0, 0, "bitmapgfx: negative image id -1"},
      {rec.writer(), 1, nullptr, 0, 0, "bitmapgfx: nil image"},
      {rec.writer(), 1, &img, 0, 5, "bitmapgfx: invalid placement size 0x5"},
      {rec.writer(), 1, &img, 5, -1, "bitmapgfx: invalid placement size 5x-1"},
      {rec.writer(), 1, &empty, 1, 1, "bitmapgfx: empty image"},
  };
  for (const auto& c : cases) {
    auto r = TransmitPlacement(c.w, c.id, c.image, c.columns, c.rows);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(rec.writes.empty());
}

TEST(TransmitPlacement, FirstFailedWriteEndsIt) {
  const Image img = counting(32, 48);
  // A 32x48 image takes two chunks and one placement, so these numbers cover each of its three
  // writes.
  for (int fail_at : {0, 1, 2}) {  // first chunk, second chunk, placement
    Recorder rec;
    rec.fail_at = fail_at;
    auto r = TransmitPlacement(rec.writer(), 1, &img, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pipe closed");
    EXPECT_EQ(rec.writes.size(), static_cast<size_t>(fail_at));
  }
}

TEST(Delete, SequenceAndErrors) {
  Recorder rec;
  ASSERT_TRUE(Delete(rec.writer(), 7));
  EXPECT_EQ(rec.writes, std::vector<std::string>{"\x1b_Ga=d,d=I,i=7,q=2\x1b\\"});
  EXPECT_EQ(Delete(nullptr, 7).error().message(), "bitmapgfx: nil writer");
  EXPECT_EQ(Delete(rec.writer(), -3).error().message(), "bitmapgfx: negative image id -3");
  // The first Delete is already recorded as write 0, so number 1 is the next one.
  rec.fail_at = 1;
  EXPECT_EQ(Delete(rec.writer(), 7).error().message(), "pipe closed");
}

constexpr std::string_view kPlaceholder = "\xF4\x8E\xBB\xAE";  // U+10EEEE
// The marks for the numbers 0 and 1, used alike for row, column and high byte.
constexpr std::string_view kD0 = "\xCC\x85";                   // U+0305
constexpr std::string_view kD1 = "\xCC\x8D";                   // U+030D

TEST(PlaceholderLines, HighByteAndColour) {
  // 16,777,221: high byte 1, low 24 bits 5.
  const std::string want = "\x1b[38;2;0;0;5m" + std::string(kPlaceholder) + std::string(kD0) + std::string(kD0) +
                           std::string(kD1) + std::string(kPlaceholder) + std::string(kD0) + std::string(kD1) +
                           std::string(kD1) + "\x1b[39m";
  // Both cells are in row 0, so their marks read 0, 0, 1 and 0, 1, 1: row, column, high byte. The
  // colour argument leaves no trace in the line, because the foreground is needed for the low 24
  // bits of the id.
  EXPECT_EQ(PlaceholderLines(16777221, 2, 1, "#FFFFFF"), std::vector<std::string>{want});
}

TEST(PlaceholderLines, RowsWithoutHighByte) {
  // The bytes 0x0A, 0x0B and 0x0C become the colour 10;11;12. The high byte is 0, so its mark is
  // left out and each cell has two marks.
  const auto lines = PlaceholderLines(0x0A0B0C, 1, 2, "");
  ASSERT_EQ(lines.size(), 2u);
  const std::string colour = "\x1b[38;2;10;11;12m";
  EXPECT_EQ(lines[0], colour + std::string(kPlaceholder) + std::string(kD0) + std::string(kD0) + "\x1b[39m");
  EXPECT_EQ(lines[1], colour + std::string(kPlaceholder) + std::string(kD1) + std::string(kD0) + "\x1b[39m");
}

TEST(PlaceholderLines, OneCellPerColumn) {
  // The layout measures these lines like text: each placeholder with its marks is one cell.
  const auto lines = PlaceholderLines(0xFFFFFFFF, 300, 1, "");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Cuts off the colour sequence, which ends at the first 'm', and the five bytes of the closing
  // "\x1b[39m", so that only cells are measured.
  const size_t start = line.find('m') + 1;
  const std::string_view body = std::string_view(line).substr(start, line.size() - start - 5);
  EXPECT_EQ(base::term::StringWidth(body), 300);
}

TEST(PlaceholderLines, NoLines) {
  EXPECT_TRUE(PlaceholderLines(1, 0, 1, "").empty());
  EXPECT_TRUE(PlaceholderLines(1, 1, 0, "").empty());
  EXPECT_TRUE(PlaceholderLines(-1, 1, 1, "").empty());
  // An id has to fit in 32 bits, 24 in the colour and 8 in the third mark. 4294967295 is the
  // largest that does.
  EXPECT_TRUE(PlaceholderLines(4294967296LL, 1, 1, "").empty());
  EXPECT_EQ(PlaceholderLines(4294967295LL, 1, 1, "").size(), 1u);
}

TEST(PlaceholderDiacritics, ProtocolTable) {
  EXPECT_EQ(placeholderDiacritic(0), U'\u0305');
  EXPECT_EQ(placeholderDiacritic(1), U'\u030D');
  EXPECT_EQ(placeholderDiacritic(2), U'\u030E');
  EXPECT_EQ(placeholderDiacritic(263), U'\uA8ED');
  // Past the end of the table the last mark is repeated, so very wide images still get a mark for
  // each column.
  EXPECT_EQ(placeholderDiacritic(264), U'\uA8ED');
  EXPECT_EQ(placeholderDiacritic(100000), U'\uA8ED');
  // A strictly rising table cannot hold a mark twice, so no two numbers within it look the same.
  for (int i = 1; i < kPlaceholderDiacriticCount; ++i)
    EXPECT_LT(kPlaceholderDiacritics[i - 1], kPlaceholderDiacritics[i]) << i;
}

}  // namespace
}  // namespace talmo::bitmapgfx
