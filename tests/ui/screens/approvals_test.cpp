#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/fs.h"
#include "pellix/tui/loop_clock.h"
#include "pellixguard/evaluator.h"
#include "pellixguard/policy.h"
#include "panel_fakes.h"
#include "ptydetect/adapter.h"
#include "registry/records.h"
#include "support/scoped_env.h"
#include "ui/screens/events.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

using namespace std::chrono_literals;
using testing::FakePanelSession;
using testing::MessagesOf;
using testing::RecordingPTY;
using testing::RunAll;

// A y/n question, answered with a letter and Enter, and a selection menu, answered with its
// plain yes's number or cancelled with Escape.
ptydetect::PromptAction Question(std::string description, std::string type, std::map<std::string, std::string> ctx) {
  ptydetect::PromptAction a{std::move(description), std::move(type), std::move(ctx)};
  a.YesKeys = "y\r";
  a.NoKeys = "n\r";
  return a;
}
const ptydetect::PromptAction kAction = Question("Run shell command", "shell_exec", {{"command", "  ls -la  "}});
ptydetect::PromptAction Menu() {
  ptydetect::PromptAction a{"Claude Bash command confirmation", "shell_exec", {{"command", "rm -rf victim"}}};
  a.Menu = true;
  a.YesKeys = "1";
  a.NoKeys = "\x1b";
  return a;
}

class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = startPellixPanelHook();
    startPellixPanelHook() = [this](std::vector<std::string> args, int, int, std::function<void()>,
                                    std::string prompt) -> std::shared_ptr<pellixPanelSession> {
      ++starts;
      lastArgs = std::move(args);
      lastPrompt = std::move(prompt);
      return panel;
    };
    m.clock = &clock;
    m.eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore(dir.path().string()));
    slot = m.sessions[0].ptySessions[1];
    slot->session = pty;
  }
  void TearDown() override { startPellixPanelHook() = saved_; }

  bool logged(const std::string& line) const {
    return std::find(m.logBuf.begin(), m.logBuf.end(), line) != m.logBuf.end();
  }

  base::fs::TempDir dir{"talmo-approvals"};
  // The digests of saved local rules go to the user's state.
  testsupport::ScopedEnv state{"XDG_STATE_HOME", (dir.path() / "state").string()};
  BruxShellModel m{"dark", "", {}, {}};
  pellix::tui::ManualLoopClock clock;
  std::shared_ptr<FakePanelSession> panel = std::make_shared<FakePanelSession>();
  std::shared_ptr<RecordingPTY> pty = std::make_shared<RecordingPTY>();
  ptySessionPtr slot;
  int starts = 0;
  std::vector<std::string> lastArgs;
  std::string lastPrompt;

 private:
  PellixPanelStarter saved_;
};

TEST_F(Approvals, PromptAsksThePanelOnceAndCarriesItsAnswer) {
  struct Case {
    base::Result<Decision> answer;
    bool allowed;
    bool failed;
  };
  const Case cases[] = {
      {Decision{true, ""}, true, false},
      {Decision{false, "user said no"}, false, false},
      {base::Fail("Pellix session closed while awaiting decision"), false, true},
  };
  for (const auto& c : cases) {
    panel->decision = c.answer;
    slot->approvalPending = false;
    m.pendingDecisions.clear();
    m.pellixStatus.clear();
    const uint64_t gen = slot->approvalGen + 1;

    auto cmd = m.handlePromptActionForSlot(0, 1, kAction);
    EXPECT_TRUE(slot->approvalPending);
    EXPECT_EQ(slot->approvalGen, gen);
    EXPECT_EQ(m.focus, focusSupervisor);
    EXPECT_EQ(m.currentSelection, 7);
    EXPECT_EQ(lastPrompt, "");
    const std::string key = "0/1/" + std::to_string(gen);
    ASSERT_EQ(m.pendingDecisions.count(key), 1u);
    EXPECT_EQ(m.pendingDecisions[key].kind, "supervisor_decision");
    EXPECT_EQ(m.pendingDecisions[key].title, "PTY 02 · shell_exec");
    EXPECT_EQ(m.pendingDecisions[key].detail, "Request: Run shell command: ls -la");

    // One open approval per slot: a second match asks nothing.
    EXPECT_FALSE(m.handlePromptActionForSlot(0, 1, kAction));
    EXPECT_EQ(slot->approvalGen, gen);

    auto results = MessagesOf<pellixDecisionResultMsg>(RunAll(cmd));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].session, panel);
    EXPECT_EQ(results[0].workspace, 0);
    EXPECT_EQ(results[0].slot, 1);
    EXPECT_EQ(results[0].generation, gen);
    EXPECT_EQ(results[0].decision.Allowed, c.allowed);
    EXPECT_EQ(results[0].err.has_value(), c.failed);
  }
  ASSERT_EQ(panel->Requests().size(), 3u);
  EXPECT_EQ(panel->Requests()[0].ToolName, "PTY 02 · shell_exec");
  EXPECT_EQ(panel->Requests()[0].Preview, "Run shell command: ls -la");
}

// Rows read as several commands: the user approves them all at once, so all are shown.
TEST_F(Approvals, RowsReadAsSeveralCommandsAreAllShown) {
  ptydetect::PromptAction a = Menu();
  a.Context.erase("command");
  a.Readings = {"echo one\nrm -rf victim", "echo one rm -rf victim"};
  RunAll(m.handlePromptActionForSlot(0, 1, a));
  ASSERT_EQ(panel->Requests().size(), 1u);
  EXPECT_EQ(panel->Requests()[0].Preview,
            "Claude Bash command confirmation: its rows read as any of 2 commands; approve only if every one may "
            "run\n1. echo one\nrm -rf victim\n2. echo one rm -rf victim");
}

