// Streamed answers of a fake model server, for tests that run a model client (the harness, or a
// real coding CLI) against a server on 127.0.0.1: the Anthropic Messages event stream and the
// OpenAI Responses event stream. Every event's data carries its "type" as the APIs send it; the
// official SDKs the coding CLIs are built on read that member rather than the event name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.h"

namespace talmo::testsupport {

inline std::string SSEEvent(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

inline Reply SSEReply(std::string body) {
  Reply r;
  r.content_type = "text/event-stream";
  r.body = std::move(body);
  return r;
}

// A content block as content_block_start announces it (`block_json`) and its one delta.
struct AnthropicBlock {
  std::string block_json;
  std::string delta_json;
};

// One assistant message of the content blocks in order.
inline Reply AnthropicBlocks(const std::vector<AnthropicBlock>& blocks, std::string_view stop_reason) {
  std::string body =
      SSEEvent("message_start",
               R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"m",)"
               R"("content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})");
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string index = std::to_string(i);
    body += SSEEvent("content_block_start",
                     R"({"type":"content_block_start","index":)" + index + R"(,"content_block":)" + blocks[i].block_json + "}") +
            SSEEvent("content_block_delta",
                     R"({"type":"content_block_delta","index":)" + index + R"(,"delta":)" + blocks[i].delta_json + "}") +
            SSEEvent("content_block_stop", R"({"type":"content_block_stop","index":)" + index + "}");
  }
  return SSEReply(body +
                  SSEEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                                std::string(stop_reason) + R"("},"usage":{"output_tokens":1}})") +
                  SSEEvent("message_stop", R"({"type":"message_stop"})"));
}

// One assistant message of a single content block.
inline Reply AnthropicMessage(const std::string& block_json, const std::string& delta_json,
                              std::string_view stop_reason) {
  return AnthropicBlocks({{block_json, delta_json}}, stop_reason);
}

// A text answer; `text` goes into the JSON string as written (no escaping).
inline Reply AnthropicText(const std::string& text) {
  return AnthropicMessage(R"({"type":"text","text":""})", R"({"type":"text_delta","text":")" + text + R"("})",
                          "end_turn");
}

// A tool_use block calling the tool `name`; `args_json_text` is the arguments' JSON text as a JSON
// string (quoted and escaped), as the stream carries it in partial_json.
inline AnthropicBlock AnthropicToolUse(const std::string& id, const std::string& name, const std::string& args_json_text) {
  return {R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{}})",
          R"({"type":"input_json_delta","partial_json":)" + args_json_text + "}"};
}

// An answer that calls the tool `name` once.
inline Reply AnthropicToolCall(const std::string& id, const std::string& name, const std::string& args_json_text) {
  return AnthropicBlocks({AnthropicToolUse(id, name, args_json_text)}, "tool_use");
}

// A Responses API stream of finished output items (each e.g. a message or a function_call), then
// the completed response.
inline Reply ResponsesItems(const std::vector<std::string>& items_json) {
  std::string body = SSEEvent("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
  for (size_t i = 0; i < items_json.size(); ++i) {
    body += SSEEvent("response.output_item.done", R"({"type":"response.output_item.done","output_index":)" +
                                                      std::to_string(i) + R"(,"item":)" + items_json[i] + "}");
  }
  return SSEReply(
      body +
      SSEEvent("response.completed",
               R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":1,)"
               R"("input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":2}}})"));
}

inline Reply ResponsesItem(const std::string& item_json) { return ResponsesItems({item_json}); }

}  // namespace talmo::testsupport
