/*
 * Checks what the shell's input line does: running console commands, choosing prompt and
 * placeholder, switching focus by a chord, and listing agents to launch. Model handlers change
 * state at once and return a command for the slower work; the tests inspect the state first and
 * then call the command through run() to get its message. Console commands go to a fake runner
 * that records its calls in a shared vector, so a test can also prove that nothing ran. Table
 * tests build a new fixture for each row, so no state carries over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pellix/tui/shell_output.h"
#include "console_fixture.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

using consoletest::ConsoleFixture;
using consoletest::CountingPane;

struct HookCall {
  std::vector<std::string> args;
  std::string dir;
};

// The call list is shared because the hook is stored in the model while the test keeps reading it.
// Output is written before the failure is returned, so a failing run delivers both.
ShellHookSet fakeRunner(std::shared_ptr<std::vector<HookCall>> calls, std::string output,
                        std::optional<std::string> fail = std::nullopt) {
  ShellHookSet hooks;
  hooks.ExecuteCLIHook = [calls, output, fail](const base::Context&, const std::vector<std::string>& args,
                                               const std::string& dir, std::string* out) -> base::Result<void> {
    calls->push_back({args, dir});
    *out = output;
    if (fail) return base::Fail(*fail);
    return {};
  };
  return hooks;
}

// Calls the command directly on the test's thread, so its message is available when this returns.
tuiapp::Msg run(const tuiapp::Cmd& cmd) { return cmd(base::Context::Background()); }

TEST(ConsoleEnter, RunsTheProgramsOwnCommandInTheSessionDirectory) {
  auto calls = std::make_shared<std::vector<HookCall>>();
  ConsoleFixture f(fakeRunner(calls, "line one\nline two"));
  auto& m = *f.model;
  m.logBuf = {"earlier"};
  auto cmd = m.handleConsoleEnter("status");
  EXPECT_TRUE(m.cmdRunning);
  EXPECT_EQ(m.terminalBuf.back(), "talmo> status");
  // The echoed line goes to the log as well as the console, after what the log already held.
  EXPECT_EQ(m.logBuf, (std::vector<std::string>{"earlier", "talmo> status"}));
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(calls->empty()) << "the command runs on its own task, not in the handler";
  auto msg = run(cmd);
  // One recorded call after run() and none before it shows that the work belongs to the returned
  // command.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].args, std::vector<std::string>{"status"});
  EXPECT_EQ((*calls)[0].dir, m.sessionCWD());
  const auto* res = msg.App<terminalResultMsg>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->output, "line one\nline two");
  EXPECT_FALSE(res->err);
}

// A failure travels inside the normal result message together with the output printed so far;
// neither replaces the other.
TEST(ConsoleEnter, FailingCommandCarriesItsError) {
  auto calls = std::make_shared<std::vector<HookCall>>();
  ConsoleFixture f(fakeRunner(calls, "partial", "exit status 1"));
  auto msg = run(f.model->handleConsoleEnter("wallet balance"));
  const auto* res = msg.App<terminalResultMsg>();
  ASSERT_NE(res, nullptr);
  ASSERT_TRUE(res->err);
  EXPECT_EQ(res->err->Text(), "exit status 1");
  EXPECT_EQ(res->output, "partial");
}

// The line is echoed even though no command results. The running flag has to stay off, since it is
// the result message that would end the run.
TEST(ConsoleEnter, WithoutRunnerNothingRuns) {
  ConsoleFixture f;
  EXPECT_FALSE(f.model->handleConsoleEnter("status"));
  EXPECT_EQ(f.model->terminalBuf.back(), "talmo> status");
  EXPECT_FALSE(f.model->cmdRunning) << "no result would ever clear it";
}

// Both words are handled inside the model: they return no command, never reach the runner and are
// not echoed to the log either.
TEST(ConsoleEnter, ClearEmptiesTheConsoleButKeepsTheLog) {
  for (const char* word : {"clear", "cls"}) {
    auto calls = std::make_shared<std::vector<HookCall>>();
    ConsoleFixture f(fakeRunner(calls, ""));
    auto& m = *f.model;
    m.terminalBuf = {"a", "b"};
    m.terminalScroll = 3;
    m.logBuf = {"kept"};
    EXPECT_FALSE(m.handleConsoleEnter(word)) << word;
    EXPECT_TRUE(m.terminalBuf.empty()) << word;
    // The offset refers to lines that are now gone, so it is reset with them.
    EXPECT_EQ(m.terminalScroll, 0) << word;
    EXPECT_EQ(m.logBuf, std::vector<std::string>{"kept"}) << word;
    EXPECT_TRUE(calls->empty()) << word;
  }
}

TEST(ConsoleEnter, ExitShutsDownBeforeQuitting) {
  for (const char* word : {"exit", "quit"}) {
    auto calls = std::make_shared<std::vector<HookCall>>();
    ConsoleFixture f(fakeRunner(calls, ""));
    auto pane = std::make_shared<CountingPane>();
    f.model->pellixSession = pane;
    bool interrupted = false;
    auto proc = std::make_shared<runner::AgentProcess>();
    // Records the interrupt instead of signalling a process; it is attached to slot 1 of the first
    // workspace.
    proc->InterruptFn = [&](const base::Context&) -> base::Result<void> {
      interrupted = true;
      return {};
    };
    f.model->sessions[0].ptySessions[1]->proc = proc;
    auto cmd = f.model->handleConsoleEnter(word);
    // The pane and the agent must already be stopped here, before the quit command has run,
    // because quitting ends the loop that could still do it.
    EXPECT_EQ(pane->stops, 1) << word;
    EXPECT_TRUE(interrupted) << word;
    ASSERT_TRUE(cmd);
    EXPECT_NE(run(cmd).Get<tuiapp::QuitMsg>(), nullptr) << word;
    EXPECT_TRUE(calls->empty()) << word;
  }
}

// Escape sequences are removed, the text is split at newlines and the trailing carriage return is
// dropped. The first call thus gives "ok red" and "second", the next one a third line. Log and
// console receive the same cleaned text.
TEST(ConsoleOutput, OutsideTextIsCleanedBeforeTheConsoleShowsIt) {
  ConsoleFixture f;
  auto& m = *f.model;
  // A title change, a screen clear and a cursor move must not reach the user's terminal.
  m.appendConsoleOutput("\x1b]0;owned\x07ok \x1b[31mred\x1b[0m\n\x1b[2J\x1b[Hsecond\r");
  m.appendConsoleOutput("[ERROR] server said \x1b[8mhidden");
  const std::vector<std::string> want = {"ok red", "second", "[ERROR] server said hidden"};
  EXPECT_EQ(m.terminalBuf, want);
  EXPECT_EQ(m.logBuf, want);
}

// A live pane takes the keys itself, so the input line loses its focus there, but only while the
// supervisor has the focus: the last row has a live pane and keeps the console's prompt.
TEST(InputPrompt, PromptAndPlaceholderFollowTheFocus) {
  struct Case {
    const char* name;
    int64_t focus;
    bool paneLive;
    bool slotNamed;
    bool cwdPrompt;
    const char* prompt;
    const char* placeholder;
    bool focused;
  };
  const Case cases[] = {
      {"console", focusConsole, false, false, false, "talmo> ", "Type a command...", true},
      {"pane live", focusSupervisor, true, false, false, "pellix> ",
       "Input is active inside the Pellix supervisor panel", false},
      {"pane idle", focusSupervisor, false, false, false, "pellix> ",
       "Type an initial prompt or press Enter to start Pellix", true},
      {"slot with agent", focusPTY, false, true, false, "pty> ", "Send instruction to sub-agent...", true},
      {"empty slot", focusPTY, false, false, false, "pty> ", "Select or launch an agent...", true},
      {"console, pane live", focusConsole, true, false, false, "talmo> ", "Type a command...", true},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto& m = *f.model;
    m.focus = c.focus;
    m.selectedSession = 2;
    if (c.paneLive) {
      // The pane counts as live through its session and its status together, so the row sets both.
      m.pellixSession = std::make_shared<CountingPane>();
      m.pellixStatus = "RUNNING";
    }
    if (c.slotNamed) m.ptySessions[2]->agentName = "coder";
    // Starting blurred means that a focused input at the end can only come from updateInputPrompt.
    m.input.Blur();
    m.updateInputPrompt();
    EXPECT_EQ(m.input.Prompt, c.prompt) << c.name;
    EXPECT_EQ(m.input.Placeholder, std::string(c.placeholder) + "  (Ctrl+Y: copy mode)") << c.name;
    EXPECT_EQ(m.input.Focused(), c.focused) << c.name;
  }
}

// With a live pane under supervisor focus the input would normally be blurred. An open directory
// prompt overrides that, and its placeholder shows the current directory without the copy mode
// hint.
TEST(InputPrompt, DirectoryPromptTakesPrecedence) {
  ConsoleFixture f;
  auto& m = *f.model;
  m.focus = focusSupervisor;
  m.pellixSession = std::make_shared<CountingPane>();
  m.pellixStatus = "STARTING";
  m.vuzCWDPromptOpen = true;
  m.input.Blur();
  m.updateInputPrompt();
  EXPECT_EQ(m.input.Prompt, "cwd> ");
  EXPECT_EQ(m.input.Placeholder, m.sessionCWD());
  EXPECT_TRUE(m.input.Focused());
}

tuiapp::KeyMsg key(pellix::tui::KeyKind kind, char32_t rune, bool alt = false) {
  pellix::tui::Key k;
  k.Kind = kind;
  k.Rune = rune;
  k.Alt = alt;
  return {k};
}

// Ctrl+@ is how a terminal's NUL byte is named, and it may arrive as a control key or as a plain
// rune of value 0; both forms count. The same key with Alt does not.
TEST(GlobalChord, OnlyNulCounts) {
  ConsoleFixture f;
  auto& m = *f.model;
  for (const auto& k : {key(pellix::tui::KeyRune, U'a'), key(pellix::tui::KeyCtrlRune, U'x'),
                        key(pellix::tui::KeyEnter, 0), key(pellix::tui::KeyCtrlRune, U'@', true)}) {
    EXPECT_FALSE(m.handleGlobalChord(k)) << k.String();
  }
  // Checked before the accepted keys below, since those move the focus.
  EXPECT_EQ(m.focus, focusConsole);
  EXPECT_TRUE(m.handleGlobalChord(key(pellix::tui::KeyCtrlRune, U'@')));
  EXPECT_TRUE(m.handleGlobalChord(key(pellix::tui::KeyRune, 0)));
}

// From the console or a slot the chord goes to the pane; from a live pane it goes back to the
// console. In each row it also brings the current tab forward.
TEST(GlobalChord, TogglesBetweenConsoleAndPane) {
  struct Case {
    const char* name;
    int64_t focus;
    bool paneLive;
    int64_t wantFocus;
    int64_t wantSelection;
  };
  const Case cases[] = {
      {"console to pane", focusConsole, false, focusSupervisor, kSlotsPerWorkspace + 1},
      {"slot to pane", focusPTY, true, focusSupervisor, kSlotsPerWorkspace + 1},
      {"live pane to console", focusSupervisor, true, focusConsole, 0},
      // A pane that is not running keeps the focus: the chord never starts it.
      {"idle pane stays", focusSupervisor, false, focusSupervisor, kSlotsPerWorkspace + 1},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto& m = *f.model;
    m.topTab = tabSessions;
    m.focus = c.focus;
    m.currentSelection = 3;
    m.activeSession = 9;  // out of range: reset to the first workspace
    if (c.paneLive) {
      m.pellixSession = std::make_shared<CountingPane>();
      m.pellixStatus = "RUNNING";
    }
    ASSERT_TRUE(m.handleGlobalChord(key(pellix::tui::KeyCtrlRune, U'@'))) << c.name;
    EXPECT_EQ(m.focus, c.wantFocus) << c.name;
    EXPECT_EQ(m.currentSelection, c.wantSelection) << c.name;
    EXPECT_EQ(m.topTab, tabCurrent) << c.name;
    EXPECT_EQ(m.activeSession, 0) << c.name;
    // The selection is stored in the workspace as well as in the model, and the two must agree.
    EXPECT_EQ(m.sessions[0].currentSelection, c.wantSelection) << c.name;
    EXPECT_EQ(m.pellixStatus, c.paneLive ? "RUNNING" : "") << c.name;
  }
}

// Removes the styling but keeps the spaces, so padding and indentation are part of the comparison.
std::vector<std::string> plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(pellix::tui::normalizeBashOutputLine(l));
  return out;
}

// Title, hint and a blank row come first, and the entries share the remaining rows. With 5 rows
// and pick 2 there is room for two entries, so the list scrolls to beta and gamma, leaving the
// pick at the bottom. "Add agent..." is the entry after the last agent, index 3 here.
TEST(AgentPicker, LinesScrollAndShowAddWhenRoomIsLeft) {
  ConsoleFixture f;
  auto& m = *f.model;
  m.agents = {{.Name = "alpha"}, {.Name = "beta", .Type = "docker"}, {.Name = "gamma", .Type = "local"}};
  const std::string title = "LAUNCH AGENT";
  const std::string hint = "Up/Down to select, Enter to launch.";
  // The focus style pads the picked entry by one cell on each side.
  struct Case {
    // A pick outside the list is clamped and written back: 9 becomes 3 and -4 becomes 0. Even zero
    // rows yield the title.
    int64_t pick, rows;
    std::vector<std::string> want;
    int64_t pickAfter;
  };
  const Case cases[] = {
      {0, 5, {title, hint, "", " > alpha ", "  beta (docker)"}, 0},
      {2, 5, {title, hint, "", "  beta (docker)", " > gamma (local) "}, 2},
      {3, 5, {title, hint, "", "  gamma (local)", " > Add agent... "}, 3},
      {1, 8, {title, hint, "", "  alpha", " > beta (docker) ", "  gamma (local)", "  Add agent..."}, 1},
      {9, 8, {title, hint, "", "  alpha", "  beta (docker)", "  gamma (local)", " > Add agent... "}, 3},
      {-4, 6, {title, hint, "", " > alpha ", "  beta (docker)", "  gamma (local)"}, 0},
      {0, 2, {title, hint}, 0},
      {0, 0, {title}, 0},
  };
  for (const auto& c : cases) {
    m.agentPick = c.pick;
    EXPECT_EQ(plain(m.agentPickerLines(c.rows)), c.want) << "pick " << c.pick << " rows " << c.rows;
    EXPECT_EQ(m.agentPick, c.pickAfter);
  }
}

TEST(AgentPicker, AgentNamesFromTheRegistryAreDrawnClean) {
  ConsoleFixture f;
  f.model->agents = {{.Name = "evil\x1b]52;c;aGk=\x07name"}};
  const auto lines = f.model->agentPickerLines(6);
  ASSERT_GE(lines.size(), 4u);
  // Looks at the drawn line before normalizing, which would remove the sequence too. Only the
  // "\x1b]" opening is searched for, since styling legitimately uses "\x1b[".
  EXPECT_EQ(lines[3].find("\x1b]"), std::string::npos);
  EXPECT_EQ(pellix::tui::normalizeBashOutputLine(lines[3]), " > evilname ");
}

// A reload needs slot focus, the current tab, an existing slot and no agent in it. A slot number
// out of range gives no command.
TEST(AgentPicker, ReloadOnlyWhileTheSelectedSlotIsEmpty) {
  struct Case {
    const char* name;
    int64_t focus, tab, selected;
    bool agent, cancel;
    bool want;
  };
  const Case cases[] = {
      {"empty slot", focusPTY, tabCurrent, 1, false, false, true},
      {"slot with agent", focusPTY, tabCurrent, 1, true, false, false},
      {"starting slot", focusPTY, tabCurrent, 1, false, true, false},
      {"console focus", focusConsole, tabCurrent, 1, false, false, false},
      {"other tab", focusPTY, tabSessions, 1, false, false, false},
      {"no such slot", focusPTY, tabCurrent, 42, false, false, false},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto& m = *f.model;
    m.focus = c.focus;
    m.topTab = c.tab;
    m.selectedSession = c.selected;
    if (c.agent) m.ptySessions[1]->agentName = "coder";
    // A cancel function without an agent name is what marks a slot as still starting.
    if (c.cancel) m.ptySessions[1]->cancel = [] {};
    auto cmd = m.reloadAgentsIfPickerActive();
    EXPECT_EQ(static_cast<bool>(cmd), c.want) << c.name;
    if (cmd) {
      EXPECT_NE(run(cmd).App<bruxAgentsLoadedMsg>(), nullptr) << c.name;
    }
  }
}

// Absent commands are dropped. Nothing left gives an empty command, a single one is returned
// without a batch around it, and several become one message that carries them in order.
TEST(BatchCommands, DropsAbsentAndUnwrapsOne) {
  EXPECT_FALSE(BruxShellModel::batchCommands({}));
  EXPECT_FALSE(BruxShellModel::batchCommands({nullptr, nullptr}));
  auto one = BruxShellModel::batchCommands({nullptr, tuiapp::Quit(), nullptr});
  ASSERT_TRUE(one);
  EXPECT_NE(run(one).Get<tuiapp::QuitMsg>(), nullptr);
  auto two = BruxShellModel::batchCommands({tuiapp::Quit(), nullptr, tuiapp::ClearScreen()});
  ASSERT_TRUE(two);
  const auto msg = run(two);
  const auto* b = msg.Get<tuiapp::BatchMsg>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Cmds.size(), 2u);
  EXPECT_NE(run(b->Cmds[0]).Get<tuiapp::QuitMsg>(), nullptr);
}

}  // namespace
}  // namespace talmo::screens