// Rows read as several commands are one prompt to the local rules as well: each reading is asked,
// a denial refuses the prompt once with its no and one record naming the reading denied (none
// approved); allowed, the panel is asked about all of them and one decision is recorded.
TEST_F(Approvals, RowsReadAsSeveralCommandsAreOneDecisionOfTheLocalRules) {
  const std::vector<std::string> readings = {"echo one\nrm -rf victim", "echo one rm -rf victim"};
  const std::string description = "Claude Bash command confirmation";
  struct Case {
    std::string decision;
    std::vector<std::string> writes;
    std::string detail;
  };
  const Case cases[] = {
      {"deny", {"\x1b"}, "Request: " + description + ": " + readings[0] + "\nOutcome: denied\nReason: no shell"},
      {"allow",
       {"1"},
       "Request: " + description + ": its rows read as any of 2 commands; approve only if every one may run\n1. " +
           readings[0] + "\n2. " + readings[1] + "\nOutcome: approved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    auto policy = pellixguard::Load(dir.path() / ("readings" + std::to_string(n++) + ".json"));
    ASSERT_TRUE(policy);
    ASSERT_TRUE((*policy)->AddRule(
        pellixguard::Rule{.ID = "r", .ActionPattern = "shell_exec", .Decision = c.decision, .Reason = "no shell"}));
    auto evaluator = std::make_shared<pellixguard::Evaluator>();
    evaluator->Policy = policy->get();
    slot->pellixEvaluator = evaluator;
    pty = std::make_shared<RecordingPTY>();
    slot->session = pty;
    slot->decided.Forget();
    const auto requestsBefore = panel->Requests().size();

    ptydetect::PromptAction a = Menu();
    a.Context.erase("command");
    a.Readings = readings;
    std::vector<bruxEventStoredMsg> stored;
    for (auto& msg : RunAll(m.handlePromptActionForSlot(0, 1, a))) {
      if (const auto* r = msg.App<pellixDecisionResultMsg>()) {
        for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(*r).Cmd))) stored.push_back(ev);
      } else if (const auto* ev = msg.App<bruxEventStoredMsg>()) {
        stored.push_back(*ev);
      }
    }
    clock.Advance(100ms);
    EXPECT_EQ(panel->Requests().size() - requestsBefore, c.decision == "allow" ? 1u : 0u);
    EXPECT_FALSE(slot->approvalPending);
    EXPECT_EQ(pty->Writes(), c.writes);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].event.kind, "supervisor_decision");
    EXPECT_EQ(stored[0].event.detail, c.detail);
  }
}

TEST_F(Approvals, AnswerBytesThenEnterAHundredMillisecondsLater) {
  struct Case {
    const char* keyboardMode;
    bool approve;
    std::vector<std::string> first, after;
    bool menu = false;
  };
  const Case cases[] = {
      {"", true, {"y"}, {"y", "\r"}},
      {"", false, {"n"}, {"n", "\r"}},
      {"\x1b[>1u", true, {"y"}, {"y", "\x1b[13u"}},
      {"\x1b[>9u", false, {"\x1b[110u"}, {"\x1b[110u", "\x1b[13u"}},
      // A menu takes one key and no Enter: a letter it ignores and then Enter would take its
      // highlighted row.
      {"", true, {"1"}, {"1"}, true},
      {"", false, {"\x1b"}, {"\x1b"}, true},
      {"\x1b[>9u", false, {"\x1b[27u"}, {"\x1b[27u"}, true},
  };
  for (const auto& c : cases) {
    pty = std::make_shared<RecordingPTY>();
    slot->session = pty;
    slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(35, 10));
    slot->term->Write(c.keyboardMode);
    slot->approvalAction = c.menu ? Menu() : kAction;
    ASSERT_TRUE(m.writePTYDecision(0, 1, c.approve));
    EXPECT_EQ(pty->Writes(), c.first);
    clock.Advance(99ms);
    EXPECT_EQ(pty->Writes(), c.first);
    clock.Advance(1ms);
    EXPECT_EQ(pty->Writes(), c.after) << c.keyboardMode;
  }
  // No agent in the slot: nothing to answer, and no failure.
  EXPECT_TRUE(m.writePTYDecision(0, 4, true));
}

TEST_F(Approvals, PanelClosingDeniesAndRecordsEveryPendingPrompt) {
  auto other = m.sessions[2].ptySessions[0];
  auto otherPTY = std::make_shared<RecordingPTY>();
  other->session = otherPTY;
  (void)m.handlePromptActionForSlot(0, 1, kAction);
  auto menu = Menu();
  menu.Description = "Edit file";
  (void)m.handlePromptActionForSlot(2, 0, menu);
  EXPECT_EQ(starts, 1);  // the second prompt waits in the panel already starting
  ASSERT_EQ(m.pendingDecisions.size(), 2u);

  auto cmd = m.denyPendingPTYDecisions("Pellix supervisor session closed");
  clock.Advance(100ms);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r"}));
  EXPECT_EQ(otherPTY->Writes(), (std::vector<std::string>{"\x1b"}));  // a menu is cancelled
  for (const auto& s : {slot, other}) {
    EXPECT_FALSE(s->approvalPending);
    EXPECT_FALSE(s->approvalAction.has_value());
    EXPECT_EQ(s->approvalGen, 2u);
  }
  EXPECT_TRUE(m.pendingDecisions.empty());
  EXPECT_TRUE(logged("[PTY] workspace=2 slot=0 decision denied: Pellix supervisor session closed"));

  auto stored = MessagesOf<bruxEventStoredMsg>(RunAll(cmd));
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> details;
  for (const auto& s : stored) {
    ASSERT_FALSE(s.err) << s.err->Text();
    EXPECT_EQ(s.event.status, "staged");
    details.push_back(s.event.detail);
  }
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{
                         "Request: Edit file: rm -rf victim\nOutcome: denied\nReason: Pellix supervisor session closed",
                         "Request: Run shell command: ls -la\nOutcome: denied\n"
                         "Reason: Pellix supervisor session closed",
                     }));
}

