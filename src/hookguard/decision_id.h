// The id of a recorded guard decision, shared by every guard that records one (the hook guard,
// the pseudo-terminal guard and the evidence tool server), so their ids cannot drift apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talmo::hookguard {

// Gives the suffix of a decision id; tests supply a fixed one.
using Uniquifier = std::function<std::string()>;

// "<source>:<action type>:<timestamp>:<suffix>". The timestamp is to the second, so the suffix
// tells apart decisions made within one second, in one process or in several: 16 random
// hexadecimal digits unless `uniquifier` is set.
std::string DecisionID(std::string_view source, std::string_view actionType, std::string_view timestamp,
                       const Uniquifier& uniquifier = nullptr);

}  // namespace talmo::hookguard
