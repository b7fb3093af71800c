/*
 * Turns agent events and message content into JSON values, and events into single text lines.
 * EventToJSON sets "type", then hands the same object to the ToJSON visitor, whose overload for
 * the event at hand adds its fields in place. The overloads share ContentOf, UsageObject,
 * ParsedArgs and TimeText for the nested parts. EventLine serializes the finished object, while
 * ErrorLine writes its two members directly. Nothing here keeps state between calls.
 */
#include "pellix/headless/event_json.h"

#include "base/json_decode.h"
#include "base/time.h"

namespace pellix::headless {

namespace base = talmo::base;

namespace {

// Arguments as the model sent them, parsed; null when they are not JSON.
json::Value ParsedArgs(const std::string& raw) {
  auto v = json::Parse(raw);
  // A failed parse still yields a value, so "args" is present either way and a reader can tell
  // unparsable text from an empty object.
  return v ? std::move(*v) : json::Value(nullptr);
}

// A message time as the JSON writer renders a point in time; an unset time is the zero time.
std::string TimeText(const base::ZonedTime& t) {
  // Both parts must be at their defaults to count as unset; a default instant with a nonzero
  // offset is formatted like a real time.
  if (t.time == base::SysTime{} && t.offset_seconds == 0) return std::string(json::kZeroTime);
  return base::FormatRFC3339Nano(t.time, t.offset_seconds);
}

json::Value UsageObject(const provider::Usage& u) {
  json::Value o = json::Value::object();
  o["input"] = u.input_tokens;
  o["output"] = u.output_tokens;
  o["cache_read"] = u.cache_read_tokens;
  o["cache_write"] = u.cache_write_tokens;
  o["cost_usd"] = u.cost_usd;
  return o;
}

// A template because blocks arrive in two container types. It calls itself for a tool result's
// content, so the recursion goes as deep as the data nests.
template <class Range>
json::Value ContentOf(const Range& blocks) {
  json::Value arr = json::Value::array();
  for (const provider::Content& c : blocks) {
    json::Value o = json::Value::object();
    if (const auto* t = c.get<provider::TextBlock>()) {
      o["type"] = "text";
      o["text"] = t->text;
    } else if (const auto* im = c.get<provider::ImageBlock>()) {
      o["type"] = "image";
      o["mime_type"] = im->mime_type;
      // Only the size of the image is written, never its bytes, which keeps event lines short.
      o["bytes"] = static_cast<int64_t>(im->data.size());
    } else if (const auto* call = c.get<provider::ToolCallBlock>()) {
      o["type"] = "tool_call";
      o["id"] = call->id;
      o["name"] = call->name;
      o["args"] = ParsedArgs(call->arguments);
    } else if (const auto* res = c.get<provider::ToolResultBlock>()) {
      o["type"] = "tool_result";
      o["call_id"] = res->call_id;
      o["is_error"] = res->is_error;
      o["content"] = ContentOf(res->content);
    } else {
      // Skips the push_back below, so an unknown block leaves no empty object behind and the array
      // can be shorter than the block list.
      continue;
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

struct ToJSON {
  json::Value& o;
  void operator()(const core::EvTurnStart& e) const { o["step"] = e.step; }
  void operator()(const core::EvUserMessage& e) const {
    o["content"] = ContentOf(e.message.content);
    o["time"] = TimeText(e.message.time);
  }
  void operator()(const core::EvAssistantStart&) const {}
  void operator()(const core::EvTextDelta& e) const { o["delta"] = e.delta; }
  void operator()(const core::EvToolCall& e) const {
    o["id"] = e.id;
    o["name"] = e.name;
    o["args"] = ParsedArgs(e.args);
  }
  void operator()(const core::EvToolUseStart& e) const {
    o["id"] = e.id;
    o["name"] = e.name;
  }
  void operator()(const core::EvToolUseArgs& e) const {
    o["id"] = e.id;
    o["delta"] = e.delta;
  }
  void operator()(const core::EvToolUseEnd& e) const { o["id"] = e.id; }
  void operator()(const core::EvToolProgress& e) const {
    o["id"] = e.id;
    o["text"] = e.text;
  }
  void operator()(const core::EvToolResult& e) const {
    o["id"] = e.id;
    o["is_error"] = e.result.is_error;
    o["content"] = ContentOf(e.result.content);
  }
  void operator()(const core::EvUsage& e) const {
    json::Value u = UsageObject(e.usage);
    // The event's own usage is spread flat beside "type"; only the cumulative one stays nested.
    for (auto& [k, v] : u.items()) o[k] = v;
    o["cumulative"] = UsageObject(e.cumulative);
  }
  void operator()(const core::EvAssistantMessage& e) const {
    o["content"] = ContentOf(e.message.content);
    o["time"] = TimeText(e.message.time);
  }
  void operator()(const core::EvTurnEnd& e) const {
    o["stop"] = e.stop;
    // The key is absent after a clean turn, so readers test for its presence.
    if (e.err) o["error"] = e.err->Text();
  }
  void operator()(const core::EvDone&) const {}
};

}  // namespace

json::Value EventToJSON(const core::AgentEvent& ev) {
  json::Value o = json::Value::object();
  o["type"] = std::string(core::Type(ev));
  // The visitor needs an overload for every alternative of the event, even an empty one, or this
  // does not compile.
  std::visit(ToJSON{o}, ev);
  return o;
}

json::Value ContentToJSON(const std::vector<provider::Content>& blocks) { return ContentOf(blocks); }
json::Value ContentToJSON(const provider::Blocks& blocks) { return ContentOf(blocks); }

std::string EventLine(const core::AgentEvent& ev) { return json::MarshalSorted(EventToJSON(ev)); }

// The writer keeps the order of the calls; sorting the keys would put "message" before "type".
std::string ErrorLine(const std::string& message) {
  json::Writer w;
  w.BeginObject().Member("type", "error").Member("message", message).EndObject();
  return w.str();
}

}  // namespace pellix::headless