TEST_F(Approvals, AnswerForAReplacedAgentNoLongerMatchesTheSlot) {
  auto first = m.handlePromptActionForSlot(0, 1, kAction);
  // The agent exits (its exit handling settles the approval and moves the generation on) and a
  // new agent in the slot prompts again.
  slot->approvalPending = false;
  slot->approvalAction.reset();
  ++slot->approvalGen;
  m.pellixStatus = "RUNNING";
  (void)m.handlePromptActionForSlot(0, 1, kAction);
  EXPECT_EQ(slot->approvalGen, 3u);
  EXPECT_EQ(m.pendingDecisions.count("0/1/3"), 1u);

  auto late = MessagesOf<pellixDecisionResultMsg>(RunAll(first));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].generation, 1u);
  EXPECT_NE(late[0].generation, slot->approvalGen);
}

// A prompt whose command cannot be read is left to the user: nothing typed, the panel not asked,
// one log line, and a decision event saying it was not judged; redrawn, it is not taken again.
TEST_F(Approvals, APromptThatCannotBeReadIsLeftToTheUserOnce) {
  ptydetect::PromptAction unread = kAction;
  unread.Description = "OpenCode permission";
  unread.ActionType = "tool_confirmation";
  unread.Context.erase("command");
  unread.YesKeys.clear();
  unread.Unread = "the prompt is headed by a description, and its command cannot be read";
  auto msgs = RunAll(m.handlePromptActionForSlot(0, 1, unread));
  clock.Advance(100ms);
  EXPECT_TRUE(pty->Writes().empty());
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(panel->Requests().empty());
  EXPECT_FALSE(slot->approvalPending);
  EXPECT_TRUE(logged("[pellix] slot=1 prompt not judged: OpenCode permission -> " + unread.Unread));
  auto stored = MessagesOf<bruxEventStoredMsg>(msgs);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.detail,
            "Request: OpenCode permission\nOutcome: not judged\nReason: " + unread.Unread + "\nLeft to the user");
  EXPECT_TRUE(MessagesOf<bruxEventStoredMsg>(RunAll(m.handlePromptActionForSlot(0, 1, unread))).empty());
}

// A prompt whose command could not be read exactly is refused at once with the agent's no: the
// log line says so, never that a policy denied it, and the event keeps its form.
TEST_F(Approvals, APromptThatCannotBeReadExactlyIsRefusedAndSaidSo) {
  ptydetect::PromptAction refused = kAction;
  refused.Context.erase("command");
  refused.YesKeys.clear();
  refused.Refusal = "two readings of the prompt disagree";
  auto msgs = RunAll(m.handlePromptActionForSlot(0, 1, refused));
  clock.Advance(100ms);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r"}));
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(panel->Requests().empty());
  EXPECT_TRUE(logged("[pellix] slot=1 prompt: Run shell command -> could not read the command exactly: two readings of "
                     "the prompt disagree; the local rules and the panel were not asked; refused at the prompt"));
  for (const auto& line : m.logBuf) EXPECT_EQ(line.find("policy denied"), std::string::npos) << line;
  auto stored = MessagesOf<bruxEventStoredMsg>(msgs);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.detail,
            "Request: Run shell command\nOutcome: denied\nReason: two readings of the prompt disagree");
}

