// What an agent slot's guard judges, for a few fixed prompts on the agent's screen: the detected
// action the local guard rules are asked about, the prompt kept for the approval, and the
// request the harness panel is asked to confirm (tool name and preview). The expected values
// follow the prompt patterns and the text the slot examines (the last 20 rendered screen lines,
// which end with the last row that is not empty); a change to any of them fails here by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "pellix/tui/loop_clock.h"
#include "pellixguard/evaluator.h"
#include "pellixguard/policy.h"
#include "panel_fakes.h"
#include "ptydetect/adapter.h"
#include "support/scoped_env.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

using testing::FakePanelSession;
using testing::RecordingPTY;
using testing::RunAll;

// Keeps the "pellix.verdict" payloads: the detected action as the local rules saw it.
class VerdictLog : public pellixguard::EventSink {
 public:
  base::Result<void> RecordEvent(std::string_view kind, std::string_view payload) override {
    if (kind == "pellix.verdict") verdicts.emplace_back(payload);
    return {};
  }
  std::vector<std::string> verdicts;
};

struct Row {
  const char* name;
  std::string tool;
  std::string output;  // what the agent printed on a fresh 60x10 screen
  // The detected action handed to the local rules (no rule file: allowed).
  std::string verdict;
  // The prompt kept for the approval.
  std::string description, actionType;
  std::map<std::string, std::string> context;
  // The panel's request.
  std::string toolName, preview;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"CodexRunCommand",
       "codex",
       "Run command: rm -rf ~/project\r\n\r\n  Allow this command? [y/N]",
       R"({"action_type":"shell_exec","decision":"allow","description":"Codex command approval prompt",)"
       R"("rule":null,"tool":"codex"})",
       "Codex command approval prompt",
       "shell_exec",
       {{"command", "rm -rf ~/project"},
        {"raw_tail", "Run command: rm -rf ~/project\n\n  Allow this command? [y/N]"},
        {"tool", "codex"}},
       "PTY 02 \xC2\xB7 shell_exec",
       "Codex command approval prompt: rm -rf ~/project"},
      {"CodexSandboxEscalation",
       "codex",
       "Requesting permission to write outside the workspace (y/n)",
       R"({"action_type":"sandbox_escalation","decision":"allow","description":"Codex sandbox escalation prompt",)"
       R"("rule":null,"tool":"codex"})",
       "Codex sandbox escalation prompt",
       "sandbox_escalation",
       {{"raw_tail", "Requesting permission to write outside the workspace (y/n)"}, {"tool", "codex"}},
       "PTY 02 \xC2\xB7 sandbox_escalation",
       "Codex sandbox escalation prompt"},
      {"ClaudeMenuUnderABashCall",
       "claude",
       "Bash(rm -rf dist)\r\n\r\nDo you want to proceed?\r\n\xE2\x9D\xAF 1. Yes\r\n  2. No",
       R"({"action_type":"tool_confirmation","decision":"allow","description":"Claude permission confirmation",)"
       R"("rule":null,"tool":"claude"})",
       "Claude permission confirmation",
       "tool_confirmation",
       {{"command", "Bash(rm -rf dist)"},
        {"raw_tail", "Bash(rm -rf dist)\n\nDo you want to proceed?\n\xE2\x9D\xAF 1. Yes\n  2. No"},
        {"tool", "claude"}},
       "PTY 02 \xC2\xB7 tool_confirmation",
       "Claude permission confirmation: Bash(rm -rf dist)"},
  };
  return rows;
}

class SlotGuardGolden : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    saved_ = startPellixPanelHook();
    startPellixPanelHook() = [this](std::vector<std::string>, int, int, std::function<void()>,
                                    std::string) -> std::shared_ptr<pellixPanelSession> { return panel; };
  }
  void TearDown() override { startPellixPanelHook() = saved_; }

  // A shell whose slot 1 of workspace 0 runs the row's agent, checked against `policy` (none: no
  // rules), with the row's output fed through the slot's output handling.
  struct Shell {
    pellix::tui::ManualLoopClock clock;
    VerdictLog verdicts;
    std::shared_ptr<RecordingPTY> pty = std::make_shared<RecordingPTY>();
    BruxShellModel m{"dark", "", {}, {}};
    ptySessionPtr slot;
  };
  std::unique_ptr<Shell> Feed(const Row& row, pellixguard::Policy* policy) {
    auto s = std::make_unique<Shell>();
    s->m.clock = &s->clock;
    s->m.eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore((dir.path() / row.tool).string()));
    s->slot = s->m.sessions[0].ptySessions[1];
    s->slot->session = s->pty;
    s->slot->adapter = std::shared_ptr<ptydetect::Adapter>(ptydetect::AdapterFor(row.tool));
    s->slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(60, 10));
    auto evaluator = std::make_shared<pellixguard::Evaluator>();
    evaluator->Policy = policy;
    evaluator->EventSink = &s->verdicts;
    s->slot->pellixEvaluator = evaluator;
    (void)RunAll(s->m.handlePTYData(0, 1, row.output));
    return s;
  }

  base::fs::TempDir dir{"talmo-slot-guard-golden"};
  // The digests of saved local rules go to the user's state.
  testsupport::ScopedEnv state{"XDG_STATE_HOME", (dir.path() / "state").string()};
  std::shared_ptr<FakePanelSession> panel = std::make_shared<FakePanelSession>();

 private:
  PellixPanelStarter saved_;
};

TEST_P(SlotGuardGolden, DetectedActionAndApprovalRequest) {
  const Row& row = GetParam();
  auto s = Feed(row, nullptr);
  EXPECT_EQ(s->verdicts.verdicts, std::vector<std::string>{row.verdict});
  ASSERT_TRUE(s->slot->approvalAction.has_value());
  EXPECT_EQ(s->slot->approvalAction->Description, row.description);
  EXPECT_EQ(s->slot->approvalAction->ActionType, row.actionType);
  EXPECT_EQ(s->slot->approvalAction->Context, row.context);
  ASSERT_EQ(panel->Requests().size(), 1u);
  EXPECT_EQ(panel->Requests()[0].ToolName, row.toolName);
  EXPECT_EQ(panel->Requests()[0].Preview, row.preview);
}

// A local rule on the action type denies the command prompt and lets the others through.
TEST_P(SlotGuardGolden, LocalRuleOnShellExec) {
  const Row& row = GetParam();
  auto policy = pellixguard::Load(dir.path() / "local-guardrail.json");
  ASSERT_TRUE(policy) << policy.error().Text();
  ASSERT_TRUE((*policy)->AddRule(
      pellixguard::Rule{.ID = "no-shell", .ActionPattern = "shell_exec", .Decision = "deny", .Reason = "no shell"}));
  auto s = Feed(row, policy->get());
  ASSERT_EQ(s->verdicts.verdicts.size(), 1u);
  auto verdict = base::json::Parse(s->verdicts.verdicts[0]);
  ASSERT_TRUE(verdict.has_value());
  const bool denied = row.actionType == "shell_exec";
  EXPECT_EQ(verdict->at("decision"), std::string(denied ? "deny" : "allow"));
  EXPECT_EQ(verdict->at("description"), row.description);
  const std::string line = "[pellix] slot=1 local policy denied (offline): " + row.description + " -> no shell";
  EXPECT_EQ(std::count(s->m.logBuf.begin(), s->m.logBuf.end(), line), denied ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SlotGuardGolden, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talmo::screens
