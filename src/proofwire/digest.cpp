/*
 * Two SHA-256 helpers: one forwards to the core library, the other encodes the raw sum as plain
 * hex.
 */
#include "proofwire/digest.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "vuz_core/digest.h"

namespace talmo::proofwire {

std::string Digest(std::string_view data) { return vuz_core::sha256Hex(data); }

std::string SafeEventBundleID(std::string_view decision_id) {
  return base::encoding::HexEncode(base::crypto::Sha256Sum(decision_id));
}

}  // namespace talmo::proofwire
