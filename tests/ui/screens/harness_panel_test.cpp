/*
 * Exercises the supervisor panel of BruxShellModel without launching a harness. The fixture swaps
 * the global starter hook for a lambda that records what each start was given and hands back a
 * fake session. The tests then drive the model through its enter, route, start, reconcile and
 * render calls, and read the recorded values, the model's fields or the drawn text. A test that
 * needs terminal content sets the fake's terminal before it starts the panel.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "panel_fakes.h"
#include "pellix/tui/styled.h"
#include "pellixembed/terminal.h"
#include "tuiapp/style.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

using testing::FakePanelSession;
using testing::MessagesOf;
using testing::RunAll;

class HarnessPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = startPellixPanelHook();
    // The lambda captures this fixture and returns the same fake for each start, so after a
    // restart the stop of the old session is counted on the object the new one uses too.
    startPellixPanelHook() = [this](std::vector<std::string> args, int columns, int rows, std::function<void()> notify,
                                    std::string prompt) -> std::shared_ptr<pellixPanelSession> {
      ++starts;
      lastArgs = std::move(args);
      lastPrompt = std::move(prompt);
      lastSize = {columns, rows};
      lastNotify = std::move(notify);
      return panel;
    };
    m.focus = focusSupervisor;
  }
  // The hook is global and its lambda points into this fixture, so leaving it installed would give
  // later tests a dangling pointer.
  void TearDown() override { startPellixPanelHook() = saved_; }

  BruxShellModel m{"dark", "", {}, {}};
  std::shared_ptr<FakePanelSession> panel = std::make_shared<FakePanelSession>();
  int starts = 0;
  std::vector<std::string> lastArgs;
  std::string lastPrompt;
  std::pair<int, int> lastSize;
  std::function<void()> lastNotify;

 private:
  PellixPanelStarter saved_;
};

// The prompt begins with a dash on purpose: it must arrive as its own value and not among the
// arguments, where it could be taken for options.
TEST_F(HarnessPanel, StartsWithItsArgumentsAndThePromptApart) {
  auto cmd = m.handleSupervisorEnter("-rf explain this repository");
  const std::filesystem::path cwd(m.sessionCWD());
  EXPECT_EQ(lastArgs, (std::vector<std::string>{"--cwd", cwd.string(), "--session-root",
                                                (cwd / ".talmo" / "pellix").string(), "--chat-db",
                                                (cwd / ".talmo" / "ui" / "chat.db").string()}));
  EXPECT_EQ(lastPrompt, "-rf explain this repository");
  EXPECT_EQ(m.pellixStatus, "STARTING");
  EXPECT_EQ(m.pellixSessionCWD, cwd.string());
  EXPECT_TRUE(m.pellixPaneLive());
  const auto [cols, rows] = m.pellixSupervisorSize();
  EXPECT_EQ(lastSize, std::make_pair(static_cast<int>(cols), static_cast<int>(rows)));

  // The notify callback only queues a change notice; a full queue drops it.
  lastNotify();
  EXPECT_EQ(m.events->Size(), 1u);

  // A second start while it is live does nothing.
  EXPECT_FALSE(m.startPellixSupervisor("again"));
  EXPECT_EQ(starts, 1);

  // The command waits for the harness's end and reports that session.
  panel->waitResult = base::Fail("harness crashed");
  // The wait happens when the command runs, not when the panel starts, which is why the fake's
  // result can still be set just before this.
  auto exited = MessagesOf<pellixPanelExitedMsg>(RunAll(cmd));
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].session, panel);
  ASSERT_TRUE(exited[0].err);
  EXPECT_EQ(exited[0].err->Text(), "harness crashed");

  // After the end a restart stops the old session first; a blank prompt is no prompt.
  m.pellixStatus = "EXITED";
  (void)m.startPellixSupervisor("   ");
  // The blank prompt still starts a session; it is just passed on as an empty string.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(panel->stops, 1);
  EXPECT_EQ(lastPrompt, "");
}

// The first member of the returned pair tells whether the text was consumed as a command. A
// command without its text is not consumed, so "/pty 2" falls through and becomes the prompt of a
// new harness.
TEST_F(HarnessPanel, SlashCommandsRouteInsteadOfStarting) {
  const auto consoleLines = m.terminalBuf.size();
  EXPECT_TRUE(m.routeSupervisorCommand("/console git status").first);
  EXPECT_GT(m.terminalBuf.size(), consoleLines);
  EXPECT_TRUE(m.routeSupervisorCommand("/pty 2 hello there").first);
  EXPECT_TRUE(m.routeSupervisorCommand("/pty x hello").first);  // no number: slot index -1, no slot
  EXPECT_FALSE(m.routeSupervisorCommand("/console").first);
  EXPECT_FALSE(m.routeSupervisorCommand("/pty 2").first);
  EXPECT_EQ(starts, 0);
  (void)m.handleSupervisorEnter("/pty 2");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(lastPrompt, "/pty 2");
}

TEST_F(HarnessPanel, ScrolledBackViewStaysOnItsLines) {
  panel->term = std::make_unique<pellixembed::Terminal>(20, 4, nullptr);
  (void)m.startPellixSupervisor("");
  auto write = [&](int n) {
    // ASSERT_TRUE returns from the enclosing function, here just the lambda, so a failed write
    // does not end the test by itself.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(panel->term->Write("line\r\n"));
  };
  // Ten lines overfill the four rows, so from here each further line pushes one row into the
  // scrollback.
  write(10);
  m.reconcilePellixScroll();
  const int64_t seen = m.pellixScrollbackSeen;
  EXPECT_GT(seen, 0);
  m.supervisorScroll = 10;
  write(5);
  m.reconcilePellixScroll();
  EXPECT_EQ(m.pellixScrollbackSeen, seen + 5);
  // The offset counts from the newest line, so it must grow with the output: 10 back plus 5 new
  // lines is 15, which shows the same text.
  EXPECT_EQ(m.supervisorScroll, 15);

  // A view that follows the newest output keeps following it.
  m.supervisorScroll = 0;
  write(3);
  m.reconcilePellixScroll();
  EXPECT_EQ(m.supervisorScroll, 0);
}

TEST_F(HarnessPanel, PanelHeightsAndMessageLines) {
  // A requested height of 2 is raised to 3 rows, while 8 is kept as asked.
  for (const auto& [height, rows] : {std::pair{8, 8}, std::pair{2, 3}}) {
    EXPECT_EQ(tuiapp::BlockHeight(m.renderSupervisorPanel(40, height)), rows) << height;
  }
  const std::string idle = pellix::tui::stripANSI(m.renderSupervisorPanel(90, 10));
  EXPECT_NE(idle.find("[SUPERVISOR] Press Enter to start the native Pellix supervisor."), std::string::npos);
  EXPECT_NE(idle.find("STATUS: MONITORING"), std::string::npos);

  m.supervisorBuf = {"[INCIDENT] \x1b]52;c;ZXZpbA==\x07oops (sig)"};
  const std::string raw = m.renderSupervisorPanel(90, 10);
  // This looks at the raw rendering, because stripANSI could itself remove the sequence and hide
  // that it had been drawn.
  EXPECT_EQ(raw.find("\x1b]52"), std::string::npos);
  EXPECT_NE(pellix::tui::stripANSI(raw).find("oops (sig)"), std::string::npos);

  // Live without output yet: the starting line.
  panel->term = std::make_unique<pellixembed::Terminal>(20, 4, nullptr);
  (void)m.startPellixSupervisor("");
  const std::string live = pellix::tui::stripANSI(m.renderSupervisorPanel(90, 10));
  EXPECT_NE(live.find("Pellix supervisor starting..."), std::string::npos);
}

TEST_F(HarnessPanel, PendingViewKeepsItsFirstRows) {
  const ptydetect::PromptAction action{"Run shell command", "shell_exec", {}, 0};
  // With three rows the heading fits and the action line is cut, so a short panel still says that
  // a decision is waiting.
  const std::string three = pellix::tui::stripANSI(m.renderApprovalPendingInPellix(action, 3, 50));
  EXPECT_NE(three.find("[ DECISION PENDING IN PELLIX ]"), std::string::npos);
  EXPECT_EQ(three.find("Action:"), std::string::npos);
  const std::string all = pellix::tui::stripANSI(m.renderApprovalPendingInPellix(action, 10, 60));
  EXPECT_NE(all.find("Action: shell_exec"), std::string::npos);
  EXPECT_NE(all.find("Open the Pellix supervisor panel to approve or deny."), std::string::npos);
}

}  // namespace
}  // namespace talmo::screens
