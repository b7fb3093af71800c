// Agent events built from what a model sent (tool-call arguments, streamed and final text) as
// JSON lines: every line is one valid JSON object, and arguments that parse come back as the
// same value under "args" (null when they do not parse).
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "pellix/headless/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = talmo::base::json;
  using namespace pellix;
  const std::string text(talmo::fuzz::Text(data, size));
  core::EvToolCall call{"id", "tool", text};
  const std::string line = headless::EventLine(call);
  auto back = json::Parse(line);
  TALMO_FUZZ_CHECK(back.has_value() && back->is_object(), line);
  auto sent = json::Parse(text);
  const json::Value& args = (*back)["args"];
  TALMO_FUZZ_CHECK(sent ? json::MarshalSorted(*sent) == json::MarshalSorted(args) : args.is_null(), text, line);

  provider::Message m{"assistant", {provider::TextBlock{text}, provider::ToolCallBlock{"c", "t", text}}, {}, {}};
  const std::string msg = headless::EventLine(core::EvAssistantMessage{m});
  TALMO_FUZZ_CHECK(json::Parse(msg).has_value(), msg);
  return 0;
}
