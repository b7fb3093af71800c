#include "pellix/provider/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The test makes its images with the same library the helper decodes with, kept to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace pellix::provider {
namespace {

using namespace std::string_literals;

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// A w x h image: the left half red, the right half blue, alpha 128 when `comp` is 4.
std::vector<unsigned char> Pixels(int w, int h, int comp) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * comp);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * comp];
      p[0] = x < w / 2 ? 255 : 0;
      p[1] = 0;
      p[2] = x < w / 2 ? 0 : 255;
      if (comp == 4) p[3] = 128;
    }
  }
  return px;
}

std::string PNG(int w, int h, int comp = 3) {
  std::string out;
  std::vector<unsigned char> px = Pixels(w, h, comp);
  stbi_write_png_to_func(Append, &out, w, h, comp, px.data(), w * comp);
  return out;
}

std::string JPEG(int w, int h) {
  std::string out;
  std::vector<unsigned char> px = Pixels(w, h, 3);
  stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 90);
  return out;
}

// A GIF whose logical screen is w x h with one 1x1 frame in its corner.
std::string GIF(int w, int h) {
  std::string g = "GIF89a";
  g += static_cast<char>(w & 0xFF);
  g += static_cast<char>(w >> 8);
  g += static_cast<char>(h & 0xFF);
  g += static_cast<char>(h >> 8);
  g += std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00", 9);  // two-colour table
  g += std::string(",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 16);
  return g;
}

struct Decoded {
  int w = 0, h = 0, comp = 0;
  std::vector<unsigned char> px;  // four channels
  const unsigned char* At(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
};

Decoded Decode(const std::string& bytes) {
  Decoded d;
  unsigned char* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                           static_cast<int>(bytes.size()), &d.w, &d.h, &d.comp, 4);
  if (p != nullptr) {
    d.px.assign(p, p + static_cast<size_t>(d.w) * d.h * 4);
    stbi_image_free(p);
  }
  return d;
}

TEST(AnthSniffImageMIME, FirstBytes) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), ""},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"\xFF\xD8", ""},
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"GIF90a...", ""},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WEB"s, ""},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, ""},
      {"", ""},
      {"hello", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AnthSniffImageMIME(c.bytes), c.want) << c.bytes;
}

TEST(ShrunkImageSize, LongerSideBecomesTheLimit) {
  EXPECT_EQ(ShrunkImageSize(3000, 1500), (ImageSize{2000, 1000}));
  EXPECT_EQ(ShrunkImageSize(1500, 3000), (ImageSize{1000, 2000}));
  EXPECT_EQ(ShrunkImageSize(2400, 2400), (ImageSize{2000, 2000}));
  EXPECT_EQ(ShrunkImageSize(2001, 1000), (ImageSize{2000, 999}));  // integer division
  EXPECT_EQ(ShrunkImageSize(100000, 3), (ImageSize{2000, 1}));     // never below one pixel
  EXPECT_EQ(ShrunkImageSize(3, 100000), (ImageSize{1, 2000}));
}

TEST(AnthShrinkImageBytesIfTooBig, OversizedImagesAreScaledAndReencoded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string declared;
    ImageSize want_size;
    std::string want_mime;
  };
  const std::vector<Case> cases = {
      {"wide PNG", PNG(3000, 1500), "image/png", {2000, 1000}, "image/png"},
      {"tall JPEG", JPEG(1500, 3000), "image/jpeg", {1000, 2000}, "image/jpeg"},
      {"square GIF becomes PNG", GIF(2400, 2400), "image/gif", {2000, 2000}, "image/png"},
      {"PNG declared as JPEG", PNG(2600, 100), "image/jpeg", {2000, 76}, "image/png"},
  };
  for (const Case& c : cases) {
    ShrunkImage got = AnthShrinkImageBytesIfTooBig(c.bytes, c.declared);
    EXPECT_EQ(got.mime_type, c.want_mime) << c.name;
    EXPECT_EQ(AnthSniffImageMIME(got.bytes), c.want_mime) << c.name;
    EXPECT_EQ(ImageDimensions(got.bytes), c.want_size) << c.name;
  }
}

