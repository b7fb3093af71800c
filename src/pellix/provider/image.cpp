/*
 * Recognises image files by their first bytes and scales oversized ones down with the stb
 * libraries. ShrinkImageBytes runs the whole path: sniff the type, read the size from the header,
 * check the pixel limit, decode, resize and encode again. Each step can give up, and the caller
 * then gets the original bytes back instead of an error.
 */
#include "pellix/provider/image.h"

#include "base/image_guard.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

// The decoders read only the three formats images are re-encoded from; the others stb carries
// would only widen what a hostile file can reach. Everything stays internal to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace pellix::provider {

namespace {

constexpr int kJPEGQuality = 85;

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// The stb writers may deliver a file in several pieces; ctx is the string that collects them in
// order.
void AppendBytes(void* ctx, void* data, int size) {
  if (size > 0) static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// Whether the decoders may be given these bytes at all (also only to read the size).
bool SafeForDecoders(std::string_view b) { return talmo::base::image::SafeForImageDecoders(b); }

}  // namespace

std::string AnthSniffImageMIME(std::string_view b) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPNG)) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF also holds other kinds of file, so the tag at offset 8 decides. The length test comes
  // first because substr throws when the offset lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Sets the longer side to max_side and scales the other: 4000 x 3000 at 2000 gives 3000 * 2000 /
// 4000 = 1500. For 5000 x 1 the division gives 0, which is raised to 1. The products are 64-bit so
// they cannot overflow int. A smaller image would be enlarged, so callers check the size first.
ImageSize ShrunkImageSize(int w, int h, int max_side) {
  if (w <= 0 || h <= 0) return {};
  int64_t nw, nh;
  if (w >= h) {
    nw = max_side;
    nh = int64_t{h} * max_side / w;
  } else {
    nw = int64_t{w} * max_side / h;
    nh = max_side;
  }
  return ImageSize{static_cast<int>(std::max<int64_t>(nw, 1)),
                   static_cast<int>(std::max<int64_t>(nh, 1))};
}

ImageSize ImageDimensions(std::string_view bytes) {
  if (!SafeForDecoders(bytes)) return {};
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &w, &h, &comp) == 0 ||
      w <= 0 || h <= 0) {
    return {};
  }
  return ImageSize{w, h};
}

ShrunkImage AnthShrinkImageBytesIfTooBig(std::string bytes, std::string_view declared_mime) {
  return ShrinkImageBytes(std::move(bytes), declared_mime, ImageLimits{});
}

ShrunkImage ShrinkImageBytes(std::string bytes, std::string_view declared_mime,
                             const ImageLimits& limits) {
  if (bytes.empty()) return ShrunkImage{std::move(bytes), std::string(declared_mime)};
  std::string mime = AnthSniffImageMIME(bytes);
  if (mime.empty()) mime = declared_mime;
  // Moves bytes out, so it may only be called as the function's last act; each use is a return.
  auto unchanged = [&] { return ShrunkImage{std::move(bytes), mime}; };

  ImageSize size = ImageDimensions(bytes);
  if (size.width == 0 || (size.width <= limits.max_side && size.height <= limits.max_side)) {
    return unchanged();
  }
  // Multiplied in 64 bits. At the default limit of 67108864 pixels, 8000 x 8000 is decoded and
  // 10000 x 7000 is not.
  if (int64_t{size.width} * size.height > limits.max_decode_pixels) return unchanged();
  // The decoder that reads the file is the one its first bytes name.
  const std::string format = AnthSniffImageMIME(bytes);
  if (format != "image/png" && format != "image/jpeg" && format != "image/gif") return unchanged();

  // JPEG has no transparency to keep; the others keep theirs when the file has it.
  int w = 0, h = 0, file_comp = 0;
  const auto* in = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  if (stbi_info_from_memory(in, len, &w, &h, &file_comp) == 0) return unchanged();
  // In stb's counting, 2 components are grey with alpha and 4 are RGBA. Decoding is then forced to
  // 3 or 4, so the strides below are known.
  const bool alpha = format != "image/jpeg" && (file_comp == 2 || file_comp == 4);
  const int comp = alpha ? 4 : 3;
  std::unique_ptr<unsigned char, StbFree> pixels(
      stbi_load_from_memory(in, len, &w, &h, nullptr, comp));
  // The pixel limit was checked against the header's size, so a decode that yields another size is
  // not used.
  if (!pixels || w != size.width || h != size.height) return unchanged();

  const ImageSize to = ShrunkImageSize(w, h, limits.max_side);
  std::vector<unsigned char> scaled(static_cast<size_t>(to.width) * to.height * comp);
  // With alpha at index 3 and no flags, stb weights colours by alpha, which keeps the hidden
  // colour of transparent pixels from bleeding into the edges.
  if (stbir_resize_uint8_generic(pixels.get(), w, h, w * comp, scaled.data(), to.width, to.height,
                                 to.width * comp, comp, alpha ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0,
                                 STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR,
                                 nullptr) == 0) {
    return unchanged();
  }
  // Frees the full-size pixels before encoding, to lower peak memory.
  pixels.reset();

  std::string out;
  int ok = 0;
  std::string out_mime;
  if (format == "image/jpeg") {
    ok = stbi_write_jpg_to_func(AppendBytes, &out, to.width, to.height, comp, scaled.data(),
                                kJPEGQuality);
    out_mime = "image/jpeg";
  } else {
    ok = stbi_write_png_to_func(AppendBytes, &out, to.width, to.height, comp, scaled.data(),
                                to.width * comp);
    out_mime = "image/png";
  }
  if (ok == 0 || out.empty()) return unchanged();
  return ShrunkImage{std::move(out), std::move(out_mime)};
}

}  // namespace pellix::provider
