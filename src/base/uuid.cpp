/*
 * Draws random bytes and stamps the version and variant into them before formatting.
 */
#include "base/uuid.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace talmo::base {

std::string FormatUUIDv4(std::string b) {
  // Short input is padded with zero bytes, so indexes 6 and 8 exist.
  b.resize(16);
  // 0xff becomes 0x4f here and 0xbf below.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string h = encoding::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

Result<std::string> NewUUIDv4() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return FormatUUIDv4(std::move(*bytes));
}

}  // namespace talmo::base
