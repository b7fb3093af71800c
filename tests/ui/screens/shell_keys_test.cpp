#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/tui/loop_clock.h"
#include "pellixembed/terminal.h"
#include "pty/session.h"
#include "runner/agent.h"
#include "panel_fakes.h"
#include "shell_fixture.h"
#include "support/fake_terminal.h"
#include "tuiapp/program.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

using pellix::tui::ManualLoopClock;
using pellix::tui::testing::FakeTerminal;
using testing::ShellFixture;
using namespace std::chrono_literals;

// Runs a function on the UI task: the test reads and sets the model only there.
struct Poke {
  std::function<tuiapp::Cmd(BruxShellModel&)> fn;
  int n = 0;
};

// The shell under the runtime, with a hook on the UI task.
class Probe : public tuiapp::Model {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
  };
  Probe(std::unique_ptr<BruxShellModel> m, std::shared_ptr<Shared> s) : shell_(std::move(m)), s_(std::move(s)) {}
  tuiapp::Cmd Init() override { return nullptr; }
  tuiapp::Next Update(const tuiapp::Msg& m) override {
    if (const auto* p = m.App<Poke>()) {
      tuiapp::Cmd cmd = p->fn(*shell_);
      std::lock_guard lk(s_->mu);
      s_->done = p->n;
      s_->cv.notify_all();
      return {nullptr, std::move(cmd)};
    }
    auto next = shell_->Update(m);
    return {nullptr, std::move(next.Cmd)};
  }
  std::string View() override { return "shell"; }

 private:
  std::unique_ptr<BruxShellModel> shell_;
  std::shared_ptr<Shared> s_;
};

class ShellKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<Probe::Shared>();
    tuiapp::ProgramOptions o;
    o.Terminal = &term_;
    o.Clock = &clock_;
    program_ = std::make_unique<tuiapp::Program>(std::make_unique<Probe>(std::move(fixture_.model), shared_), o);
    runner_ = std::jthread([this] { result_ = program_->Run(ctx_); });
    On([](BruxShellModel&) {});
  }
  void TearDown() override {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }
  // Runs `fn` on the UI task after everything sent before, and waits for it.
  void On(std::function<void(BruxShellModel&)> fn) {
    OnCmd([fn = std::move(fn)](BruxShellModel& m) {
      fn(m);
      return tuiapp::Cmd();
    });
  }
  // The same, and the runtime runs the command `fn` returns.
  void OnCmd(std::function<tuiapp::Cmd(BruxShellModel&)> fn) {
    const int n = ++pokes_;
    ASSERT_TRUE(program_->Send(Poke{std::move(fn), n}));
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return shared_->done >= n; });
  }
  // Types bytes and waits until the shell has handled the keys.
  void Keys(std::string_view bytes) {
    term_.Feed(bytes);
    On([](BruxShellModel&) {});
  }
  // Waits until `pred` holds on the UI task (for results of commands the keys started); a
  // condition that never comes fails the test instead of hanging it.
  void Eventually(std::function<bool(BruxShellModel&)> pred) {
    for (int i = 0; i < 30000; ++i) {
      bool ok = false;
      On([&](BruxShellModel& m) { ok = pred(m); });
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "condition never held";
  }
  bool Ended() {
    runner_.join();
    return true;
  }

  ShellFixture fixture_;
  FakeTerminal term_{160, 50};
  ManualLoopClock clock_;
  std::shared_ptr<Probe::Shared> shared_;
  std::unique_ptr<tuiapp::Program> program_;
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::jthread runner_;
  base::Result<std::unique_ptr<tuiapp::Model>> result_ = base::Fail("not run");
  int pokes_ = 0;
};

