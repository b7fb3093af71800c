/*
 * Checks the pieces the agent loop relies on around a tool call: finding the tool, shortening its
 * arguments to a preview, asking for approval, and reporting events and cost. The tests share no
 * fixture; each builds its own objects and compares exact strings, so the wording of errors,
 * refusals and cut markers is part of what is fixed here. The stub tool and the scripted confirmer
 * stand in for real tools and a real prompt.
 */
#include "pellix/core/tool.h"

#include <gtest/gtest.h>

#include <deque>

#include "pellix/core/events.h"

namespace pellix::core {
namespace {

class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "does " + name_; }
  base::Result<ToolResult> Execute(const base::Context&, const std::string&,
                                   const ProgressFunc&) override {
    return ToolResult{};
  }
  std::string Name() const override { return name_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
};

TEST(Registry, SpecsSortedAndLookup) {
  Registry r;
  // The insertion order is deliberately unsorted, so the sorted specs below cannot come from it.
  for (const char* n : {"write", "bash", "read"}) r.Add(std::make_shared<NamedTool>(n));
  auto specs = r.Specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "bash");
  EXPECT_EQ(specs[1].name, "read");
  EXPECT_EQ(specs[2].name, "write");
  EXPECT_EQ(specs[0].description, "does bash");
  EXPECT_EQ(specs[0].schema, R"({"type":"object"})");
  EXPECT_TRUE(r.Get("read"));
  auto missing = r.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(unknown tool "nope")");
  EXPECT_TRUE(Registry{}.Specs().empty());
}

TEST(Preview, TruncateCases) {
  // The limit counts the dots: 7 characters plus "..." make 10. Below three, the dots themselves
  // are cut. Spaces are trimmed before measuring, so the last input shrinks from 14 to 10 and
  // fits.
  EXPECT_EQ(TruncatePreview("abcdefghijklmnopqrst", 10), "abcdefg...");
  EXPECT_EQ(TruncatePreview("abcdefghijklmnopqrst", 2), "..");
  EXPECT_EQ(TruncatePreview("  abcdefghij  ", 10), "abcdefghij");
}

