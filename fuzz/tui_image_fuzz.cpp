// Image bytes from users and tools: measuring and re-encoding never crash, a footprint stays
// inside its box, the iTerm2 sequence carries the bytes unchanged, and the kitty sequence is
// made of well-formed chunks of at most 4096 Base64 characters whose payload is PNG whenever the
// image could be decoded.
#include <string>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "pellix/tui/images.h"

namespace tui = pellix::tui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int cols = data[0] % 40;
  const int rows = data[1] % 20;
  const std::string_view image = talmo::fuzz::Text(data + 2, size - 2);

  auto [w, h] = tui::ImageDimensions(image);
  auto [frows, fcols] = tui::InlineImageFootprint(image, cols, rows);
  if (w < 1 || h < 1 || cols < 1) {
    TALMO_FUZZ_CHECK(frows == 0 && fcols == 0, image);
  } else {
    TALMO_FUZZ_CHECK(frows >= 1 && fcols >= 1 && fcols <= cols, image);
    if (rows >= 1) TALMO_FUZZ_CHECK(frows <= rows, image);
  }

  const std::string iterm = tui::RenderInlineImageScaled(tui::ImageProtoITerm2, image, "", cols, rows);
  TALMO_FUZZ_CHECK(iterm.find(talmo::base::encoding::Base64Encode(image)) != std::string::npos, image);

  // Re-encoding costs time by the pixel, and a few header bytes claim millions of them: large
  // claims only slow the search down, so the kitty checks run on images up to a megapixel.
  if (static_cast<long long>(w) * h > 1000 * 1000) return 0;
  const std::string kitty = tui::RenderInlineImageScaled(tui::ImageProtoKitty, image, "", cols, rows);
  std::string payload;
  size_t at = 0;
  while (at < kitty.size()) {
    TALMO_FUZZ_CHECK(kitty.compare(at, 3, "\x1b_G") == 0, kitty);
    const size_t semi = kitty.find(';', at);
    const size_t end = kitty.find("\x1b\\", at + 3);
    TALMO_FUZZ_CHECK(semi != std::string::npos && end != std::string::npos && semi < end, kitty);
    TALMO_FUZZ_CHECK(end - semi - 1 <= 4096, kitty);
    const bool last = end + 2 == kitty.size();
    TALMO_FUZZ_CHECK(kitty[semi - 1] == (last ? '0' : '1'), kitty);
    payload.append(kitty, semi + 1, end - semi - 1);
    at = end + 2;
  }
  auto decoded = talmo::base::encoding::Base64Decode(payload);
  TALMO_FUZZ_CHECK(decoded.has_value(), payload);
  TALMO_FUZZ_CHECK(*decoded == image || decoded->starts_with("\x89PNG\r\n\x1a\n"), image);
  return 0;
}
