// Claude Code events into canonical actions (the tool map, MCP names, the raw input as written)
// and verdicts into its answer bytes.
#include <gtest/gtest.h>

#include "hookguard/claude_code.h"

namespace talmo::hookguard {
namespace {

using Ctx = std::map<std::string, std::string>;

ParsedEvent Parse(const std::string& raw) {
  auto p = ClaudeCodeAdapter{}.ParseEvent(base::Context::Background(), raw);
  EXPECT_TRUE(p.has_value()) << raw << ": " << p.error().Text();
  return p ? *p : ParsedEvent{};
}

std::string Event(const std::string& event, const std::string& tool, const std::string& input) {
  return R"({"session_id":"cli-1","cwd":"/work","hook_event_name":")" + event + R"(","tool_name":")" + tool +
         R"(","tool_input":)" + input + "}";
}

TEST(ClaudeCodeAdapterTest, ToolMap) {
  struct Case {
    std::string tool, input;
    ProposedAction want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la","description":"list"})",
       {"shell_exec", {{"command", "ls -la"}}, "run shell command: ls -la", true}},
      {"Edit", R"({"file_path":"/w/a.go","old_string":"x"})", {"file_write", {{"path", "/w/a.go"}}, "edit file: /w/a.go", true}},
      {"Write", R"({"file_path":"b.txt"})", {"file_write", {{"path", "b.txt"}}, "write file: b.txt", true}},
      {"Read", R"({})", {"file_read", {{"path", ""}}, "read file: ", true}},
      {"Read", R"({"file_path":7})", {"file_read", {{"path", ""}}, "read file: ", true}},  // not a string
      {"WebFetch", R"({"url":"https://x.test/"})", {"network_fetch", {{"url", "https://x.test/"}}, "fetch url: https://x.test/", true}},
      {"WebSearch", R"({"query":"re2 syntax"})", {"network_search", {{"query", "re2 syntax"}}, "web search: re2 syntax", true}},
      {"Bash", R"("not an object")", {"shell_exec", {{"command", ""}}, "run shell command: ", true}},
      {"mcp__github__create_issue", R"({"title": "a && b"})",
       {"mcp_tool_use",
        {{"mcp_server", "github"}, {"mcp_tool", "create_issue"}, {"raw_input", R"({"title": "a && b"})"}},
        "use MCP tool: github/create_issue",
        true}},
      {"mcp__db__run__query", "[1, 2]",
       {"mcp_tool_use", {{"mcp_server", "db"}, {"mcp_tool", "run__query"}, {"raw_input", "[1, 2]"}}, "use MCP tool: db/run__query", true}},
      {"mcp__github", R"({})", {"tool_use", {{"raw_input", "{}"}}, "use tool: mcp__github", true}},
      {"mcp____x", R"({})", {"tool_use", {{"raw_input", "{}"}}, "use tool: mcp____x", true}},
      {"bash", R"({"command":"ls"})", {"tool_use", {{"raw_input", R"({"command":"ls"})"}}, "use tool: bash", true}},
  };
  for (const Case& c : cases) {
    ParsedEvent p = Parse(Event("PreToolUse", c.tool, c.input));
    EXPECT_TRUE(p.Guarded) << c.tool;
    EXPECT_EQ(p.SessionID, "cli-1");
    ProposedAction want = c.want;
    want.Context["cwd"] = "/work";
    want.Context["tool"] = c.tool;
    EXPECT_EQ(p.Action, want) << c.tool << " " << c.input;
  }
}

