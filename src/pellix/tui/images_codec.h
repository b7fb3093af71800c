// The toolkit's own small image codec over stb: header sizes of PNG, JPEG and GIF, and turning
// such an image into PNG. The library stays inside images_codec.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellix::tui::imagecodec {

// Begins with the eight-byte PNG signature.
bool IsPNG(std::string_view image);

// (width, height) in pixels from the header; (0, 0) when no decoder recognises the bytes.
std::pair<int, int> Dimensions(std::string_view image);

// The image (first frame of a GIF) decoded and written as PNG with default settings; nothing when
// it cannot be decoded, is larger than kMaxReencodePixels, or the encoder fails.
std::optional<std::string> ReencodePNG(std::string_view image);

// Images above this many pixels (4096 x 4096) are sent as they came rather than decoded: a few
// bytes of header can claim any size, and decoding costs memory and time by the pixel.
inline constexpr long long kMaxReencodePixels = 4096LL * 4096;

}  // namespace pellix::tui::imagecodec