// A harness pane with a real pane terminal; counts its stops.
class Pane : public pellixPanelSession {
 public:
  base::Result<Decision> RequestDecision(const base::Context&, const DecisionRequest&) override { return Decision{}; }
  void Stop() override { ++stops; }
  pellixembed::Terminal* Terminal() override { return &term; }
  // Runs until the program ends, as a real harness does: a harness that ended at once would race
  // the checks of its start with its exit message.
  base::Result<void> Wait(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  // The bytes fed to the harness so far.
  std::string Fed() {
    std::string out;
    while (auto b = term.PeekByteTimeout(std::chrono::milliseconds(0))) {
      if (!*b) break;
      out += static_cast<char>(**b);
    }
    return out;
  }
  pellixembed::Terminal term{80, 24, nullptr};
  int stops = 0;
};

TEST_F(ShellKeys, ModalStatesTakeKeysBeforeTheBindings) {
  // The policy editor takes every key, Ctrl+C and Tab included; Esc closes it.
  OnCmd([](BruxShellModel& m) {
    m.openPolicyEditor();
    return tuiapp::Cmd();
  });
  Keys("\x03\t");
  On([](BruxShellModel& m) {
    EXPECT_TRUE(m.policyEditorOpen);
    EXPECT_EQ(m.topTab, tabCurrent);
    EXPECT_TRUE(m.welcomeDismissed);
  });
  Keys("\x1b");
  Eventually([](BruxShellModel& m) { return !m.policyEditorOpen; });

  // The working-directory prompt: typing edits the input, Tab is not a tab switch, Esc cancels.
  On([](BruxShellModel& m) { m.vuzCWDPromptOpen = true; });
  Keys("ab\t");
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.topTab, tabCurrent);
    EXPECT_EQ(m.input.Value().substr(0, 2), "ab");
  });
  Keys("\x1b");  // a lone Esc is told from a sequence by a short wait of the key reader
  Eventually([](BruxShellModel& m) { return !m.vuzCWDPromptOpen; });
  On([](BruxShellModel& m) {
    m.vuzCWDPromptOpen = true;
    m.vuzSessionStatus.clear();
  });
  Keys("\r");
  On([](BruxShellModel& m) {
    EXPECT_TRUE(m.vuzCWDPromptOpen) << "without the session hook the prompt stays open";
    EXPECT_EQ(m.vuzSessionStatus, "VUZ initialization is unavailable.");
  });
}

TEST_F(ShellKeys, CtrlYTogglesMouseReporting) {
  term_.ClearOutput();
  // The mode switch is the key's command: its bytes come once the runtime has run it.
  auto written = [&](std::string_view bytes) {
    Eventually([&](BruxShellModel&) { return term_.Output().find(bytes) != std::string::npos; });
  };
  Keys("\x19");
  On([](BruxShellModel& m) { EXPECT_FALSE(m.mouseEnabled); });
  written(tuiapp::kMouseOff);
  term_.ClearOutput();
  Keys("\x19");
  On([](BruxShellModel& m) { EXPECT_TRUE(m.mouseEnabled); });
  written(tuiapp::kMouseCellMotionOn);
}

TEST_F(ShellKeys, TabsMoveAroundAndArrivingOnSessionsReloadsEvents) {
  uievents::Event ev;
  ev.kind = "note";
  ev.title = "stored before";
  On([&](BruxShellModel& m) {
    ASSERT_TRUE(m.eventStore->Record(ev, {}));
    m.currentSelection = static_cast<int64_t>(m.ptySessions.size()) + 1;  // the harness panel
  });
  Keys("\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabPolicies); });
  Keys("\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabNetwork); });
  Keys("\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabSessions); });
  Eventually([](BruxShellModel& m) { return !m.supervisorEvents.empty(); });
  On([](BruxShellModel& m) { EXPECT_EQ(m.supervisorEvents.front().title, "stored before"); });

  Keys("\x1b[1;5D");  // ctrl+left
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabNetwork); });
  Keys("\x1b[1;5C\x1b[1;5C");  // ctrl+right twice: SESSIONS, then CURRENT
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.topTab, tabCurrent);
    EXPECT_EQ(m.focus, focusSupervisor);  // focus follows the saved selection
  });
  // Tab with Alt is no binding.
  Keys("\x1b\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabCurrent); });
}

