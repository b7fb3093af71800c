// Images on their way to a model: what kind of file some bytes are, and shrinking an image whose
// longer side is over the providers' limit before it is sent. Every back end that sends images
// runs them through these, so a picture is sized and typed the same whatever the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::provider {

// The longest side, in pixels, an image is sent with.
inline constexpr int kImageMaxSide = 2000;

// "image/png", "image/jpeg", "image/gif" or "image/webp" from the file's first bytes; empty when
// they are none of these.
std::string AnthSniffImageMIME(std::string_view bytes);

struct ShrunkImage {
  std::string bytes;
  std::string mime_type;
  bool operator==(const ShrunkImage&) const = default;
};

// The image as it should be sent. The type is the sniffed one, else `declared_mime`. An image
// with a side over kImageMaxSide is scaled (Catmull-Rom) so its longer side is kImageMaxSide and
// re-encoded: PNG stays PNG, GIF becomes PNG, JPEG becomes JPEG at quality 85. Anything that
// cannot be read, decoded (too many pixels to decode safely included) or encoded is returned as
// it came, with that type.
ShrunkImage AnthShrinkImageBytesIfTooBig(std::string bytes, std::string_view declared_mime);

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};
// The size an image of w x h gets when its longer side is put at `max_side` (integer division,
// each side at least 1).
ImageSize ShrunkImageSize(int w, int h, int max_side = kImageMaxSide);

// The bounds AnthShrinkImageBytesIfTooBig works within; smaller ones let the fuzzer reach the
// decoders and the encoder quickly.
struct ImageLimits {
  int max_side = kImageMaxSide;
  // Decoding allocates four bytes a pixel (a GIF more); past this an image is sent as it is
  // rather than letting a small file with a huge declared size take gigabytes.
  int64_t max_decode_pixels = int64_t{1} << 26;
};
ShrunkImage ShrinkImageBytes(std::string bytes, std::string_view declared_mime,
                             const ImageLimits& limits);

// Width and height read from the file's header without decoding it; {0, 0} when the bytes are
// no image this program reads (PNG, JPEG, GIF).
ImageSize ImageDimensions(std::string_view bytes);

}  // namespace pellix::provider
