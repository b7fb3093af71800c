#include "hookguard/decision_id.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"

namespace talmo::hookguard {

namespace {

std::string RandomSuffix() {
  if (auto bytes = base::crypto::RandomBytes(8)) return base::encoding::HexEncode(*bytes);
  // No random source: the clock's nanoseconds still tell two processes' decisions apart.
  return std::to_string(base::Now().time_since_epoch().count());
}

}  // namespace

std::string DecisionID(std::string_view source, std::string_view actionType, std::string_view timestamp,
                       const Uniquifier& uniquifier) {
  std::string id;
  id.append(source).append(":").append(actionType).append(":").append(timestamp).append(":");
  id.append(uniquifier ? uniquifier() : RandomSuffix());
  return id;
}

}  // namespace talmo::hookguard