TEST_F(ShellKeys, EnterGoesByTabAndFocus) {
  struct Case {
    std::string name;
    std::function<void(BruxShellModel&)> setup;
    std::string typed;
    std::function<void(BruxShellModel&)> check;
  };
  // A harness line must not start a real harness.
  struct RestoreHook {
    PellixPanelStarter saved = startPellixPanelHook();
    ~RestoreHook() { startPellixPanelHook() = saved; }
  } restoreHook;
  std::vector<std::string> harnessPrompts;  // written and read on the UI task
  startPellixPanelHook() = [&harnessPrompts](std::vector<std::string>, int, int, std::function<void()>,
                                             std::string prompt) {
    harnessPrompts.push_back(std::move(prompt));
    return std::make_shared<Pane>();
  };
  const std::vector<NetworkChoice> choices = {{"Mainnet", "", "https://m", false},
                                              {"Testnet", "", "https://t", false},
                                              {"Devnet", "", "https://d", false},
                                              {"Custom", "", "", true}};
  const std::vector<Case> cases = {
      {"console line", [](BruxShellModel& m) { m.focus = focusConsole; }, "ls -la",
       [](BruxShellModel& m) {
         EXPECT_FALSE(m.terminalBuf.empty());
         EXPECT_TRUE(m.supervisorBuf.empty());
       }},
      {"harness line", [](BruxShellModel& m) { m.focus = focusSupervisor; }, "fix the build",
       [&harnessPrompts](BruxShellModel& m) {
         // The line starts the harness with it as the first prompt; the console gets nothing.
         EXPECT_EQ(harnessPrompts, std::vector<std::string>{"fix the build"});
         EXPECT_EQ(m.pellixStatus, "STARTING");
         EXPECT_TRUE(m.terminalBuf.empty());
       }},
      {"policies, new-policy row", [](BruxShellModel& m) { m.topTab = tabPolicies; }, "",
       [](BruxShellModel& m) { EXPECT_TRUE(m.policyEditorOpen); }},
      {"network digit", [&](BruxShellModel& m) { m.topTab = tabNetwork; m.netChoice = choices; m.netSelected = 0; },
       "2", [](BruxShellModel& m) { EXPECT_EQ(m.netSelected, 1); }},
      {"network digit past the rows, custom row",
       [&](BruxShellModel& m) { m.topTab = tabNetwork; m.netChoice = choices; m.netSelected = 3; }, "5",
       [](BruxShellModel& m) {
         // No row 5: the digit is the custom row's endpoint text, and its probe starts.
         EXPECT_EQ(m.netSelected, 3);
         EXPECT_TRUE(m.netChecking);
         EXPECT_EQ(m.netCheckErr, "");
       }},
      {"custom row, nothing typed",
       [&](BruxShellModel& m) { m.topTab = tabNetwork; m.netChoice = choices; m.netSelected = 3; }, "",
       [](BruxShellModel& m) {
         EXPECT_EQ(m.netCheckErr, "Type the custom endpoint in the input box below, then press Enter.");
       }},
      {"picker row of an agent",
       [](BruxShellModel& m) {
         m.focus = focusPTY;
         m.currentSelection = m.selectedSession + 1;
         m.agents.resize(1);
         m.agents[0].Name = "codex";
         m.agents[0].Type = "no-such-runner";  // the launch fails at once, on the UI task
       },
       "", [](BruxShellModel& m) {
         ASSERT_FALSE(m.ptySessions.empty());
         EXPECT_FALSE(m.ptySessions[0]->messages.empty());  // the launch was tried
       }},
  };
  for (const auto& c : cases) {
    On([&](BruxShellModel& m) {
      m.topTab = tabCurrent;
      m.focus = focusConsole;
      m.terminalBuf.clear();
      m.supervisorBuf.clear();
      m.policyStatus.clear();
      m.netCheckErr.clear();
      m.netChecking = false;  // a probing case leaves it set until its result arrives
      // A probe that answers only when the program ends, so no result lands in a later case.
      m.networkProbe = [](const base::Context& ctx, const std::string&) -> base::Result<void> {
        ctx.Wait();
        return std::unexpected(base::Error("unreachable in tests"));
      };
      m.agents.clear();
      m.agentPick = 0;
      m.policyEditorOpen = false;
      c.setup(m);
      m.updateInputPrompt();  // as every focus change does: a case after the harness one finds the input blurred
    });
    Keys(c.typed + "\r");
    On([&](BruxShellModel& m) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(m.input.Value().empty() || c.name == "custom row, nothing typed");
      c.check(m);
    });
  }
}

TEST_F(ShellKeys, PickerAndPolicyRowsWrap) {
  On([](BruxShellModel& m) {
    m.focus = focusPTY;
    m.agents.resize(2);
  });
  Keys("\x1b[A");  // up from row 0: the registration row
  On([](BruxShellModel& m) { EXPECT_EQ(m.agentPick, 2); });
  Keys("\x1b[B");
  On([](BruxShellModel& m) { EXPECT_EQ(m.agentPick, 0); });
  On([](BruxShellModel& m) {
    m.topTab = tabPolicies;
    m.policies.resize(3);
    m.policySelected = 3;
  });
  Keys("\x1b[B");
  On([](BruxShellModel& m) { EXPECT_EQ(m.policySelected, 0); });
  Keys("\x1b[A");
  On([](BruxShellModel& m) { EXPECT_EQ(m.policySelected, 3); });
}

