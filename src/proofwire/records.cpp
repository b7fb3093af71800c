/*
 * Carries byte-string members to and from Base64 text for the record mappings; a failed decode
 * returns its error and leaves `bytes` unchanged.
 */
#include "proofwire/records.h"

#include "base/encoding.h"

namespace talmo::proofwire {

std::string Base64Text(const std::string& bytes) { return base::encoding::Base64Encode(bytes); }

base::Result<void> ParseBase64(std::string_view text, std::string& bytes) {
  auto decoded = base::encoding::Base64Decode(text);
  if (!decoded) return base::Fail(std::move(decoded).error());
  bytes = std::move(*decoded);
  return {};
}

}  // namespace talmo::proofwire