TEST_F(Approvals, LocalRulesDenyAtOnceAndOnlyAllowReachesThePanel) {
  struct Case {
    std::string decision, reason;
    bool asksPanel;
    std::string logReason;
  };
  const Case cases[] = {
      {"deny", "no listing", false, "no listing"},
      {"deny", "", false, "pellix local policy denied this action"},
      {"allow", "fine", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto policy = pellixguard::Load(dir.path() / ("rules" + std::to_string(n++) + ".json"));
    ASSERT_TRUE(policy);
    ASSERT_TRUE((*policy)->AddRule(pellixguard::Rule{.ID = "r", .ActionPattern = "shell_exec", .Decision = c.decision,
                                                     .Reason = c.reason}));
    auto evaluator = std::make_shared<pellixguard::Evaluator>();
    evaluator->Policy = policy->get();
    slot->pellixEvaluator = evaluator;
    slot->approvalPending = false;
    pty = std::make_shared<RecordingPTY>();
    slot->session = pty;
    starts = 0;
    m.pellixStatus.clear();
    m.pendingDecisions.clear();
    slot->decided.Forget();
    const auto requestsBefore = panel->Requests().size();

    auto cmd = m.handlePromptActionForSlot(0, 1, kAction);
    auto msgs = RunAll(cmd);
    EXPECT_EQ(starts, c.asksPanel ? 1 : 0);
    EXPECT_EQ(panel->Requests().size() - requestsBefore, c.asksPanel ? 1u : 0u);
    EXPECT_EQ(slot->approvalPending, c.asksPanel);
    if (c.asksPanel) continue;

    clock.Advance(100ms);
    EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r"}));
    EXPECT_TRUE(m.pendingDecisions.empty());
    EXPECT_TRUE(logged("[pellix] slot=1 local policy denied (offline): Run shell command -> " + c.logReason));
    auto stored = MessagesOf<bruxEventStoredMsg>(msgs);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_FALSE(stored[0].err);
    EXPECT_EQ(stored[0].event.kind, "supervisor_decision");
    EXPECT_EQ(stored[0].event.title, "PTY 02 · shell_exec");
    EXPECT_EQ(stored[0].event.detail,
              "Request: Run shell command: ls -la\nOutcome: denied\nReason: " +
                  (c.reason.empty() ? c.logReason : c.reason));

    // The same prompt still on screen while the agent takes the answer is not denied again,
    // however it is redrawn; a new prompt is.
    auto redrawn = kAction;
    redrawn.Context["raw_tail"] = "the prompt redrawn";
    EXPECT_FALSE(m.handlePromptActionForSlot(0, 1, redrawn));
    clock.Advance(100ms);
    EXPECT_EQ(pty->Writes().size(), 2u);
    auto again = kAction;
    again.Context["command"] = "rm -rf build";
    EXPECT_TRUE(m.handlePromptActionForSlot(0, 1, again));
    clock.Advance(100ms);
    EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r", "n", "\r"}));
  }
}

// An agent with a prompt detector, its screen fed through the slot's output handling, and the
// panel's answers applied by the dispatcher.
class ApprovalsOnScreen : public Approvals {
 protected:
  static constexpr const char* kPrompt = "\x1b[2J\x1b[HRun command: ls -la\r\nAllow? [y/N]";

  void SetUp() override {
    Approvals::SetUp();
    slot->adapter = std::shared_ptr<ptydetect::Adapter>(ptydetect::AdapterFor("codex"));
    slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(60, 10));
  }
  // Output from the agent; the decisions it asks for, answered by the panel and applied.
  std::vector<bruxEventStoredMsg> Output(const std::string& data) {
    std::vector<bruxEventStoredMsg> stored;
    for (const auto& result : MessagesOf<pellixDecisionResultMsg>(RunAll(m.handlePTYData(0, 1, data)))) {
      for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(result).Cmd))) stored.push_back(ev);
    }
    clock.Advance(100ms);
    return stored;
  }
  // The prompt asked, the agent drawing `meanwhile` while the dialog asks, then the panel's
  // answer applied: the events stored.
  std::vector<bruxEventStoredMsg> AskedThen(const std::string& meanwhile) {
    auto ask = m.handlePTYData(0, 1, kPrompt);
    EXPECT_TRUE(slot->approvalPending);
    (void)m.handlePTYData(0, 1, meanwhile);
    std::vector<bruxEventStoredMsg> stored;
    for (const auto& result : MessagesOf<pellixDecisionResultMsg>(RunAll(ask))) {
      for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(result).Cmd))) stored.push_back(ev);
    }
    clock.Advance(100ms);
    return stored;
  }
};

TEST_F(ApprovalsOnScreen, OnePromptGetsOneAnswerWhileItStaysOnScreen) {
  auto stored = Output(kPrompt);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.detail, "Request: Codex command approval prompt: ls -la\nOutcome: approved");
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"y", "\r"}));
  // The agent echoes the answer, then redraws the same prompt: neither is a new request.
  EXPECT_TRUE(Output("y").empty());
  EXPECT_TRUE(Output(kPrompt).empty());
  EXPECT_EQ(panel->Requests().size(), 1u);
  EXPECT_EQ(pty->Writes().size(), 2u);
  // Once the screen no longer shows it, the same prompt again is a new request.
  EXPECT_TRUE(Output("\x1b[2J\x1b[Hlisting done\r\n").empty());
  EXPECT_EQ(Output(kPrompt).size(), 1u);
  EXPECT_EQ(panel->Requests().size(), 2u);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"y", "\r", "y", "\r"}));
}

// Prompt-shaped text in output that went on is not a prompt that waits, nor is one under which
// the cursor moved on; the CLI's own prompt under it, with the cursor on it, is asked about and
// answered while a clock ticks on another row.
TEST_F(ApprovalsOnScreen, OnlyThePromptThatWaitsIsAskedAbout) {
  EXPECT_TRUE(Output("\x1b[2J\x1b[Hrun command: ls -la /\r\nallow this? [y/N]\r\nmore output\r\n").empty());
  EXPECT_TRUE(Output("\x1b[2J\x1b[Hrun command: ls -la /\r\nallow this? [y/N]\r\n").empty());
  EXPECT_TRUE(panel->Requests().empty());
  auto ask = m.handlePTYData(0, 1, "Run command: rm -rf build\r\nAllow? [y/N] ");
  ASSERT_EQ(panel->Requests().size(), 0u);
  ASSERT_TRUE(slot->approvalPending);
  (void)m.handlePTYData(0, 1, "\x1b" "7\x1b[1;1Hclock 00:01\x1b" "8");
  auto results = MessagesOf<pellixDecisionResultMsg>(RunAll(ask));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(panel->Requests()[0].Preview, "Codex command approval prompt: rm -rf build");
  (void)RunAll(m.Update(results[0]).Cmd);
  clock.Advance(100ms);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"y", "\r"}));
}