TEST_F(ShellKeys, KeysToALiveSlotReportWriteFailures) {
  On([](BruxShellModel& m) {
    m.focus = focusPTY;
    auto broken = std::make_shared<testing::RecordingPTY>();
    broken->writeError = "pseudo console closed";
    m.ptySessions[0]->session = broken;
    m.syncActivePTYFields();
  });
  Keys("\x1b[A");
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.logBuf.back().rfind("[PTY] slot=0 arrow write error: ", 0), 0u) << m.logBuf.back();
    EXPECT_EQ(m.ptySessions[0]->messages.back().rfind("[ERROR] PTY arrow write failed: ", 0), 0u);
    EXPECT_EQ(m.agentPick, 0);  // a live slot shows no picker
  });
  Keys("\r");
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.logBuf.back().rfind("[PTY] slot=0 Enter write error: ", 0), 0u) << m.logBuf.back();
    EXPECT_EQ(m.ptySessions[0]->messages.back().rfind("[ERROR] PTY Enter write failed: ", 0), 0u);
  });
  // Esc write errors are ignored; an arrow with Alt is no binding.
  const size_t logged = 2;
  On([&](BruxShellModel& m) { m.logBuf.resize(m.logBuf.size() - logged); });
  size_t before = 0;
  On([&](BruxShellModel& m) { before = m.logBuf.size(); });
  Keys("\x1b");
  Keys("\x1b[1;3A");
  On([](BruxShellModel& m) { m.logBuf.push_back("marker"); });
  Keys("x");
  Eventually([](BruxShellModel& m) { return m.input.Value().find('x') != std::string::npos; });
  On([&](BruxShellModel& m) { EXPECT_EQ(m.logBuf.size(), before + 1); });
}

// Keys typed at a live slot with the keyboard, and the bytes its agent gets: each key once, in the
// slot terminal's encoding. A menu that moves with the arrows or picks with a digit or a letter
// must get exactly those keys, never a console line that Enter would send instead.
TEST_F(ShellKeys, KeysAtALiveSlotReachItsAgentAsTyped) {
  struct Case {
    std::string name;
    std::string mode;  // what the agent wrote to its terminal first
    bool prompt = false;
    std::string line;  // on the console line before
    std::string typed;
    std::string agentGets;
    std::optional<std::string> lineAfter;
    focusPanel focus = focusPTY;
  };
  const std::vector<Case> cases = {
      {"a menu's Right, Right, Left and Enter", "", false, "", "\x1b[C\x1b[C\x1b[D\r", "\x1b[C\x1b[C\x1b[D\r", ""},
      {"cursor keys in application mode", "\x1b[?1h", false, "", "\x1b[C\x1b[D\x1b[H\x1b[F\x1b[A",
       "\x1bOC\x1bOD\x1bOH\x1bOF\x1bOA", ""},
      {"a numbered menu's digit", "", true, "", "3\r", "3\r", ""},
      {"keys reported as escape codes", "\x1b[=8u", true, "", "2\x7f\r", "\x1b[50u\x1b[127u\x1b[13u", ""},
      {"letters at a waiting prompt", "", true, "", "nY\r", "nY\r", ""},
      // What was typed at a prompt is taken back there; none of it is left on the console line.
      {"a digit and a letter at a prompt, then Backspace", "", true, "", "5x\x7f", "5x\x7f", ""},
      {"a letter with no prompt starts a line", "", false, "", "n", "", "n"},
      // Without a prompt a digit is the line's like any character: nothing is split between the
      // agent and the console, and Backspace edits the line.
      {"a digit and a letter with no prompt, then Backspace", "", false, "", "5x\x7f", "", "5"},
      {"Backspace on a blank line with no prompt", "", false, "", "\x7f", "", ""},
      {"a line of blanks is empty, as for Enter", "", false, "  ", "\x1b[C\r", "\x1b[C\r", "  "},
      // A typed line keeps its editing keys, a prompt or not; Up and Down go to the agent still.
      {"a typed line", "", true, "ab", "\x1b[D1n\x1b[A", "\x1b[A", "a1nb"},
      {"held with Alt", "", true, "", "\x1b" "1\x1bn\x1b[1;3C", "", std::nullopt},
      {"the console has the keyboard", "", true, "", "1n\x1b[C", "", "1n", focusConsole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = std::make_shared<testing::RecordingPTY>();
    On([&](BruxShellModel& m) {
      m.topTab = tabCurrent;
      m.focus = c.focus;
      auto& slot = *m.ptySessions[static_cast<size_t>(m.selectedSession)];
      slot.session = pty;
      slot.term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(80, 24));
      slot.term->Write(c.mode);
      slot.promptShown = c.prompt;
      m.input.SetValue(c.line);
      m.syncActivePTYFields();
    });
    Keys(c.typed);
    // A marker through the same writer: once it is there, every key before it has been written.
    On([&](BruxShellModel& m) {
      ASSERT_TRUE(m.writeToPTY("|"));
      if (c.lineAfter) {
        EXPECT_EQ(m.input.Value(), *c.lineAfter);
      }
    });
    std::string got;
    Eventually([&](BruxShellModel&) {
      got.clear();
      for (const auto& w : pty->Writes()) got += w;
      return got.ends_with('|');
    });
    EXPECT_EQ(got, c.agentGets + "|");
  }
}