TEST(ClaudeCodeAdapterTest, EventsAndFieldsAroundTheMap) {
  // PostToolUse maps the same but does not block; other events are not guarded.
  ParsedEvent post = Parse(Event("PostToolUse", "Bash", R"({"command":"make"})"));
  EXPECT_TRUE(post.Guarded);
  EXPECT_FALSE(post.Action.Blocking);
  for (const std::string event : {"Notification", "pretooluse", "Stop", ""}) {
    ParsedEvent p = Parse(Event(event, "Bash", "{}"));
    EXPECT_FALSE(p.Guarded) << event;
    EXPECT_EQ(p.SessionID, "cli-1");
  }
  // No tool input at all: the raw input is empty; the mapping's keys never hide cwd and tool.
  ParsedEvent bare = Parse(R"({"hook_event_name":"PreToolUse","tool_name":"Task"})");
  EXPECT_EQ(bare.Action.Context, (Ctx{{"raw_input", ""}, {"cwd", ""}, {"tool", "Task"}}));

  // A long command is whole in the context; the summary keeps 200 bytes and an ellipsis.
  const std::string command(300, 'x');
  ParsedEvent big = Parse(Event("PreToolUse", "Bash", R"({"command":")" + command + "\"}"));
  EXPECT_EQ(big.Action.Context["command"], command);
  EXPECT_EQ(big.Action.Summary, "run shell command: " + command.substr(0, 200) + "…");
  // The raw input is whole however long.
  for (size_t pad : {600u, 9000u}) {
    const std::string input = R"({"data":")" + std::string(pad, 'y') + R"(", "cmd": "rm -rf /"})";
    for (const std::string tool : {"Other", "mcp__srv__run"}) {
      ParsedEvent raw = Parse(Event("PreToolUse", tool, input));
      EXPECT_EQ(raw.Action.Context["raw_input"], input) << tool;
    }
  }
  // The input as the event holds it, any JSON value.
  const std::string spaced = "{ \"a\" : [1, {\"b\": \"}\\\"]\"}] ,\"c\":null }";
  EXPECT_EQ(Parse(Event("PreToolUse", "Other", spaced)).Action.Context["raw_input"], spaced);
  EXPECT_EQ(Parse(Event("PreToolUse", "Other", "null")).Action.Context["raw_input"], "null");
  EXPECT_EQ(Parse(R"({"tool_name":"X","hook_event_name":"PreToolUse","TOOL_INPUT":  true  })")
                .Action.Context["raw_input"],
            "true");
}

// Policy rules match the CLI's own text: its spacing, "<", "&&" and non-ASCII characters as sent,
// escapes left as written, past any length.
TEST(ClaudeCodeAdapterTest, RawInputIsTheEventsOwnBytes) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"{\"cmd\": \"a < b && c > d\", \"n\": 1.50}", "{\"cmd\": \"a < b && c > d\", \"n\": 1.50}"},
      {"{\n  \"q\" :\"caf\xC3\xA9 \\u00e9 \\/\"\n}", "{\n  \"q\" :\"caf\xC3\xA9 \\u00e9 \\/\"\n}"},
      {"\"" + std::string(497, 'x') + "\xE2\x82\xAC\"", "\"" + std::string(497, 'x') + "\xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    for (const std::string tool : {"mcp__srv__run", "Task"}) {
      ParsedEvent p = Parse(Event("PreToolUse", tool, c.input));
      EXPECT_EQ(p.Action.Context["raw_input"], c.want) << tool << " " << c.input;
    }
  }
}

TEST(ClaudeCodeAdapterTest, MalformedEvents) {
  struct Case {
    std::string raw, error;
  } cases[] = {
      {"", "parse claude code hook event: unexpected end of JSON input"},
      {"not json", "parse claude code hook event: invalid character 'o' in literal null (expecting 'u')"},
      {"[1]", "parse claude code hook event: json: cannot unmarshal array into value of type ClaudeCodeEvent"},
      {"null", "parse claude code hook event: json: cannot unmarshal null into value of type ClaudeCodeEvent"},
      {" null\n", "parse claude code hook event: json: cannot unmarshal null into value of type ClaudeCodeEvent"},
      {R"({"tool_name": 5})", "parse claude code hook event: field \"tool_name\": json: cannot unmarshal number into value of type string"},
  };
  for (const Case& c : cases) {
    auto p = ClaudeCodeAdapter{}.ParseEvent(base::Context::Background(), c.raw);
    ASSERT_FALSE(p.has_value()) << c.raw;
    EXPECT_EQ(p.error().Text(), c.error);
  }
}

TEST(ClaudeCodeAdapterTest, AnswerBytes) {
  ClaudeCodeAdapter a;
  ProposedAction pre{"shell_exec", {}, "", true};
  ProposedAction post{"shell_exec", {}, "", false};
  EXPECT_EQ(*a.Respond({false, "destructive <rm>", true}, pre),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"destructive \u003crm\u003e"}})");
  EXPECT_EQ(*a.Respond({true, "", true}, pre),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
  EXPECT_EQ(*a.Respond({true, "observed", false}, post), "{}");
  EXPECT_EQ(*a.Respond({}, ProposedAction{}), "{}");
}

}  // namespace
}  // namespace talmo::hookguard