TEST_F(ApprovalsOnScreen, AnAnswerForAPromptThatIsGoneIsNotTyped) {
  // The agent moved on before the user answered.
  auto stored = AskedThen("\x1b[2J\x1b[H> next input\r\n");
  EXPECT_TRUE(pty->Writes().empty());
  EXPECT_FALSE(slot->approvalPending);
  EXPECT_TRUE(logged("[PTY] slot=1 decision write error: prompt no longer shown"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.detail,
            "Request: Codex command approval prompt: ls -la\nOutcome: approved\nNot delivered: prompt no longer shown");

  // The panel closing does not type its denial into a screen that no longer asks either.
  (void)m.handlePTYData(0, 1, kPrompt);
  ASSERT_TRUE(slot->approvalPending);
  (void)m.handlePTYData(0, 1, "\x1b[2J\x1b[H> next input\r\n");
  auto denials = MessagesOf<bruxEventStoredMsg>(RunAll(m.denyPendingPTYDecisions("Pellix supervisor session closed")));
  clock.Advance(100ms);
  EXPECT_TRUE(pty->Writes().empty());
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_TRUE(denials[0].event.detail.ends_with("\nNot delivered: prompt no longer shown")) << denials[0].event.detail;
}

// claude's first-built menu, answered with its plain yes "1", which is typed again when dropped.
constexpr const char* kMenu = "\x1b[2J\x1b[HBash(ls)\r\n\r\nDo you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n";

// Keys only for the prompt decided: the agent takes the answer and draws an identical prompt in
// the same rows at once (two identical calls in one reply), writing nothing more. The answer is
// not typed again into it: the second prompt is asked as its own once the repeat interval is over,
// and gets its own answer. Two prompts shown, two requests, two answers.
TEST_F(ApprovalsOnScreen, AnIdenticalPromptAfterTheAnswerIsAskedAsItsOwn) {
  slot->adapter = std::shared_ptr<ptydetect::Adapter>(ptydetect::AdapterFor("claude"));
  std::vector<bruxEventStoredMsg> stored;
  auto keep = [&](const tuiapp::Cmd& cmd) {
    for (const auto& result : MessagesOf<pellixDecisionResultMsg>(RunAll(cmd))) {
      for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(result).Cmd))) stored.push_back(ev);
    }
  };
  auto wait = [&](std::chrono::milliseconds d) {
    clock.Advance(d);
    while (auto msg = m.events->TryReceive()) {
      if (const auto* check = msg->App<ptyAnswerCheckMsg>()) keep(m.answerCheckDue(*check));
    }
  };
  keep(m.handlePTYData(0, 1, kMenu));
  ASSERT_EQ(panel->Requests().size(), 1u);
  EXPECT_EQ(pty->Writes(), std::vector<std::string>{"1"});
  clock.Advance(100ms);
  keep(m.handlePTYData(0, 1, kMenu));
  for (int i = 0; i < 4; ++i) wait(1000ms);
  EXPECT_EQ(panel->Requests().size(), 2u);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(stored.size(), 2u);
}

// A prompt repainted lower while the dialog asks is the prompt decided: the answer is typed there.
TEST_F(ApprovalsOnScreen, APromptRepaintedElsewhereWhileAskedGetsTheAnswer) {
  auto stored = AskedThen("\x1b[2J\x1b[H\r\n\r\nRun command: ls -la\r\nAllow? [y/N]");
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"y", "\r"}));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.detail, "Request: Codex command approval prompt: ls -la\nOutcome: approved");
}