TEST_F(ShellKeys, HarnessWithTheKeyboardGetsKeysButPaging) {
  auto pane = std::make_shared<Pane>();
  On([&](BruxShellModel& m) {
    m.focus = focusSupervisor;
    m.pellixSession = pane;
    m.pellixStatus = "RUNNING";
  });
  Keys("\x03");  // Ctrl+C goes to the harness, the shell runs on
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabCurrent); });
  EXPECT_EQ(pane->Fed(), "\x03");
  Keys("\x1b[5~");  // pgup scrolls the panel instead
  Keys("\t");
  EXPECT_EQ(pane->Fed(), "\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabCurrent); });
}

// Enter on the picker's last row opens the registration screen; while it has the keys the shell
// still takes its queue, and when it is done the same shell has the keys again.
TEST_F(ShellKeys, RegistrationScreenFromThePickerReturnsToTheSameShell) {
  std::shared_ptr<EventQueue> queue;
  OnCmd([&](BruxShellModel& m) {
    m.focus = focusPTY;
    m.currentSelection = m.selectedSession + 1;  // the picker's slot is the one highlighted
    queue = m.events;
    return m.rearm();  // the receive Init would arm
  });
  Keys("\r");
  Eventually([](BruxShellModel& m) { return m.active != nullptr; });

  for (const std::string line : {"first while registering", "second while registering"}) {
    ASSERT_TRUE(queue->Send(bruxLogMsg{{"a1", line, false}}));
    Eventually([&](BruxShellModel& m) { return !m.terminalBuf.empty() && m.terminalBuf.back() == line; });
  }
  Keys("\t");
  On([](BruxShellModel& m) {
    EXPECT_NE(m.active, nullptr);
    EXPECT_EQ(m.topTab, tabCurrent);  // the screen had the key
  });

  Keys("\r");  // register (nothing selected) and continue
  Eventually([](BruxShellModel& m) { return m.active == nullptr; });
  Keys("\t");
  On([](BruxShellModel& m) { EXPECT_EQ(m.topTab, tabPolicies); });
  ASSERT_TRUE(queue->Send(bruxLogMsg{{"a1", "after", false}}));
  Eventually([](BruxShellModel& m) { return m.terminalBuf.back() == "after"; });
}

