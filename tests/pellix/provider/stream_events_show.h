// Helpers the back ends' network tests share: stream events as lines, so whole sequences compare
// at once, and a streamed reply for the fake server.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "pellix/provider/message.h"
#include "support/fake_http_server.h"

namespace pellix::provider::testing_show {

inline std::string Show(const Event& e) {
  struct V {
    std::string operator()(const EventStart& e) { return "start " + e.model + " " + e.provider; }
    std::string operator()(const EventTextDelta& e) { return "text " + e.delta; }
    std::string operator()(const EventToolStart& e) { return "tool_start " + e.id + " " + e.name; }
    std::string operator()(const EventToolArgs& e) { return "tool_args " + e.id + " " + e.delta; }
    std::string operator()(const EventToolEnd& e) { return "tool_end " + e.id; }
    std::string operator()(const EventUsage& e) {
      return "usage " + std::to_string(e.usage.input_tokens) + " " +
             std::to_string(e.usage.output_tokens) + " " +
             std::to_string(e.usage.cache_read_tokens) + " " +
             std::to_string(e.usage.cache_write_tokens) + " " +
             talmo::base::json::FormatFloat(e.usage.cost_usd);
    }
    std::string operator()(const EventDone& e) {
      std::string s = "done " + e.stop + " err=" + (e.err ? e.err->Text() : "none") + " [";
      for (const Content& c : e.message.content) {
        if (const auto* t = c.get<TextBlock>()) s += "(text " + t->text + ")";
        if (const auto* call = c.get<ToolCallBlock>()) {
          s += "(call " + call->id + " " + call->name + " " + call->arguments + ")";
        }
        if (const auto* r = c.get<ReasoningBlock>()) {
          s += "(reasoning " + r->id + "|" + r->summary + "|" + r->encrypted + ")";
        }
      }
      return s + "] " + e.message.role;
    }
  };
  return std::visit(V{}, e);
}

inline std::vector<std::string> Drain(const EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q->Receive()) out.push_back(Show(*e));
  return out;
}

inline talmo::testsupport::Reply SSE(std::vector<std::string> chunks) {
  talmo::testsupport::Reply r;
  r.mode = talmo::testsupport::Reply::Mode::kChunked;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

inline std::string Data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

inline Message Msg(std::string_view role, std::vector<Content> blocks) {
  return Message{std::string(role), Blocks(std::move(blocks)), {}, {}};
}

}  // namespace pellix::provider::testing_show