// The user's own key answers the prompt while the dialog asks: the answer that comes after is not
// typed, and its decision records the prompt as taken by that key rather than as undelivered. A
// key that leaves the prompt waiting took nothing: the answer is typed.
TEST_F(ApprovalsOnScreen, APromptTheUsersKeyAnsweredIsRecordedAsTakenByIt) {
  using pellix::tui::Key;
  const Key y{.Kind = pellix::tui::KeyRune, .Rune = U'y'}, x{.Kind = pellix::tui::KeyRune, .Rune = U'x'},
      enter{.Kind = pellix::tui::KeyEnter}, esc{.Kind = pellix::tui::KeyEscape},
      backspace{.Kind = pellix::tui::KeyBackspace};
  const std::string request = "Request: Codex command approval prompt: ls -la";
  const std::string yEnter = "\"y\" and Enter";
  struct Case {
    std::string name;
    std::vector<Key> keys;
    std::string by;  // the keys as the record names them; none: the prompt still waits after them
    bool approve = false, panelCloses = false;
    std::vector<std::string> writes;
    std::string outcome;
  };
  const Case cases[] = {
      {"y and Enter, the dialog denies", {y, enter}, yEnter, false, false, {"y", "\r"}, "\nOutcome: denied"},
      {"Escape, the dialog approves", {esc}, "Escape", true, false, {"\x1b"}, "\nOutcome: approved"},
      {"y and Enter, the panel closes", {y, enter}, yEnter, false, true, {"y", "\r"},
       "\nOutcome: denied\nReason: Pellix supervisor session closed"},
      {"x taken back, then y and Enter", {x, backspace, y, enter}, yEnter, true, false, {"x", "\x7f", "y", "\r"},
       "\nOutcome: approved"},
      {"a key the prompt ignores", {x}, "", false, false, {"x", "n", "\r"}, "\nOutcome: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pty = std::make_shared<RecordingPTY>();
    slot->session = pty;
    slot->writer.reset();
    m.pellixSession.reset();
    m.pellixStatus.clear();
    m.logBuf.clear();
    (void)m.handlePTYData(0, 1, "\x1b[2J\x1b[H> ready\r\n");
    slot->decided.Forget();
    panel->decision = Decision{c.approve, c.approve ? "" : "user said no"};
    auto ask = m.handlePTYData(0, 1, kPrompt);
    ASSERT_TRUE(slot->approvalPending);

    // The user takes the keyboard back to the slot and answers the prompt there.
    m.topTab = tabCurrent;
    m.focus = focusPTY;
    m.currentSelection = 2;
    m.selectedSession = 1;
    for (const auto& key : c.keys) (void)m.handleKey(tuiapp::KeyMsg{key});
    if (!c.by.empty()) (void)m.handlePTYData(0, 1, "\x1b[2J\x1b[Hlisting done\r\n> ");

    std::vector<bruxEventStoredMsg> stored;
    if (c.panelCloses) {
      stored = MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(pellixPanelExitedMsg{m.pellixSession, std::nullopt}).Cmd));
    } else {
      for (const auto& r : MessagesOf<pellixDecisionResultMsg>(RunAll(ask))) {
        for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(m.Update(r).Cmd))) stored.push_back(ev);
      }
    }
    clock.Advance(100ms);
    EXPECT_FALSE(slot->approvalPending);
    EXPECT_EQ(pty->Writes(), c.writes);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].event.detail,
              request + c.outcome +
                  (c.by.empty() ? "" : "\nTaken by the user's key: " + c.by + ", before talmo's answer went out"));
    EXPECT_EQ(logged("[PTY] slot=1 your key (" + c.by +
                     ") answered the prompt before talmo's answer went out; talmo typed nothing"),
              !c.by.empty());
    for (const auto& line : m.logBuf) EXPECT_EQ(line.find("write error"), std::string::npos) << line;
  }
}

// The dialog takes the keyboard only while it asks: once no approval is open the keyboard is back
// where the prompt took it from (unless the user moved it since), and while the dialog holds it
// only the keys the dialog answers with reach the harness.
TEST_F(ApprovalsOnScreen, TheKeyboardGoesBackWhereThePromptTookIt) {
  struct Case {
    std::string name;
    bool userMoves = false;     // the user puts the keyboard on the console before answering
    bool secondPrompt = false;  // another slot asks too, and is answered after
    bool panelCloses = false;   // the panel ends instead of answering
  };
  const Case cases[] = {{"answered"}, {"moved by the user", true}, {"two prompts", false, true},
                        {"panel closed", false, false, true}};
  auto other = m.sessions[0].ptySessions[3];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel->term = std::make_unique<pellixembed::Terminal>(80, 24, nullptr);
    m.pellixSession.reset();
    m.pellixStatus.clear();
    m.topTab = tabCurrent;
    m.focus = focusPTY;
    m.currentSelection = 2;
    m.selectedSession = 1;
    (void)m.handlePTYData(0, 1, "\x1b[2J\x1b[H> ready\r\n");  // the last prompt, if any, goes
    slot->decided.Forget();
    auto ask = m.handlePTYData(0, 1, kPrompt);
    ASSERT_TRUE(slot->approvalPending);
    EXPECT_EQ(m.focus, focusSupervisor);
    EXPECT_EQ(m.currentSelection, 7);

    // What the user goes on typing for the agent is not fed to the harness, nor anything before
    // its dialog asks; the dialog's keys are once it does.
    const pellix::tui::Key digit{.Kind = pellix::tui::KeyRune, .Rune = U'2'}, enter{.Kind = pellix::tui::KeyEnter};
    panel->asking = false;
    for (const auto& key : {digit, enter}) (void)m.handleKey(tuiapp::KeyMsg{key});
    panel->asking = true;
    for (const pellix::tui::Key& key : {pellix::tui::Key{.Kind = pellix::tui::KeyRune, .Rune = U'x'},
                                        pellix::tui::Key{.Kind = pellix::tui::KeyBackspace}, digit, enter}) {
      (void)m.handleKey(tuiapp::KeyMsg{key});
    }
    std::string fed;
    while (auto b = panel->term->PeekByteTimeout(std::chrono::milliseconds(0))) {
      if (!*b) break;
      fed += static_cast<char>(**b);
    }
    EXPECT_EQ(fed, "2\r");

    tuiapp::Cmd askOther;
    if (c.secondPrompt) {
      other->session = std::make_shared<RecordingPTY>();
      other->adapter = slot->adapter;
      other->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(60, 10));
      askOther = m.handlePTYData(0, 3, kPrompt);
      ASSERT_TRUE(other->approvalPending);
    }
    if (c.userMoves) {
      (void)m.handleKey(tuiapp::KeyMsg{pellix::tui::Key{.Kind = pellix::tui::KeyCtrlRune, .Rune = U'@'}});
      ASSERT_EQ(m.focus, focusConsole);
    }
    if (c.panelCloses) {
      (void)m.Update(pellixPanelExitedMsg{m.pellixSession, std::nullopt});
    } else {
      for (const auto& r : MessagesOf<pellixDecisionResultMsg>(RunAll(ask))) (void)m.Update(r);
    }
    if (c.secondPrompt) {
      // The other prompt still asks: the keyboard stays with the dialog until it is answered.
      EXPECT_EQ(m.focus, focusSupervisor);
      for (const auto& r : MessagesOf<pellixDecisionResultMsg>(RunAll(askOther))) (void)m.Update(r);
    }
    clock.Advance(100ms);
    EXPECT_FALSE(slot->approvalPending);
    EXPECT_EQ(m.focus, c.userMoves ? focusConsole : focusPTY);
    EXPECT_EQ(m.currentSelection, c.userMoves ? 0 : 2);
    EXPECT_EQ(m.input.Prompt, c.userMoves ? "talmo> " : "pty> ");
    EXPECT_FALSE(m.keyboardBeforeApproval.has_value());
  }
}

