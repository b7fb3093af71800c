/*
 * Builds small encoded images in memory, so image tests need no files on disk. The PNG and JPEG
 * builders fill an RGB buffer with one colour and let stb encode it through a callback into a
 * string, while the GIF is a fixed byte array.
 */
#include "images_test_fixtures.h"

#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace pellix::tui::testing {

namespace {

// stb may deliver one image in several pieces, so each piece is appended; context must point to
// the std::string being filled.
void AppendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::vector<unsigned char> Pixels(int width, int height) {
  std::vector<unsigned char> px(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = 200;
    px[i + 1] = 40;
    px[i + 2] = 90;
  }
  return px;
}

}  // namespace

std::string SolidPNG(int width, int height) {
  std::string out;
  auto px = Pixels(width, height);
  // The last argument is the row stride in bytes: three per pixel, without padding.
  stbi_write_png_to_func(AppendTo, &out, width, height, 3, px.data(), width * 3);
  return out;
}

std::string SolidJPEG(int width, int height) {
  std::string out;
  auto px = Pixels(width, height);
  stbi_write_jpg_to_func(AppendTo, &out, width, height, 3, px.data(), 90);
  return out;
}

std::string TinyGIF() {
  static const unsigned char kGIF[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00,
                                       0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                       0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // The explicit size is needed because the array holds zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(kGIF), sizeof kGIF);
}

}  // namespace pellix::tui::testing
