// The events a run reports to front ends, the sink that receives them, and the usage totals.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pellix/core/tool.h"
#include "pellix/provider/message.h"

namespace pellix::core {

struct EvTurnStart {
  static constexpr std::string_view kType = "turn_start";
  int step = 0;
};
struct EvUserMessage {
  static constexpr std::string_view kType = "user_message";
  provider::Message message;
};
struct EvAssistantStart {
  static constexpr std::string_view kType = "assistant_start";
};
struct EvTextDelta {
  static constexpr std::string_view kType = "text_delta";
  std::string delta;
};
struct EvToolCall {
  static constexpr std::string_view kType = "tool_call";
  std::string id, name, args;
};
struct EvToolUseStart {
  static constexpr std::string_view kType = "tool_use_start";
  std::string id, name;
};
struct EvToolUseArgs {
  static constexpr std::string_view kType = "tool_use_args";
  std::string id, delta;
};
struct EvToolUseEnd {
  static constexpr std::string_view kType = "tool_use_end";
  std::string id;
};
struct EvToolProgress {
  static constexpr std::string_view kType = "tool_progress";
  std::string id, text;
};
struct EvToolResult {
  static constexpr std::string_view kType = "tool_result";
  std::string id;
  ToolResult result;
};
struct EvUsage {
  static constexpr std::string_view kType = "usage";
  provider::Usage usage, cumulative;
};
struct EvAssistantMessage {
  static constexpr std::string_view kType = "assistant_message";
  provider::Message message;
};
struct EvTurnEnd {
  static constexpr std::string_view kType = "turn_end";
  provider::StopReason stop;
  std::optional<base::Error> err;
  // The failed attempt is tried again after a pause (not written to the event's JSON form).
  bool retrying = false;
};
struct EvDone {
  static constexpr std::string_view kType = "done";
};

using AgentEvent =
    std::variant<EvTurnStart, EvUserMessage, EvAssistantStart, EvTextDelta, EvToolCall,
                 EvToolUseStart, EvToolUseArgs, EvToolUseEnd, EvToolProgress, EvToolResult, EvUsage,
                 EvAssistantMessage, EvTurnEnd, EvDone>;

inline std::string_view Type(const AgentEvent& e) {
  return std::visit([](const auto& ev) { return std::decay_t<decltype(ev)>::kType; }, e);
}

// Receives events on the run's task (tool progress: on the tool's task while the run waits).
using EventSink = std::function<void(const AgentEvent&)>;

// `on_event` first, then `sink`; either may be empty.
EventSink WrapSink(EventSink on_event, EventSink sink);

struct CostTracker {
  provider::Usage total;
  provider::Usage last_turn;
  // Adds to the total, remembers `u` as the last turn's, returns the new total.
  provider::Usage Add(const provider::Usage& u) {
    total = total.Add(u);
    last_turn = u;
    return total;
  }
};

}  // namespace pellix::core
