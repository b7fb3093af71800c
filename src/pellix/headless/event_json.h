// The one JSON form of agent events and message content, written by JSON mode, RPC mode and the
// swarm child, and read back by the swarm. Lines are compact with keys in ascending order.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "pellix/core/events.h"
#include "pellix/provider/message.h"

namespace pellix::headless {

namespace json = talmo::base::json;

// The event's object: "type" and the fields of its kind. Free-form tool details, message roles
// and metadata are not written.
json::Value EventToJSON(const core::AgentEvent& ev);
// One object per text, image, tool call or tool result block; other blocks are skipped.
json::Value ContentToJSON(const std::vector<provider::Content>& blocks);
json::Value ContentToJSON(const provider::Blocks& blocks);

// The event's line without the line break: compact, keys sorted, HTML characters escaped.
std::string EventLine(const core::AgentEvent& ev);
// The line that ends a run whose prompt failed: "type" first, then "message".
std::string ErrorLine(const std::string& message);

}  // namespace pellix::headless