// A refusal the agent does not take is typed again a bounded number of times, each answer recorded
// as one decision; then the prompt is left to the user with one message, and no more is typed or
// recorded while it waits. Once it has gone, the same prompt again is a new request.
TEST_F(ApprovalsOnScreen, ARefusalNotTakenIsAskedAgainABoundedNumberOfTimes) {
  auto policy = pellixguard::Load(dir.path() / "rules.json");
  ASSERT_TRUE(policy);
  ASSERT_TRUE((*policy)->AddRule(pellixguard::Rule{.ID = "no-shell", .ActionPattern = "shell_exec", .Decision = "deny",
                                                   .Reason = "no shell"}));
  auto evaluator = std::make_shared<pellixguard::Evaluator>();
  evaluator->Policy = policy->get();
  slot->pellixEvaluator = evaluator;

  std::vector<bruxEventStoredMsg> stored;
  auto keep = [&](const tuiapp::Cmd& cmd) {
    for (auto& ev : MessagesOf<bruxEventStoredMsg>(RunAll(cmd))) stored.push_back(ev);
  };
  // Time passes: the answer checks that come due run as the dispatcher runs them.
  auto wait = [&](std::chrono::milliseconds d) {
    clock.Advance(d);
    while (auto msg = m.events->TryReceive()) {
      if (const auto* check = msg->App<ptyAnswerCheckMsg>()) keep(m.answerCheckDue(*check));
    }
    clock.Advance(100ms);
  };
  auto answers = [&] {
    const auto w = pty->Writes();
    return std::count(w.begin(), w.end(), "n");
  };
  const std::string leftToUser =
      "[PTY] slot=1 the agent did not take the answer 3 times: its prompt is left to you in PTY 02";

  keep(m.handlePTYData(0, 1, kPrompt));
  clock.Advance(100ms);
  for (int i = 0; i < 6; ++i) wait(1500ms);
  EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r", "n", "\r", "n", "\r"}));
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& ev : stored) {
    EXPECT_EQ(ev.event.detail, "Request: Codex command approval prompt: ls -la\nOutcome: denied\nReason: no shell");
  }
  EXPECT_EQ(std::count(m.logBuf.begin(), m.logBuf.end(), leftToUser), 1);
  EXPECT_TRUE(logged("[PTY] slot=1 the agent did not take the answer; its prompt still waits and is asked again (2 of 2)"));
  // Still waiting, it is the user's: redrawn, it is not asked again, and the user's keys reach it.
  keep(m.handlePTYData(0, 1, kPrompt));
  wait(1500ms);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(answers(), 3);
  EXPECT_TRUE(slot->promptShown);

  // The user answered; the prompt asked again later (past the 2 s in which a repeat is the same
  // prompt redrawn) is a new request, with its own count.
  keep(m.handlePTYData(0, 1, "\x1b[2J\x1b[H> listing refused\r\n"));
  clock.Advance(2100ms);
  keep(m.handlePTYData(0, 1, kPrompt));
  clock.Advance(100ms);
  EXPECT_EQ(stored.size(), 4u);
  wait(1500ms);
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(answers(), 5);
  EXPECT_EQ(std::count(m.logBuf.begin(), m.logBuf.end(), leftToUser), 1);
}

TEST_F(Approvals, SettlingAnUnknownRequestStartsAGenericDecision) {
  const auto ev = m.settlePendingDecision(0, 3, 7, true);
  EXPECT_EQ(ev.kind, "supervisor_decision");
  EXPECT_EQ(ev.title, "Supervisor decision");
  EXPECT_EQ(ev.detail, "approved\nOutcome: approved");
  EXPECT_EQ(ev.slot, 3);
}

// Rules that cannot be loaded at all guard everything: the shell's policy denies every prompt with
// the reason rather than running the agents without local rules.
TEST_F(Approvals, LocalRulesLoadFromTheWorkingDirectoryAndAFailureDenies) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories(dir.path() / ".talmo");
  std::ofstream(dir.path() / ".talmo" / "policy") << "a file where the folder belongs";
  auto* policy = m.ensurePellixPolicy();
  std::filesystem::current_path(before);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->Path(), dir.path() / ".talmo" / "policy" / "local-guardrail.json");
  ASSERT_TRUE(policy->LoadError().has_value());
  EXPECT_TRUE(policy->LoadError()->Text().starts_with("create pellix policy directory: ")) << policy->LoadError()->Text();
  EXPECT_EQ(policy->Evaluate("claude", "shell", "ls").first, "deny");
  EXPECT_EQ(m.ensurePellixPolicy(), policy);
}

