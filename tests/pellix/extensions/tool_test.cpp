/*
 * Follows extension tools from the frames that register them to the results the agent sees. The
 * first test calls one tool directly with many kinds of reply, the second covers base64 decoding
 * alone, and the last runs a whole agent with a tool extension, a guard and a watcher. Ext sets an
 * extension's opening frames, Load starts the extensions under a Manager, and Reply sets the
 * answer to one kind of request, so it has to come before the request is made.
 */
#include "pellix/extensions/tool.h"

#include <gtest/gtest.h>

#include "../core/fake_client.h"
#include "base/encoding.h"
#include "base/json.h"
#include "fixture.h"
#include "pellix/core/agent.h"
#include "pellix/extensions/agent_bridge.h"

namespace pellix::extensions::testing {
namespace {

using talmo::base::Context;
namespace json = talmo::base::json;

// The result as one line per block: "text:..." or "image:MIME:BYTES".
std::vector<std::string> Blocks(const core::ToolResult& r) {
  std::vector<std::string> out;
  // Blocks of other kinds leave no line. Image data is appended as raw decoded bytes, not as
  // base64.
  for (const auto& c : r.content) {
    if (const auto* t = c.get<provider::TextBlock>()) out.push_back("text:" + t->text);
    if (const auto* i = c.get<provider::ImageBlock>()) out.push_back("image:" + i->mime_type + ":" + i->data);
  }
  return out;
}

TEST_F(FakeExtensions, ToolRepliesBecomeToolResults) {
  auto a = Ext("a", R"({"type":"register_tool","name":"weather","description":"sky","schema":{"type":"object"}}
{"type":"ready"}
)");
  Manager& m = Load({a});
  auto tools = m.Tools();
  ASSERT_EQ(tools.size(), 1u);
  auto tool = NewTool(m, tools[0]);
  EXPECT_EQ(tool->Name(), "weather");
  EXPECT_EQ(tool->Description(), "sky");
  EXPECT_EQ(tool->Schema(), R"({"type":"object"})");
  EXPECT_EQ(tool->Extension(), "a");

  // The hex escape ends at "P", which is no hex digit, so the first byte is 0x89.
  const std::string png = talmo::base::encoding::Base64Encode("\x89PNG-bytes");
  // The rows fix these rules: empty content becomes a placeholder text and keeps the reply's error
  // flag; a bad image is replaced in its place by a message, and later blocks still follow; block
  // types are case-sensitive, and an unknown one is reported without failing the call; an image
  // without data is kept with no bytes.
  struct Case {
    std::string content;
    bool is_error;
    std::vector<std::string> want;
    // Separate from is_error because the undecodable image turns a reply that claims success into
    // a failed result.
    bool want_error;
  } cases[] = {
      {R"([{"type":"text","text":"sunny"},{"type":"image","mime_type":"image/png","data":")" + png + R"("}])", false,
       {"text:sunny", "image:image/png:\x89PNG-bytes"}, false},
      {R"([{"type":"text","text":""}])", false, {"text:(extension returned no content)"}, false},
      {R"([])", true, {"text:(extension returned no content)"}, true},
      {R"([{"type":"text","text":"bad city"}])", true, {"text:bad city"}, true},
      {R"([{"type":"image","mime_type":"image/png","data":"%%%"},{"type":"text","text":"after"}])", false,
       {"text:extension a/weather returned undecodable image: illegal base64 data at input byte 0", "text:after"},
       true},
      {R"([{"type":"Text","text":"x"}])", false, {"text:[unknown block type \"Text\" from extension a]"}, false},
      {R"([{"type":"image","mime_type":"image/gif"}])", false, {"image:image/gif:"}, false},
  };
  for (const auto& c : cases) {
    // Replaces the answer for the next call to the same running extension. The is_error key is
    // written only when true, so the other rows also cover a reply that lacks it.
    Reply(a, "tool_call",
          R"({"type":"tool_result","id":"@ID@","content":)" + c.content + (c.is_error ? R"(,"is_error":true})" : "}") +
              "\n");
    auto r = tool->Execute(Context::Background(), R"({"city":"x"})", nullptr);
    ASSERT_TRUE(r);
    auto got = Blocks(*r);
    EXPECT_EQ(got, c.want) << c.content;
    EXPECT_EQ(r->is_error, c.want_error) << c.content;
    // The pointer form of any_cast gives null for another type instead of throwing, which the
    // assertion then reports.
    const auto* d = std::any_cast<json::Value>(&r->details);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(json::Marshal(*d), R"({"extension":"a","tool":"weather"})");
  }

  // Failures of the exchange itself are failed results without details.
  Reply(a, "tool_call", "silent\n");
  // The short limit keeps the test quick, as this call ends only by running out of time.
  auto slow = NewTool(m, tools[0], 200ms);
  auto r = slow->Execute(Context::Background(), "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(Blocks(*r), std::vector<std::string>{"text:extension a/weather failed: timeout waiting for a/weather"});
  EXPECT_FALSE(r->details.has_value());
  // The ToolInfo is built by hand with a name that extension "a" never registered, so the lookup
  // at call time fails.
  auto orphan = NewTool(m, ToolInfo{"a", "gone", "", ""});
  r = orphan->Execute(Context::Background(), "{}", nullptr);
  EXPECT_EQ(Blocks(*r),
            std::vector<std::string>{"text:extension a/gone failed: no extension registered for tool \"gone\""});
}

// Line breaks are skipped wherever they stand: "aGVs" gives "hel" and "bG8=" gives "lo". Seven
// characters without the fill do not make whole groups of four and are refused.
TEST(DecodeBase64, EmptyLineBreaksAndErrors) {
  EXPECT_EQ(*DecodeBase64(""), "");
  EXPECT_EQ(*DecodeBase64("aGVs\nbG8=\r\n"), "hello");
  EXPECT_FALSE(DecodeBase64("aGVsbG8"));  // the "=" fill is required
}

// The road of one extension tool call through the agent: the guard rewrites the arguments, the
// extension answers, and the watcher sees the run's events in order.
TEST_F(FakeExtensions, AgentRunsExtensionToolsUnderGuards) {
  auto tools = Ext("tools", R"({"type":"register_tool","name":"weather","schema":{"type":"object"}}
{"type":"ready"}
)");
  // Echoes the arguments it received as a JSON string, so the result shows which arguments reached
  // the tool.
  Reply(tools, "tool_call", R"({"type":"tool_result","id":"@ID@","content":[{"type":"text","text":@ARGSQ@}]}
)");
  // The guard uses "intercept" and so may change what it is shown; the watcher below uses "events"
  // and is only told.
  auto guard = Ext("guard", R"({"type":"subscribe","intercept":["tool_call","assistant_message"]}
{"type":"ready"}
)");
  Reply(guard, "event_intercept-tool_call",
        R"({"type":"event_intercept_response","id":"@ID@","modified_args":{"city":"Oslo"}}
)");
  Reply(guard, "event_intercept-assistant_message",
        R"({"type":"event_intercept_response","id":"@ID@","replace_text":"[redacted]"}
)");
  auto watcher = Ext("watcher", R"({"type":"subscribe","events":["turn_start","tool_call","turn_end","assistant_message"]}
{"type":"ready"}
)");
  Manager& m = Load({tools, guard, watcher});

  auto client = std::make_shared<core::testing::FakeClient>();
  // One script per model turn. The first stops with "tool_use", so the agent runs the tool and
  // comes back for the second, which stops with "end_turn".
  client->scripts.push_back(
      {std::nullopt,
       {provider::EventStart{"m", "fake"}, provider::EventToolStart{"c1", "weather"},
        provider::EventToolArgs{"c1", R"({"city":"x"})"}, provider::EventToolEnd{"c1"},
        provider::EventDone{"tool_use", std::nullopt,
                            core::testing::Assistant({provider::ToolCallBlock{"c1", "weather", R"({"city":"x"})"}})}}});
  client->scripts.push_back({std::nullopt,
                             {provider::EventStart{"m", "fake"}, provider::EventTextDelta{"secret"},
                              provider::EventDone{"end_turn", std::nullopt,
                                                  core::testing::Assistant({provider::TextBlock{"secret"}})}}});
  core::Registry registry;
  // The return value counts the tools added, so the second call with the same registry gives 0.
  EXPECT_EQ(MergeTools(m, registry), 1);
  EXPECT_EQ(MergeTools(m, registry), 0);  // present names are kept
  core::Agent agent(client, "m", "sys", registry);
  // Has to come before Prompt, or the guard and the watcher would miss the run.
  WireAgent(m, agent, Context::Background());
  std::vector<std::string> shown;
  auto run = agent.Prompt(Context::Background(), "weather?", {}, [&](const core::AgentEvent& ev) {
    // Assigns and does not append, so the list starts anew at a tool result; the final assistant
    // text is then pushed behind it.
    if (const auto* r = std::get_if<core::EvToolResult>(&ev)) shown = Blocks(r->result);
    if (const auto* a = std::get_if<core::EvAssistantMessage>(&ev)) {
      for (const auto& c : a->message.content)
        if (const auto* t = c.get<provider::TextBlock>()) shown.push_back("said:" + t->text);
    }
  });
  ASSERT_TRUE(run) << run.error().Text();
  // The model asked for "x", the guard put in "Oslo" and the tool echoed that. The text "secret"
  // reaches the caller only as its replacement.
  EXPECT_EQ(shown, (std::vector<std::string>{R"(text:{"city":"Oslo"})", "said:[redacted]"}));

  // Comes before reading got.txt so that the watcher has received its last frame, the shutdown.
  m.Stop(5s);
  // The tool-call message has no text and is sent with none.
  EXPECT_EQ(Read(watcher / "got.txt"), R"({"type":"event","event":"turn_start","step":1}
{"type":"event","event":"assistant_message"}
{"type":"event","event":"tool_call","tool_id":"c1","tool_name":"weather","tool_args":{"city":"x"}}
{"type":"event","event":"turn_end","stop":"tool_use"}
{"type":"event","event":"turn_start","step":2}
{"type":"event","event":"assistant_message","text":"[redacted]"}
{"type":"event","event":"turn_end","stop":"end_turn"}
{"type":"shutdown"}
)");
}

}  // namespace
}  // namespace pellix::extensions::testing
