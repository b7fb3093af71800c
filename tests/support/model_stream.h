// Streamed answers of a fake model server in the Anthropic event-stream form, for tests that run
// the harness against a server on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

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

// A text answer; `text` goes into the JSON string as written (no escaping).
inline Reply AnthropicText(const std::string& text) {
  return SSEReply(
      SSEEvent("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})") +
      SSEEvent("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
      SSEEvent("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})") +
      SSEEvent("content_block_stop", R"({"index":0})") +
      SSEEvent("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})") +
      SSEEvent("message_stop", "{}"));
}

// An answer that calls the tool `name` with the arguments' JSON text.
inline Reply AnthropicToolCall(const std::string& id, const std::string& name, const std::string& args_json_text) {
  return SSEReply(
      SSEEvent("message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})") +
      SSEEvent("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":")" + id +
                                          R"(","name":")" + name + R"(","input":{}}})") +
      SSEEvent("content_block_delta",
               R"({"index":0,"delta":{"type":"input_json_delta","partial_json":)" + args_json_text + "}}") +
      SSEEvent("content_block_stop", R"({"index":0})") +
      SSEEvent("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})") +
      SSEEvent("message_stop", "{}"));
}

}  // namespace talmo::testsupport
