// Records and helpers the package's own files share and callers outside do not need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pellix::telegram {

namespace base = talmo::base;

struct sendMessageParams {
  int64_t ChatID = 0;
  std::string Text;
  int64_t ReplyTo = 0;
};
struct chatActionParams {
  int64_t ChatID = 0;
  std::string Action;
};
// The pending pairing code and when it stops being valid.
struct pairingRecord {
  std::string Code;
  std::optional<base::ZonedTime> ExpiresAt;
};

std::string EncodeSendMessage(const sendMessageParams& p);
std::string EncodeChatAction(const chatActionParams& p);
base::Result<pairingRecord> DecodePairing(std::string_view text);
std::string EncodePairing(const pairingRecord& p);

}  // namespace pellix::telegram
