#include "pellix/tui/images_codec.h"

#include "base/image_guard.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The PNG writer's deflate through zlib at its default level: the writer's own compressor takes
// many times longer on large images.
unsigned char* ZlibCompress(unsigned char* data, int len, int* out_len, int /*quality*/) {
  uLongf size = compressBound(static_cast<uLong>(len));
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(len), Z_DEFAULT_COMPRESSION) != Z_OK || size > INT_MAX) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}

}  // namespace

// Static linkage keeps these copies of the library private to this file, so another package
// that carries its own copy links beside it without clashes.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS ZlibCompress
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace pellix::tui::imagecodec {

namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// stb takes lengths as int, and trusts fields of some files: those never reach it.
bool Fits(std::string_view image) { return talmo::base::image::SafeForImageDecoders(image); }

const stbi_uc* Bytes(std::string_view image) { return reinterpret_cast<const stbi_uc*>(image.data()); }

void AppendTo(void* context, void* data, int size) {
  if (size > 0) static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

bool IsPNG(std::string_view image) {
  return image.size() >= sizeof kPNGSignature && std::memcmp(image.data(), kPNGSignature, sizeof kPNGSignature) == 0;
}

std::pair<int, int> Dimensions(std::string_view image) {
  if (!Fits(image)) return {0, 0};
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(Bytes(image), static_cast<int>(image.size()), &w, &h, &comp) == 0) return {0, 0};
  return {w, h};
}

std::optional<std::string> ReencodePNG(std::string_view image) {
  auto [w, h] = Dimensions(image);
  if (w < 1 || h < 1 || static_cast<long long>(w) * h > kMaxReencodePixels) return std::nullopt;
  int dw = 0, dh = 0, comp = 0;
  stbi_uc* pixels = stbi_load_from_memory(Bytes(image), static_cast<int>(image.size()), &dw, &dh, &comp, 0);
  if (pixels == nullptr) return std::nullopt;
  std::string out;
  const int ok = stbi_write_png_to_func(AppendTo, &out, dw, dh, comp, pixels, dw * comp);
  stbi_image_free(pixels);
  if (ok == 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace pellix::tui::imagecodec