TEST_F(ShellKeys, ChordPagingAndStopKeys) {
  // The NUL chord (Ctrl+Space) goes to the harness panel on CURRENT from any tab; with a live pane
  // holding the keyboard it comes back to the console.
  On([](BruxShellModel& m) { m.topTab = tabPolicies; });
  Keys(std::string_view("\0", 1));
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.topTab, tabCurrent);
    EXPECT_EQ(m.focus, focusSupervisor);
    EXPECT_EQ(m.currentSelection, static_cast<int64_t>(m.ptySessions.size()) + 1);
  });
  auto pane = std::make_shared<Pane>();
  On([&](BruxShellModel& m) {
    m.pellixSession = pane;
    m.pellixStatus = "RUNNING";
  });
  Keys(std::string_view("\0", 1));
  On([](BruxShellModel& m) {
    EXPECT_EQ(m.focus, focusConsole);
    EXPECT_EQ(m.currentSelection, 0);
  });

  // PgUp and PgDown page the console log by its visible rows minus one, clamped at both ends.
  int64_t visible = 0, total = 0;
  On([&](BruxShellModel& m) {
    m.pellixSession.reset();
    m.pellixStatus.clear();
    for (int i = 0; i < 300; ++i) m.logBuf.push_back("log line " + std::to_string(i));
    auto [t, v, scroll] = m.panelScrollState(focusConsole, m.shellLayout(m.shouldCompactBanner()));
    total = t;
    visible = v;
    EXPECT_EQ(scroll, 0);
  });
  ASSERT_GT(total, visible + 2 * (visible - 1));
  Keys("\x1b[5~");  // PgUp
  On([&](BruxShellModel& m) { EXPECT_EQ(m.logScroll, std::max<int64_t>(visible - 1, 1)); });
  Keys("\x1b[6~\x1b[6~");  // PgDown twice: back at the end, not below it
  On([](BruxShellModel& m) { EXPECT_EQ(m.logScroll, 0); });

  // The stop keys stop the focused slot's agent: its cancel function runs once.
  int cancels = 0;
  for (const std::string key : {"\x18"}) {  // Ctrl+X
    On([&](BruxShellModel& m) {
      m.focus = focusPTY;
      m.currentSelection = m.selectedSession + 1;
      m.ptySessions[static_cast<size_t>(m.selectedSession)]->cancel = [&] { ++cancels; };
    });
    Keys(key);
    On([&](BruxShellModel& m) { EXPECT_EQ(m.ptySessions[static_cast<size_t>(m.selectedSession)]->cancel, nullptr); });
  }
  EXPECT_EQ(cancels, 1);
}

TEST_F(ShellKeys, CtrlCShutsDownOnceAndQuits) {
  auto pane = std::make_shared<Pane>();
  On([&](BruxShellModel& m) {
    m.pellixSession = pane;
    m.pellixStatus = "RUNNING";
  });
  term_.Push("\x03");
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(result_) << result_.error().Text();
  auto* probe = result_->get();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(pane->stops, 1);
}

// With an agent running a reflex Ctrl+C only asks. The question runs out after two seconds on the
// shell's clock or at any other key; a second press inside the window stops the agents and quits.
TEST_F(ShellKeys, CtrlCAsksFirstWhileAnAgentRuns) {
  auto proc = std::make_shared<runner::AgentProcess>();
  std::atomic<int> interrupts{0};
  proc->InterruptFn = [&](const base::Context&) -> base::Result<void> {
    ++interrupts;
    return {};
  };
  OnCmd([&](BruxShellModel& m) {
    m.clock = &clock_;
    m.sessions[0].ptySessions[1]->proc = proc;
    return m.rearm();
  });
  auto asking = [](BruxShellModel& m) {
    return m.quitArmedAt.has_value() && m.View().find("Press Ctrl+C again to stop 1 agent and exit") != std::string::npos;
  };
  Keys("\x03");
  On([&](BruxShellModel& m) { EXPECT_TRUE(asking(m)); });
  clock_.Advance(2s);
  Eventually([](BruxShellModel& m) { return !m.quitArmedAt; });
  On([&](BruxShellModel& m) { EXPECT_EQ(m.View().find("Press Ctrl+C again"), std::string::npos); });

  Keys("\x03");
  Keys("a");
  On([&](BruxShellModel& m) { EXPECT_FALSE(asking(m)); });
  EXPECT_EQ(interrupts.load(), 0);

  Keys("\x03");
  clock_.Advance(1900ms);
  term_.Push("\x03");
  ASSERT_TRUE(Ended());
  ASSERT_TRUE(result_) << result_.error().Text();
  EXPECT_EQ(interrupts.load(), 1);
}

}  // namespace
}  // namespace talmo::screens

namespace talmo::screens {
namespace {

TEST(SplitCommandLine, QuotesAndBackslashes) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"", {}},
      {" \t  ", {}},
      {"vuz  session\tlist", {"vuz", "session", "list"}},
      {R"(commit -m "two words")", {"commit", "-m", "two words"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"(path\)", {"path\\"}},
      {R"(x "" '' y)", {"x", "y"}},
      {R"(pre"mid dle"post)", {"premid dlepost"}},
      {R"('it''s' "say \"hi\"")", {"its", "say \"hi\""}},
      {R"("single ' inside" 'double " inside')", {"single ' inside", "double \" inside"}},
      {R"("unclosed quote)", {"unclosed quote"}},
      {"caf\xc3\xa9 \xe2\x9c\x93\\\xc3\xa9", {"caf\xc3\xa9", "\xe2\x9c\x93\xc3\xa9"}},
      {"\xff\\\xff", {"\xff\xff"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(SplitCommandLine(line), want) << line;
}

}  // namespace
}  // namespace talmo::screens
