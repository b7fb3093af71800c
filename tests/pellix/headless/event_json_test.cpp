// The agent event JSON: one golden line per event kind, content blocks, and the error line.
#include "pellix/headless/event_json.h"

#include <gtest/gtest.h>

namespace pellix::headless {
namespace {

namespace base = talmo::base;
using namespace std::chrono_literals;
using provider::Content;
using provider::Message;

// Compares whole lines, so the rows also fix the key order, the number format and the escaping.
// Object keys come out sorted, which is why "type" stands in the middle or at the end, and a line
// has no line feed of its own.
TEST(EventJSON, EveryKindAsGoldenLine) {
  // 2026-01-02T03:04:05.5+01:00
  const base::ZonedTime when{base::SysTime(std::chrono::seconds(1767319445)) + 500ms, 3600};
  // The time 1767319445 s is 02:04:05 UTC; with the offset of 3600 s it is printed as
  // 03:04:05.5+01:00. The "k" entry does not show up in the expected line.
  Message user{"user", {provider::TextBlock{"a<b & c>d"}}, when, {{"k", "v"}}};
  // The reasoning block leaves no trace in the output and the image is reduced to its byte count,
  // here 1234. Arguments are parsed and written anew, so 2.50 becomes 2.5 and "a" moves before
  // "z"; text that does not parse becomes null. The unset time is printed as year 1 in UTC.
  Message reply{"assistant",
                {provider::ReasoningBlock{"r", "thinking", ""}, provider::TextBlock{"one"},
                 provider::ImageBlock{"image/png", std::string(1234, 'x')},
                 provider::ToolCallBlock{"c1", "bash", R"({"z":1,"a":2.50})"},
                 provider::ToolCallBlock{"c2", "bad", "{not json"}},
                {},
                {}};
  core::ToolResult result;
  result.content = {provider::TextBlock{"out"}, provider::ImageBlock{"image/gif", "GIF"}};
  // Set only to show that details stay out of the line.
  result.details = std::string("never written");
  // A message of role "tool" goes through the same event kind as a reply. Its result block nests a
  // content list of its own, written by the same rules, and the role is not part of the line.
  Message results{"tool",
                  {provider::ToolResultBlock{"c1", {provider::TextBlock{"inner"}}, true}},
                  when,
                  {}};

  struct Case {
    core::AgentEvent ev;
    std::string want;
  };
  // Streamed tool arguments are passed on as a plain string, since a piece such as {"a is not JSON
  // yet. Costs keep the digits needed to read back the same double, as in 0.30000000000000004, and
  // "error" appears in turn_end only when there is one.
  const std::vector<Case> cases = {
      {core::EvTurnStart{3}, R"({"step":3,"type":"turn_start"})"},
      {core::EvUserMessage{user},
       R"({"content":[{"text":"a\u003cb \u0026 c\u003ed","type":"text"}],"time":"2026-01-02T03:04:05.5+01:00","type":"user_message"})"},
      {core::EvAssistantStart{}, R"({"type":"assistant_start"})"},
      {core::EvTextDelta{"hi\n"}, R"({"delta":"hi\n","type":"text_delta"})"},
      {core::EvToolCall{"c1", "bash", R"({"z":1,"a":2.50})"},
       R"({"args":{"a":2.5,"z":1},"id":"c1","name":"bash","type":"tool_call"})"},
      {core::EvToolCall{"c2", "bash", "{not json"}, R"({"args":null,"id":"c2","name":"bash","type":"tool_call"})"},
      {core::EvToolUseStart{"c1", "bash"}, R"({"id":"c1","name":"bash","type":"tool_use_start"})"},
      {core::EvToolUseArgs{"c1", "{\"a"}, R"({"delta":"{\"a","id":"c1","type":"tool_use_args"})"},
      {core::EvToolUseEnd{"c1"}, R"({"id":"c1","type":"tool_use_end"})"},
      {core::EvToolProgress{"c1", "50%"}, R"({"id":"c1","text":"50%","type":"tool_progress"})"},
      {core::EvToolResult{"c1", result},
       R"({"content":[{"text":"out","type":"text"},{"bytes":3,"mime_type":"image/gif","type":"image"}],"id":"c1","is_error":false,"type":"tool_result"})"},
      {core::EvUsage{{10, 5, 2, 1, 0.1}, {30, 15, 6, 3, 0.30000000000000004}},
       R"({"cache_read":2,"cache_write":1,"cost_usd":0.1,"cumulative":{"cache_read":6,"cache_write":3,"cost_usd":0.30000000000000004,"input":30,"output":15},"input":10,"output":5,"type":"usage"})"},
      {core::EvAssistantMessage{reply},
       R"({"content":[{"text":"one","type":"text"},{"bytes":1234,"mime_type":"image/png","type":"image"},{"args":{"a":2.5,"z":1},"id":"c1","name":"bash","type":"tool_call"},{"args":null,"id":"c2","name":"bad","type":"tool_call"}],"time":"0001-01-01T00:00:00Z","type":"assistant_message"})"},
      {core::EvAssistantMessage{results},
       R"({"content":[{"call_id":"c1","content":[{"text":"inner","type":"text"}],"is_error":true,"type":"tool_result"}],"time":"2026-01-02T03:04:05.5+01:00","type":"assistant_message"})"},
      {core::EvTurnEnd{"end", std::nullopt}, R"({"stop":"end","type":"turn_end"})"},
      {core::EvTurnEnd{"error", base::Error("blocked by guard")},
       R"({"error":"blocked by guard","stop":"error","type":"turn_end"})"},
      {core::EvDone{}, R"({"type":"done"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EventLine(c.ev), c.want);
}

TEST(EventJSON, EmptyContentIsAnEmptyArray) {
  // Content with nothing to show has to be [], not null, so a consumer can loop over it without a
  // special case.
  EXPECT_EQ(ContentToJSON(std::vector<Content>{}).dump(), "[]");
  // A list holding only reasoning also ends up empty, because that block is dropped.
  EXPECT_EQ(ContentToJSON(std::vector<Content>{provider::ReasoningBlock{}}).dump(), "[]");
}

TEST(EventJSON, ErrorLineKeepsTypeFirst) {
  // Sorted keys would put "message" before "type", so this line differs from the event lines in
  // its order, though it escapes < and > in the same way.
  EXPECT_EQ(ErrorLine("bad <thing>"), R"({"type":"error","message":"bad \u003cthing\u003e"})");
}

}  // namespace
}  // namespace pellix::headless
