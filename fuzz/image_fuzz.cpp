// Image bytes a user or a tool hands to a model, through the shrink helper's decoders (PNG, JPEG,
// GIF). The first byte picks the declared type and whether the size limit is the real one or a
// small one, which lets small inputs reach the decoders and the encoder. What comes back is either
// the input untouched or a re-encoded image within the limit.
#include <string>

#include "fuzz_support.h"
#include "pellix/provider/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kDeclared[] = {"image/png", "image/jpeg", "image/gif", ""};
  const std::string declared = kDeclared[data[0] % 4];
  const std::string bytes(talmo::fuzz::Text(data + 1, size - 1));

  using namespace pellix::provider;
  const ImageSize size_in = ImageDimensions(bytes);
  TALMO_FUZZ_CHECK((size_in.width == 0) == (size_in.height == 0), bytes);
  // Mostly a small limit, which keeps each run fast; one input in eight meets the real side limit
  // (with a million pixels allowed, so a decode under the sanitizers stays within a second).
  ImageLimits limits{.max_side = 8, .max_decode_pixels = 1 << 16};
  if ((data[0] & 0x1C) == 0x1C)
    limits = ImageLimits{.max_side = kImageMaxSide, .max_decode_pixels = 1'000'000};
  ShrunkImage got = ShrinkImageBytes(bytes, declared, limits);
  const std::string sniffed = AnthSniffImageMIME(bytes);
  if (got.bytes == bytes) {
    TALMO_FUZZ_CHECK(got.mime_type == (sniffed.empty() ? declared : sniffed), got.mime_type);
  } else {
    TALMO_FUZZ_CHECK(got.mime_type == AnthSniffImageMIME(got.bytes), got.mime_type);
    const ImageSize out = ImageDimensions(got.bytes);
    TALMO_FUZZ_CHECK(out == ShrunkImageSize(size_in.width, size_in.height, limits.max_side), bytes);
  }
  return 0;
}
