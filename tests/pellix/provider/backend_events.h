// Stream events as lines, so a back end's whole event sequence compares at once.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "pellix/provider/message.h"

namespace pellix::provider::testing_events {

// std::visit needs an overload for every alternative of Event, so a new event type does not
// compile until V can show it.
inline std::string Show(const Event& e) {
  struct V {
    std::string operator()(const EventStart& e) { return "start " + e.model + " " + e.provider; }
    std::string operator()(const EventTextDelta& e) { return "text " + e.delta; }
    std::string operator()(const EventToolStart& e) { return "tool_start " + e.id + " " + e.name; }
    std::string operator()(const EventToolArgs& e) { return "tool_args " + e.id + " " + e.delta; }
    std::string operator()(const EventToolEnd& e) { return "tool_end " + e.id; }
    // Field order is input, output, cache read, cache write, cost; "usage 100 10 1 0 ..." has one
    // token read from the cache.
    std::string operator()(const EventUsage& e) {
      return "usage " + std::to_string(e.usage.input_tokens) + " " +
             std::to_string(e.usage.output_tokens) + " " +
             std::to_string(e.usage.cache_read_tokens) + " " +
             std::to_string(e.usage.cache_write_tokens) + " " +
             talmo::base::json::FormatFloat(e.usage.cost_usd);
    }
    // Gives for example "done end err=none [(text Yo)] assistant". A content block of another kind
    // adds nothing to the brackets, so a test can't notice it here.
    std::string operator()(const EventDone& e) {
      std::string s = "done " + e.stop + " err=" + (e.err ? e.err->Text() : "none") + " [";
      for (const Content& c : e.message.content) {
        if (const auto* t = c.get<TextBlock>()) s += "(text " + t->text + ")";
        if (const auto* i = c.get<ImageBlock>()) s += "(image " + i->mime_type + ")";
        if (const auto* call = c.get<ToolCallBlock>()) {
          s += "(call " + call->id + " " + call->name + " " + call->arguments + ")";
        }
      }
      return s + "] " + e.message.role;
    }
  };
  return std::visit(V{}, e);
}

// Takes events off the queue until Receive returns nothing, so the lines are in arrival order and
// the queue is used up afterwards.
inline std::vector<std::string> Drain(const EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q->Receive()) out.push_back(Show(*e));
  return out;
}

// For code that appends events to a vector instead of sending them through a queue.
inline std::vector<std::string> ShowAll(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const Event& e : evs) out.push_back(Show(e));
  return out;
}

}  // namespace pellix::provider::testing_events