// A link the agent puts in place of ".talmo/policy", to an empty directory or to another
// repository's saved rules, neither switches the user's rules off nor borrows the other's: every
// prompt is denied at once with the reason and the panel is never asked.
TEST_F(Approvals, ALinkInPlaceOfThePolicyDirectoryDeniesEveryPrompt) {
  const auto before = std::filesystem::current_path();
  const std::filesystem::path work = std::filesystem::canonical(dir.path());
  const std::filesystem::path other = work / "other", empty = work / "empty";
  {
    auto mine = pellixguard::Load(pellixguard::RuleFilePath(work));
    ASSERT_TRUE(mine);
    ASSERT_TRUE((*mine)->AddRule(pellixguard::Rule{.ID = "no-rm", .ActionPattern = "rm", .Decision = "deny"}));
    auto theirs = pellixguard::Load(pellixguard::RuleFilePath(other));
    ASSERT_TRUE(theirs);
    ASSERT_TRUE((*theirs)->AddRule(pellixguard::Rule{.ID = "ok", .Decision = "allow"}));
  }
  std::filesystem::create_directories(empty);
  std::filesystem::remove_all(work / ".talmo" / "policy");
  const std::string reason =
      "local guard rules failed to load, so every action they guard is denied: read pellix policy: refusing to read "
      "through the symbolic link " +
      (work / ".talmo" / "policy").string() + " (reads under " + work.string() + " follow no links)";
  for (const auto& target : {empty, other / ".talmo" / "policy"}) {
    SCOPED_TRACE(target.string());
    std::filesystem::remove(work / ".talmo" / "policy");
    std::filesystem::create_symlink(target, work / ".talmo" / "policy");
    slot->pellixEvaluator.reset();
    m.pellixPolicy.reset();
    std::filesystem::current_path(work);
    auto* policy = m.ensurePellixPolicy();
    std::filesystem::current_path(before);
    ASSERT_NE(policy, nullptr);
    auto evaluator = std::make_shared<pellixguard::Evaluator>();
    evaluator->Policy = policy;
    slot->pellixEvaluator = evaluator;
    slot->decided.Forget();
    pty = std::make_shared<RecordingPTY>();
    slot->session = pty;

    auto msgs = RunAll(m.handlePromptActionForSlot(0, 1, kAction));
    clock.Advance(100ms);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(slot->approvalPending);
    EXPECT_EQ(pty->Writes(), (std::vector<std::string>{"n", "\r"}));
    auto stored = MessagesOf<bruxEventStoredMsg>(msgs);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].event.detail, "Request: Run shell command: ls -la\nOutcome: denied\nReason: " + reason);
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

// One misspelt decision in the rule file does not switch off its deny rule, or any guarding: every
// prompt is denied with the load error, which the shell reports once however many agents start.
TEST_F(Approvals, ABrokenRuleFileDeniesEveryPromptAndIsReportedOnce) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto rules = pellixguard::RuleFilePath(dir.path());
  std::filesystem::create_directories(rules.parent_path());
  const std::string content = R"({"rules": [{"id": "typo", "decision": "alow"},
    {"id": "no-ls", "action_pattern": "ls", "decision": "deny", "reason": "no listing"}]})";
  std::ofstream(rules) << content;
  // As the shell saved it: the file is unusable for its misspelt decision alone.
  ASSERT_TRUE(pellixguard::RecordSavedRules(rules, content));
  registry::AgentRecord agent;
  agent.Name = "fake";
  agent.Type = "local";
  agent.Path = "/bin/true";
  m.agents.push_back(agent);
  EXPECT_TRUE(m.startPTYAgentForSlot(0, "fake"));
  EXPECT_TRUE(m.startPTYAgentForSlot(2, "fake"));
  std::filesystem::current_path(before);

  const std::string loadError = "decode pellix policy " + rules.string() +
                                ": rule \"typo\": unknown decision \"alow\" (want \"allow\" or \"deny\")";
  const auto reported = std::count_if(m.logBuf.begin(), m.logBuf.end(), [](const std::string& l) {
    return l.starts_with("[pellix] local guard rules failed to load");
  });
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(logged("[pellix] local guard rules failed to load; every prompt they guard is denied: " + loadError));

  const std::string reason = "local guard rules failed to load, so every action they guard is denied: " + loadError;
  for (const std::string command : {"ls -la", "echo hi"}) {
    SCOPED_TRACE(command);
    for (int64_t index : {0, 2}) {
      auto s = m.sessions[0].ptySessions[static_cast<size_t>(index)];
      ASSERT_TRUE(s->pellixEvaluator);
      auto action = kAction;
      action.Context["command"] = command;
      auto msgs = RunAll(m.handlePromptActionForSlot(0, index, action));
      EXPECT_FALSE(s->approvalPending);
      auto stored = MessagesOf<bruxEventStoredMsg>(msgs);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].event.detail, "Request: Run shell command: " + command + "\nOutcome: denied\nReason: " + reason);
    }
  }
  EXPECT_EQ(starts, 0);  // never asked of the panel
  EXPECT_EQ(content, base::fs::ReadFile(rules).value_or(""));  // the user's file is left as written
}

TEST(ApprovalPreview, CommandIsAddedOnlyWhenNotBlank) {
  EXPECT_EQ(formatPTYDecisionPreview("Run", "shell_exec", {{"command", " git push "}}), "Run: git push");
  EXPECT_EQ(formatPTYDecisionPreview("Run", "shell_exec", {{"command", "  "}}), "Run");
  EXPECT_EQ(formatPTYDecisionPreview("Run", "shell_exec", {{"tool", "bash"}}), "Run");
}

}  // namespace
}  // namespace talmo::screens
