#include "base/image_guard.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace talmo::base::image {

namespace {

// stb's JPEG reader trusts the code counts of a Huffman table (DHT segment) and writes past its
// 256-entry arrays when they add up to more. Every place the reader could take for such a segment
// (each FF C4 pair) is read the way it reads one, bytes past the end counting as 0 as they do
// there; a file with an oversized table is not handed to it, not even to read its size (which
// reads the tables before the frame header), whatever its first bytes say it is.
bool JPEGHuffmanTablesFit(std::string_view b) {
  auto byte = [&](size_t i) -> unsigned {
    return i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  };
  for (size_t at = b.find("\xFF\xC4"); at != std::string_view::npos;
       at = b.find("\xFF\xC4", at + 1)) {
    size_t p = at + 2;
    long left = static_cast<long>(byte(p) << 8 | byte(p + 1)) - 2;
    p += 2;
    while (left > 0) {
      const unsigned q = byte(p++);
      if ((q >> 4) > 1 || (q & 15) > 3) break;  // the reader refuses the table itself
      unsigned n = 0;
      for (int i = 0; i < 16; ++i) n += byte(p++);
      if (n > 256) return false;
      p += n;
      left -= 17 + static_cast<long>(n);
      if (p > b.size()) break;
    }
  }
  return true;
}


// stb's PNG reader copies a first IDAT chunk of length 0 from a buffer it has not allocated yet
// (a null pointer, which also lets the compiler drop its later "no IDAT" check). The chunks are
// walked as it walks them; a file whose first IDAT is empty is not handed to it.
bool PNGFirstDataChunkNotEmpty(std::string_view b) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!b.starts_with(kSignature)) return true;
  auto be32 = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[i + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[i + 3]));
  };
  bool first_data = true;
  for (size_t p = kSignature.size(); p + 8 <= b.size();) {
    const uint32_t len = be32(p);
    const std::string_view type = b.substr(p + 4, 4);
    if (type == "IDAT") {
      if (first_data && len == 0) return false;
      first_data = false;
      // The reader grows its buffer to the announced length before reading the data: a chunk
      // longer than what is left would cost up to gigabytes for a file of a few bytes.
      if (len > b.size() - (p + 8)) return false;
    }
    if (type == "IEND") return true;
    if (len > b.size()) return true;  // the reader runs out of data there
    p += 12 + static_cast<size_t>(len);
  }
  return true;
}


}  // namespace

bool SafeForImageDecoders(std::string_view b) {
  return !b.empty() && b.size() <= static_cast<size_t>(INT_MAX) && JPEGHuffmanTablesFit(b) &&
         PNGFirstDataChunkNotEmpty(b);
}

}  // namespace talmo::base::image