TEST(AnthShrinkImageBytesIfTooBig, ScalingKeepsColoursAndTransparency) {
  ShrunkImage got = AnthShrinkImageBytesIfTooBig(PNG(4000, 400, 4), "image/png");
  Decoded d = Decode(got.bytes);
  ASSERT_EQ(d.w, 2000);
  ASSERT_EQ(d.h, 200);
  EXPECT_EQ(d.comp, 4);
  // Away from the seam each half keeps its colour and the alpha stays.
  const unsigned char* left = d.At(200, 100);
  const unsigned char* right = d.At(1800, 100);
  EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{255, 0, 0, 128}));
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 0, 255, 128}));

  // An opaque JPEG stays near its colours after the lossy round.
  Decoded j = Decode(AnthShrinkImageBytesIfTooBig(JPEG(2400, 240), "image/jpeg").bytes);
  ASSERT_EQ(j.w, 2000);
  EXPECT_GT(j.At(100, 100)[0], 230);
  EXPECT_LT(j.At(100, 100)[2], 25);
}

TEST(AnthShrinkImageBytesIfTooBig, WhatCannotBeShrunkIsSentAsItCame) {
  const std::string small = PNG(2000, 1999);
  std::string truncated = PNG(3000, 10);
  truncated.resize(truncated.size() / 2);
  // A PNG header that claims 60000 x 60000 pixels behind a real signature.
  std::string huge = PNG(3, 3);
  huge[16] = 0, huge[17] = 0, huge[18] = '\xEA', huge[19] = '\x60';
  huge[20] = 0, huge[21] = 0, huge[22] = '\xEA', huge[23] = '\x60';
  std::string webp = "RIFF\x10\x00\x00\x00WEBPVP8X"s;
  webp += std::string(10, '\0');

  struct Case {
    const char* name;
    std::string bytes;
    std::string declared;
    std::string want_mime;
  };
  const std::vector<Case> cases = {
      {"within the limit", small, "image/png", "image/png"},
      {"sniffed type wins over the declared one", small, "image/jpeg", "image/png"},
      {"empty bytes keep the declared type", "", "image/heic", "image/heic"},
      {"unknown bytes keep the declared type", "not an image", "image/png", "image/png"},
      {"cut-off image data", truncated, "image/png", "image/png"},
      {"too many pixels to decode", huge, "image/png", "image/png"},
      {"WebP is not re-encoded", webp, "image/webp", "image/webp"},
  };
  for (const Case& c : cases) {
    ShrunkImage got = AnthShrinkImageBytesIfTooBig(c.bytes, c.declared);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.mime_type, c.want_mime) << c.name;
  }
}

// Files the library's readers mishandle are sent as they are and never read: a JPEG Huffman table
// whose code counts add up to more than 256 (written past its arrays), whatever the first bytes
// claim; a PNG whose first data chunk is empty (copied from a null buffer).
TEST(AnthShrinkImageBytesIfTooBig, FilesTheDecodersMishandleAreNeverRead) {
  std::string dht = "\xFF\xC4\x00\x40\x00"s;  // one DC table; the length leaves counts to read
  dht += std::string(16, '\xFF');             // 16 x 255 codes, far past 256
  for (const std::string& lead : {"\xFF\xD8"s, "\xFF\xFF\xD8"s}) {
    const std::string jpeg = lead + dht + std::string(40, '\x01');
    EXPECT_EQ(ImageDimensions(jpeg), ImageSize{});
    ShrunkImage got = AnthShrinkImageBytesIfTooBig(jpeg, "image/jpeg");
    EXPECT_EQ(got.bytes, jpeg);
    EXPECT_EQ(got.mime_type, "image/jpeg");
  }
  // A table within bounds still reads: the guard does not turn ordinary JPEGs away.
  EXPECT_EQ(ImageDimensions(JPEG(2400, 16)), (ImageSize{2400, 16}));

  const std::string png = PNG(2100, 2);
  const size_t after_header = 8 + 25;  // signature, IHDR chunk
  const std::string empty_first =
      png.substr(0, after_header) + "\0\0\0\0IDAT\x35\xAF\x06\x1E"s + png.substr(after_header);
  ShrunkImage got = AnthShrinkImageBytesIfTooBig(empty_first, "image/png");
  EXPECT_EQ(got.bytes, empty_first);
  EXPECT_EQ(got.mime_type, "image/png");
  EXPECT_EQ(ImageDimensions(AnthShrinkImageBytesIfTooBig(png, "image/png").bytes),
            (ImageSize{2000, 1}));

  // A fuzz finding: a data chunk announcing 2 GiB in a file of a hundred bytes made the decoder
  // allocate it before reading.
  const std::string huge_chunk =
      png.substr(0, after_header) + "\x7f\xff\xff\xf0IDAT"s + std::string(40, '\0');
  EXPECT_EQ(ImageDimensions(huge_chunk), ImageSize{});
  EXPECT_EQ(AnthShrinkImageBytesIfTooBig(huge_chunk, "image/png").bytes, huge_chunk);
}

}  // namespace
}  // namespace pellix::provider
