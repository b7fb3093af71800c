// The evaluator: verdicts with and without a policy, steering and error nodes in Handle, and the
// events each step records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "pellixguard/evaluator.h"
#include "pellixguard/policy.h"
#include "support/scoped_env.h"

namespace talmo::pellixguard {
namespace {

namespace stdfs = std::filesystem;

// Keeps its own copies of each kind and payload, in call order, so tests can index events by step.
// Every call also reports failure, which means each verdict checked below was reached although
// recording it failed.
struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  base::Result<void> RecordEvent(std::string_view kind, std::string_view payload) override {
    events.emplace_back(kind, payload);
    return base::Fail("sink full");  // ignored by the evaluator
  }
};

// Stands in for the agent's terminal. The failure is decided before anything is kept, so `written`
// holds only text whose Write succeeded.
struct FakeSteerer : Steerer {
  std::string written;
  bool fail = false;
  base::Result<size_t> Write(std::string_view bytes) override {
    if (fail) return base::Fail("pty closed");
    written += bytes;
    return bytes.size();
  }
};

// Logs the submission first and then fails, so a test can check both the arguments that were sent
// and how the evaluator reports the error. The strings are copies because the parameters are views
// that need not outlive the call.
struct FakeGraph : ErrorNodeSubmitter {
  struct Call {
    std::string project, session, signer, type, description;
    std::map<std::string, base::json::Value> details;
    int64_t severity = 0;
  };
  std::vector<Call> calls;
  base::Result<void> SubmitErrorNodeCommit(const base::Context&, std::string_view project, std::string_view session,
                                           std::string_view signer, std::string_view type, std::string_view description,
                                           const std::map<std::string, base::json::Value>& details,
                                           int64_t severity) override {
    calls.push_back({std::string(project), std::string(session), std::string(signer), std::string(type),
                     std::string(description), details, severity});
    return base::Fail("graph down");
  }
};

class EvaluatorTest : public ::testing::Test {
 protected:
  // Wraps a JSON array of rules into a rule file, records it as saved and loads it. The caller
  // owns the Policy, while an Evaluator holds only a raw pointer to it, so the policy must outlive
  // the evaluator.
  std::unique_ptr<Policy> LoadRules(const std::string& rules) {
    const stdfs::path p = tmp.path() / "rules.json";
    const std::string content = R"({"rules": )" + rules + "}";
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it.
    std::ofstream(p) << content;
    EXPECT_TRUE(RecordSavedRules(p, content).has_value());  // as the shell saved it
    // Load also returns a value for rules it cannot use, as a policy that denies every action. A
    // misspelt decision in a test's rules therefore shows up as an unexpected deny, not as a
    // failure here.
    auto loaded = Load(p);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
    return loaded ? std::move(*loaded) : nullptr;
  }
  // Must be declared before `state`, whose initializer uses its path. Together they keep the
  // saved-rules record inside the temporary directory.
  base::fs::TempDir tmp{"pellixguard-eval"};
  testsupport::ScopedEnv state{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  RecordingSink sink;
};

TEST_F(EvaluatorTest, EvaluateRecordsTheVerdict) {
  // With no policy set, the verdict is allow with no rule, and it is still recorded.
  Evaluator none;
  none.EventSink = &sink;
  Verdict v = none.Evaluate({"claude", "shell", "ls <dir>", {}});
  EXPECT_EQ(v.Decision, "allow");
  EXPECT_FALSE(v.Rule.has_value());

  auto policy = LoadRules(R"([{"id": "r", "tool_pattern": "claude", "decision": "deny", "reason": "no"}])");
  Evaluator e;
  e.Policy = policy.get();
  e.EventSink = &sink;
  // The action's details do not appear in the verdict event, as the exact payload below shows.
  v = e.Evaluate({"claude", "shell", "ls", {{"ignored", "x"}}});
  EXPECT_EQ(v.Decision, "deny");
  ASSERT_TRUE(v.Rule.has_value());
  EXPECT_EQ(v.Rule->ID, "r");

  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "pellix.verdict");
  EXPECT_EQ(sink.events[0].second,
            R"({"action_type":"shell","decision":"allow","description":"ls \u003cdir\u003e","rule":null,"tool":"claude"})");
  EXPECT_EQ(sink.events[1].second,
            R"({"action_type":"shell","decision":"deny","description":"ls","rule":{"id":"r","tool_pattern":"claude","decision":"deny","reason":"no"},"tool":"claude"})");
}

TEST_F(EvaluatorTest, HandleSteersAndReportsWhateverTheDecision) {
  // The rule allows the action but still asks for steering and an error node, so both must happen
  // without a denial. It has no tool pattern, so it applies to codex too.
  auto policy = LoadRules(
      R"([{"id": "warn-rm", "action_pattern": "rm", "decision": "allow", "reason": "careful", "steer": "please stop", "emit_error_node": true, "severity": 4}])");
  FakeGraph graph;
  FakeSteerer steerer;
  Evaluator e{policy.get(), &sink, &graph, "proj", "sess", "signer"};
  DetectedAction action{"codex", "shell", "rm -rf build", {{"tool", "override"}, {"line", 7}}};
  Verdict v = e.Handle(base::Context::Background(), &steerer, action);
  EXPECT_EQ(v.Decision, "allow");
  EXPECT_EQ(steerer.written, "please stop");  // no line break added

  ASSERT_EQ(graph.calls.size(), 1u);
  const auto& call = graph.calls[0];
  EXPECT_EQ(call.project, "proj");
  EXPECT_EQ(call.session, "sess");
  EXPECT_EQ(call.signer, "signer");
  EXPECT_EQ(call.type, "pellix_policy_violation");
  EXPECT_EQ(call.description, "rm -rf build");
  EXPECT_EQ(call.severity, 4);
  // The action's details are merged over the evaluator's own entries: its "tool" replaces "codex",
  // while "line" is simply added.
  std::map<std::string, base::json::Value> want{
      {"tool", "override"}, {"action_type", "shell"}, {"rule_id", "warn-rm"}, {"line", 7}};
  EXPECT_EQ(call.details, want);

  // Handle records the verdict first, then the steering, then the error node. The graph's failure
  // ends up in the last event's "error" and leaves the verdict as it was.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[1].first, "pellix.steering");
  EXPECT_EQ(sink.events[1].second, R"({"error":"","input":"please stop","reason":"careful"})");
  EXPECT_EQ(sink.events[2].first, "pellix.error_node");
  EXPECT_EQ(sink.events[2].second,
            R"({"description":"rm -rf build","error":"graph down","error_type":"pellix_policy_violation","severity":4})");
}

TEST_F(EvaluatorTest, SteeringWithoutOrWithAFailingSteerer) {
  auto policy = LoadRules(R"([{"id": "s", "decision": "deny", "steer": "no"}])");
  Evaluator e{policy.get(), &sink, nullptr, "", "", ""};
  // With no steerer nothing is sent, yet the steering event is recorded with an empty error. That
  // event alone does not prove the text was delivered.
  Verdict v = e.Handle(base::Context::Background(), nullptr, {"t", "a", "d", {}});
  EXPECT_EQ(v.Decision, "deny");
  ASSERT_EQ(sink.events.size(), 2u);  // no error node: the rule does not ask for one
  EXPECT_EQ(sink.events[1].second, R"({"error":"","input":"no","reason":""})");

  FakeSteerer broken;
  broken.fail = true;
  // Called directly, Steer hands the write error back to the caller as well as recording it.
  auto steered = e.Steer(&broken, "x", "why");
  ASSERT_FALSE(steered.has_value());
  EXPECT_EQ(sink.events.back().second, R"({"error":"pty closed","input":"x","reason":"why"})");
}

TEST_F(EvaluatorTest, AmendPolicyAddsAndRecords) {
  auto policy = LoadRules("[]");
  Evaluator e{policy.get(), &sink, nullptr, "", "", ""};
  // The rule has no patterns, so it matches any action. It goes into the shared policy object,
  // which is why the next Evaluate denies without a reload.
  ASSERT_TRUE(e.AmendPolicy(Rule{.ID = "n", .Decision = "deny"}).has_value());
  EXPECT_EQ(policy->Snapshot().size(), 1u);
  EXPECT_EQ(e.Evaluate({"t", "a", "d", {}}).Decision, "deny");
  EXPECT_EQ(sink.events[0].first, "pellix.policy_delta");
  EXPECT_EQ(sink.events[0].second, R"({"error":"","rule":{"id":"n","decision":"deny"}})");

  // A refused rule is recorded too. Its event is at index 2, after the first change (0) and the
  // verdict from Evaluate (1).
  ASSERT_FALSE(e.AmendPolicy(Rule{.ID = "bad", .Decision = "maybe"}).has_value());
  EXPECT_NE(sink.events[2].second.find(R"("error":"add pellix rule: rule \"bad\": unknown decision)"), std::string::npos)
      << sink.events[2].second;
}

}  // namespace
}  // namespace talmo::pellixguard
