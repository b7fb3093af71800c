/*
 * Builds kitty graphics escape sequences and the placeholder text that shows an image.
 * TransmitPlacement sends pixels and then a virtual placement through the caller's writer;
 * PlaceholderLines writes nothing and returns text for the caller to print. The two meet only
 * through the image id, so both need the same id, columns and rows. Nothing is remembered between
 * calls.
 */
#include "bitmapgfx/kitty.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace talmo::bitmapgfx {
namespace {

// A multiple of 4, so that every chunk but the last holds whole Base64 groups.
constexpr size_t kChunkChars = 4096;
constexpr char32_t kPlaceholder = 0x10EEEE;

base::Result<void> checkWriter(const Writer& w, int64_t id) {
  if (!w) return base::Fail("bitmapgfx: nil writer");
  if (id < 0) return base::Fail(fmt::format("bitmapgfx: negative image id {}", id));
  return {};
}

}  // namespace

char32_t placeholderDiacritic(int n) {
  if (n < 0 || n >= kPlaceholderDiacriticCount) return kPlaceholderDiacritics[kPlaceholderDiacriticCount - 1];
  return kPlaceholderDiacritics[n];
}

base::Result<void> TransmitPlacement(const Writer& w, int64_t id, const Image* image, int columns, int rows) {
  TALMO_TRY(checkWriter(w, id));
  if (image == nullptr) return base::Fail("bitmapgfx: nil image");
  if (columns <= 0 || rows <= 0)
    return base::Fail(fmt::format("bitmapgfx: invalid placement size {}x{}", columns, rows));
  // Also refuses a buffer whose length does not fit the width and height announced in the first
  // chunk.
  if (!image->HasPixels()) return base::Fail("bitmapgfx: empty image");

  // Pix is already R, G, B, A row by row without padding: the form f=32 expects.
  const std::string data = base::encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(image->Pix.data()), image->Pix.size()));
  // Only the first chunk carries format, size and id; m=1 says more follows. A 40 x 40 image is
  // 6,400 bytes or 8,536 characters, sent as 4,096, 4,096 and 344 with m=1, 1, 0.
  for (size_t at = 0; at < data.size(); at += kChunkChars) {
    const std::string_view chunk = std::string_view(data).substr(at, kChunkChars);
    const int more = at + kChunkChars < data.size() ? 1 : 0;
    std::string seq = at == 0 ? fmt::format("\x1b_Ga=t,f=32,s={},v={},i={},q=2,m={};", image->Width,
                                            image->Height, id, more)
                              : fmt::format("\x1b_Gm={};", more);
    seq.append(chunk);
    seq.append("\x1b\\");
    TALMO_TRY(w(seq));
  }
  return w(fmt::format("\x1b_Ga=p,i={},U=1,c={},r={},C=1,q=2\x1b\\", id, columns, rows));
}

std::vector<std::string> PlaceholderLines(int64_t id, int columns, int rows, std::string_view /*color*/) {
  std::vector<std::string> lines;
  if (columns <= 0 || rows <= 0 || id < 0 || id > 0xFFFFFFFFLL) return lines;
  // The colour holds just 24 bits, so the top byte travels as a third diacritic: id 0x01020304
  // gives colour 2;3;4 and diacritic number 1. The range check above keeps this value within 255,
  // inside the table.
  const int high = static_cast<int>(id >> 24);
  lines.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    std::string line = fmt::format("\x1b[38;2;{};{};{}m", (id >> 16) & 255, (id >> 8) & 255, id & 255);
    for (int j = 0; j < columns; ++j) {
      base::text::AppendRune(line, kPlaceholder);
      base::text::AppendRune(line, placeholderDiacritic(i));
      base::text::AppendRune(line, placeholderDiacritic(j));
      if (high != 0) base::text::AppendRune(line, placeholderDiacritic(high));
    }
    line.append("\x1b[39m");
    lines.push_back(std::move(line));
  }
  return lines;
}

base::Result<void> Delete(const Writer& w, int64_t id) {
  TALMO_TRY(checkWriter(w, id));
  return w(fmt::format("\x1b_Ga=d,d=I,i={},q=2\x1b\\", id));
}

}  // namespace talmo::bitmapgfx