TEST(Preview, BuildCases) {
  struct Case {
    const char* args;
    const char* want;
  };
  // A non-empty string under "command" wins over "path" even when it comes later; an empty or
  // non-string one is passed over. With no such key the whole object is printed with sorted keys,
  // and text that is not JSON is only trimmed.
  const Case cases[] = {
      {R"({"path":"a.txt","command":"ls -la"})", "ls -la"},
      {R"({"command":"","path":"a.txt"})", "a.txt"},
      {R"({"command":5,"url":"http://x"})", "http://x"},
      {R"({"n":3,"b":true})", R"({"b":true,"n":3})"},
      {"  not json  ", "not json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Preview p = BuildPreview(c.args, 0);
    EXPECT_EQ(p.text, c.want) << c.args;
    EXPECT_FALSE(p.cut) << c.args;
  }
}

TEST(Preview, LongCommandIsMarkedAndKeptWhole) {
  // The user approves the command that runs: the tail past the cut must not vanish silently.
  std::string cmd = "echo " + std::string(130, 'a') + " && rm -rf ~/important";
  Preview p = BuildPreview(R"({"command":")" + cmd + R"("})", 120);
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(p.full, cmd);
  // The command is 157 bytes: 117 kept plus three dots fill the limit of 120, and the marker, here
  // "[+40 bytes]", comes on top of it.
  EXPECT_EQ(p.text, cmd.substr(0, 117) + "... [+" + std::to_string(cmd.size() - 117) + " bytes]");
}

TEST(Preview, LaterLinesAreMarkedAsCut) {
  // A second command on its own line must not pass as the one-line preview the user approves.
  Preview p = BuildPreview(R"({"command":"ls\nrm -rf ~/important"})", 120);
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(p.full, "ls\nrm -rf ~/important");
  // 21 bytes less the "ls" shown leaves 19; the line break is counted too.
  EXPECT_EQ(p.text, "ls... [+19 bytes]");
  // Text that is not JSON (the fuzzer's finding), with a short limit.
  p = BuildPreview(std::string("\x00\x00\x00type\":\"te\n\x00xt", 16), 31);
  // The explicit length of 16 keeps the zero bytes in the input. It is below the limit of 31, so
  // the line break alone must cause the cut mark.
  EXPECT_EQ(p.text.find('\n'), std::string::npos) << p.text;
  EXPECT_TRUE(p.cut);
}

// Plays back answers in order and records each question. It needs one queued answer per expected
// question, because front() on an empty deque is undefined.
class ScriptedConfirmer : public Confirmer {
 public:
  std::deque<ConfirmDecision> answers;
  std::vector<std::string> asked;
  ConfirmDecision Confirm(const std::string& tool, const Preview& preview) override {
    asked.push_back(tool + ":" + preview.full);
    ConfirmDecision d = answers.front();
    answers.pop_front();
    return d;
  }
};

TEST(ConfirmGate, RemembersApprovals) {
  // Without a gate everything is allowed; a gate without a confirmer refuses.
  EXPECT_TRUE(Check(nullptr, "bash", {}).allow);

  auto gate = NewConfirmGate();
  GateAnswer none = gate->Check("bash", {});
  EXPECT_FALSE(none.allow);
  EXPECT_EQ(
      none.reason,
      "tool call refused: --no-yolo is active and there is no interactive prompt in this mode; "
      "ask the user what to do instead");

  auto c = std::make_shared<ScriptedConfirmer>();
  gate->SetConfirmer(c);
  // Four answers serve the six checks that follow, since two are settled from remembered
  // approvals.
  c->answers = {{true, "", true, false},
                {true, " ok ", false, false},
                {false, "  ", false, true},
                {true, "", false, true}};
  EXPECT_TRUE(Check(gate.get(), "bash", BuildPreview(R"({"command":"ls"})", 120)).allow);
  EXPECT_TRUE(gate->Check("bash", {}).allow);  // remembered, not asked
  GateAnswer edit = gate->Check("edit", {});
  EXPECT_TRUE(edit.allow);
  // The reason arrives trimmed; a blank one on a refusal is replaced by the default text.
  EXPECT_EQ(edit.reason, "ok");
  GateAnswer refused = gate->Check("edit", {});  // a refusal's remember flag is ignored
  EXPECT_FALSE(refused.allow);
  EXPECT_EQ(refused.reason, "tool call refused by user");
  EXPECT_TRUE(gate->Check("edit", {}).allow);  // remember all
  EXPECT_TRUE(gate->Check("write", {}).allow);
  EXPECT_EQ(c->asked, (std::vector<std::string>{"bash:ls", "edit:", "edit:", "edit:"}));

  gate->Reset();
  c->answers = {{false, "no", false, false}};
  // Had any approval survived Reset, this would be allowed without asking.
  EXPECT_FALSE(gate->Check("bash", {}).allow);
}

TEST(Events, TypesSinkAndCost) {
  const std::pair<AgentEvent, std::string_view> cases[] = {
      {EvTurnStart{1}, "turn_start"},
      {EvUserMessage{}, "user_message"},
      {EvAssistantStart{}, "assistant_start"},
      {EvTextDelta{}, "text_delta"},
      {EvToolCall{}, "tool_call"},
      {EvToolUseStart{}, "tool_use_start"},
      {EvToolUseArgs{}, "tool_use_args"},
      {EvToolUseEnd{}, "tool_use_end"},
      {EvToolProgress{}, "tool_progress"},
      {EvToolResult{}, "tool_result"},
      {EvUsage{}, "usage"},
      {EvAssistantMessage{}, "assistant_message"},
      {EvTurnEnd{}, "turn_end"},
      {EvDone{}, "done"},
  };
  for (const auto& [ev, name] : cases) EXPECT_EQ(Type(ev), name);

  std::vector<std::string> seen;
  EventSink only_observer = WrapSink(
      [&](const AgentEvent& e) { seen.push_back("obs:" + std::string(Type(e))); }, nullptr);
  only_observer(EvDone{});
  EventSink both =
      WrapSink([&](const AgentEvent& e) { seen.push_back("obs:" + std::string(Type(e))); },
               [&](const AgentEvent& e) { seen.push_back("sink:" + std::string(Type(e))); });
  both(EvTurnStart{1});
  // With neither observer nor sink the result must still be callable.
  WrapSink(nullptr, nullptr)(EvDone{});
  // The observer runs before the sink.
  EXPECT_EQ(seen, (std::vector<std::string>{"obs:done", "obs:turn_start", "sink:turn_start"}));

  CostTracker t;
  t.Add({10, 5, 0, 0, 0.01});
  // Add returns the running total, while last_turn holds just the latest usage.
  provider::Usage total = t.Add({20, 7, 0, 0, 0.02});
  EXPECT_EQ(total.input_tokens, 30);
  EXPECT_EQ(total.output_tokens, 12);
  EXPECT_DOUBLE_EQ(total.cost_usd, 0.03);
  EXPECT_EQ(t.total.input_tokens, 30);
  EXPECT_EQ(t.last_turn, (provider::Usage{20, 7, 0, 0, 0.02}));
}

}  // namespace
}  // namespace pellix::core
