/*
 * Tests the agent registration screen from detection of binaries, through its keys and drawing, to
 * the hand-over between screen and shell. Most tests pass messages to Update and run the returned
 * command by hand; the last one runs a whole program on a fake terminal in a second thread. A
 * screen fills its agent list when it is built, so PATH and HOME must be set before that. Enter
 * writes the ticked rows to the registry file and then, depending on how the screen was opened,
 * makes a new shell active or sends a done message to the existing one.
 */
#include "ui/screens/register_screen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "pellix/tui/loop_clock.h"
#include "pellix/tui/shell_output.h"
#include "support/fake_exec.h"
#include "support/fake_terminal.h"
#include "support/scoped_env.h"

namespace talmo::screens {
namespace {

namespace stdfs = std::filesystem;
namespace tui = pellix::tui;
using testsupport::FakeExecDir;
using testsupport::ScopedEnv;

void writeProgram(const stdfs::path& p, int mode = 0755) {
  stdfs::create_directories(p.parent_path());
  // The mode is set again by chmod afterwards because the umask can remove bits from the one given
  // at creation. A failed ASSERT leaves just this helper, not the calling test.
  ASSERT_TRUE(base::fs::WriteFile(p, "#!/bin/sh\n", mode));
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

tuiapp::KeyMsg regRune(char32_t r) { return {tui::Key{.Kind = tui::KeyRune, .Rune = r}}; }
tuiapp::KeyMsg regNamed(tui::KeyKind k) { return {tui::Key{.Kind = k}}; }
tuiapp::KeyMsg regPaste(const std::string& s) { return {tui::Key{.Kind = tui::KeyPaste, .Paste = s}}; }

// A machine with fake agents: claude and codex on PATH, HOME and the working directory in a
// temporary directory, the registry file inside it.
class RegisterScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.Add("claude");
    fakes.Add("codex");
    // PATH is replaced, so agents installed on the machine that runs the tests stay out of the
    // list.
    env.Set("PATH", fakes.PathValue(""));
    env.Set("HOME", (tmp.path() / "home").string());
    // Relative paths typed into the screen, such as bin/codex, resolve against this folder.
    env.Chdir(tmp.path());
  }
  // The parameter chooses what Enter leads to once the rows are saved: a new shell inside this
  // model, or a message for the shell that opened the screen.
  std::unique_ptr<AgentRegisterModel> screen(AgentRegisterModel::After after = AgentRegisterModel::After::NewShell) {
    return std::make_unique<AgentRegisterModel>("dark", registry(), "LOCAL", "http://127.0.0.1:1",
                                                bitmapgfx::Capability{}, ShellHookSet{}, after);
  }
  std::string registry() const { return (tmp.path() / "reg" / "agents.yaml").string(); }
  // Name and tick go into one string per row, so a single comparison covers order, names and
  // ticks.
  std::vector<std::string> names(const AgentRegisterModel& m) const {
    std::vector<std::string> out;
    for (const auto& a : m.agents) out.push_back(a.Name + (a.Selected ? "+" : "-"));
    return out;
  }

  // env comes last of the three and so is destroyed first, while the folders its variables point
  // at still exist.
  FakeExecDir fakes;
  base::fs::TempDir tmp{"regscreen"};
  ScopedEnv env;
};

// The message a command yields, and for a batch the messages of its commands, none of which waits.
std::vector<tuiapp::Msg> run(const tuiapp::Cmd& cmd) {
  if (!cmd) return {};
  tuiapp::Msg m = cmd(base::Context::Background());
  if (const auto* b = m.Get<tuiapp::BatchMsg>()) {
    std::vector<tuiapp::Msg> out;
    // Batches are opened one level deep: a batch inside a batch would come back as a single
    // message.
    for (const auto& c : b->Cmds) out.push_back(c(base::Context::Background()));
    return out;
  }
  return {m};
}

bool isScreenOp(const tuiapp::Msg& m, tuiapp::ScreenOp op) {
  const auto* s = m.Get<tuiapp::ScreenMsg>();
  return s != nullptr && s->Op == op;
}

TEST_F(RegisterScreen, DetectsRegularExecutablesOnPathThenInHomeBinFolders) {
  const stdfs::path home = tmp.path() / "home";
  stdfs::create_directories(tmp.path() / "sub");
  // A HOME spelled with ".." still gives clean absolute paths.
  env.Set("HOME", (tmp.path() / "sub" / ".." / "home").string());
  writeProgram(home / ".local" / "bin" / "claude");  // PATH wins over the home folders
  writeProgram(home / ".local" / "bin" / "hermes", 0644);  // not executable
  writeProgram(home / "bin" / "hermes");
  writeProgram(home / "bin" / "opencode");
  writeProgram(home / ".local" / "bin" / "opencode");  // ~/.local/bin before ~/bin
  stdfs::create_directories(fakes.dir() / "cursor");  // a directory is not an agent
  stdfs::create_directories(home / "bin" / "cursor");
  writeProgram(tmp.path() / "rel" / "kilo");  // found only through a relative PATH entry
  env.Set("PATH", fakes.PathValue("rel"));

  const auto got = DetectInstalledAgents();
  // A name is listed once even when several folders hold it, with the first usable file as its
  // path, and it starts ticked. The unusable hermes in ~/.local/bin does not hide the one in
  // ~/bin.
  const std::vector<DetectedAgent> want = {
      {"claude", (fakes.dir() / "claude").string(), true},
      {"codex", (fakes.dir() / "codex").string(), true},
      {"hermes", (home / "bin" / "hermes").string(), true},
      {"opencode", (home / ".local" / "bin" / "opencode").string(), true},
  };
  EXPECT_EQ(got, want);

  // Folders that do not exist are passed over without an error and leave the list empty.
  env.Set("PATH", (tmp.path() / "empty").string());
  env.Set("HOME", (tmp.path() / "nohome").string());
  EXPECT_TRUE(DetectInstalledAgents().empty());
}

TEST_F(RegisterScreen, BrowsingKeysMoveWrapAndToggle) {
  auto m = screen();
  ASSERT_EQ(names(*m), (std::vector<std::string>{"claude+", "codex+"}));
  struct Step {
    tuiapp::KeyMsg key;
    int64_t cursor;
    std::vector<std::string> rows;
  };
  // The steps run on one screen, so each expected state builds on the step before it.
  const std::vector<Step> steps = {
      {regRune('j'), 1, {"claude+", "codex+"}},
      {regNamed(tui::KeyDown), 0, {"claude+", "codex+"}},  // wraps to the first row
      {regRune('k'), 1, {"claude+", "codex+"}},            // wraps to the last row
      {regRune(' '), 1, {"claude+", "codex-"}},
      {regNamed(tui::KeyUp), 0, {"claude+", "codex-"}},
      {regRune(' '), 0, {"claude-", "codex-"}},
      {regRune(' '), 0, {"claude+", "codex-"}},
      {regRune('x'), 0, {"claude+", "codex-"}},  // ignored
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto next = m->Update(steps[i].key);
    EXPECT_FALSE(next.Cmd) << i;
    EXPECT_EQ(m->cursor, steps[i].cursor) << i;
    EXPECT_EQ(names(*m), steps[i].rows) << i;
  }
  for (auto key : {regRune('q'), regNamed(tui::KeyCtrlC)}) {
    auto msgs = run(m->Update(key).Cmd);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].Get<tuiapp::QuitMsg>(), nullptr);
  }

  env.Set("PATH", (tmp.path() / "empty").string());
  auto empty = screen();
  ASSERT_TRUE(empty->agents.empty());
  // Without rows a move must not wrap to -1, and space has no row to toggle.
  for (auto key : {regRune(' '), regRune('j'), regRune('k'), regNamed(tui::KeyDown), regNamed(tui::KeyUp)}) {
    (void)empty->Update(key);
    EXPECT_EQ(empty->cursor, 0);
    EXPECT_TRUE(empty->agents.empty());
  }
  EXPECT_NE(empty->View().find("No known agents detected."), std::string::npos);
}

TEST_F(RegisterScreen, AddingByPath) {
  auto m = screen();
  writeProgram(tmp.path() / "bin" / "codex");
  writeProgram(tmp.path() / "bin" / "Codex.exe");
  writeProgram(tmp.path() / "bin" / ".agent");
  stdfs::create_directories(tmp.path() / "adir");

  // Opening the input clears an old error and empties the input.
  m->errText = "old";
  auto focus = m->Update(regRune('a'));
  EXPECT_TRUE(m->adding);
  EXPECT_TRUE(m->pathInput.Focused());
  EXPECT_EQ(m->errText, "");

  struct Case {
    std::string typed;
    std::string err;
  };
  // Blanks around the path are trimmed before the lookup, so " adir " is reported as adir. It
  // exists, but a folder does not count as a binary.
  const std::vector<Case> rejected = {
      {"", "Enter a binary path before continuing."},
      {"   ", "Enter a binary path before continuing."},
      {"nope", "No binary found at nope"},
      {" adir ", "No binary found at adir"},
  };
  for (const auto& c : rejected) {
    // The value is set directly because typed keys would be added to the text left by the rejected
    // attempt.
    m->pathInput.SetValue(c.typed);
    (void)m->Update(regNamed(tui::KeyEnter));
    EXPECT_EQ(m->errText, c.err) << c.typed;
    EXPECT_TRUE(m->adding) << c.typed;
  }

  // Names compare exactly: "codex" updates the detected row (the error stays), "Codex.exe"
  // appends a row named Codex (the error is cleared). Relative paths are made absolute.
  (void)m->Update(regRune('j'));  // typed into the input, not a cursor move
  // The rejected text stays as it was typed, blanks included, so the j lands after the trailing
  // blank.
  EXPECT_EQ(m->pathInput.Value(), " adir j");
  m->pathInput.Reset();
  (void)m->Update(regPaste("bin/../bin/codex"));
  (void)m->Update(regNamed(tui::KeyEnter));
  EXPECT_FALSE(m->adding);
  EXPECT_FALSE(m->pathInput.Focused());
  EXPECT_EQ(m->errText, "No binary found at adir");
  // An update leaves the cursor where it was; an appended row, further down, takes the cursor to
  // itself.
  EXPECT_EQ(m->cursor, 0);
  ASSERT_EQ(m->agents.size(), 2u);
  // The path is cleaned, so bin/../bin/codex is stored as bin/codex. It replaces the detected path
  // in the same row.
  EXPECT_EQ(m->agents[1], (DetectedAgent{"codex", (tmp.path() / "bin" / "codex").string(), true}));

  (void)m->Update(regRune(' '));  // untick claude: an update ticks again
  (void)m->Update(regRune('a'));
  // Opening the input clears the error, so this one is set afterwards to show that appending a row
  // clears it too.
  m->errText = "kept";
  (void)m->Update(regPaste((tmp.path() / "bin" / "Codex.exe").string()));
  (void)m->Update(regNamed(tui::KeyEnter));
  EXPECT_EQ(m->errText, "");
  ASSERT_EQ(m->agents.size(), 3u);
  // The extension is dropped from the name but kept in the path.
  EXPECT_EQ(m->agents[2], (DetectedAgent{"Codex", (tmp.path() / "bin" / "Codex.exe").string(), true}));
  EXPECT_EQ(m->cursor, 2);

  // A file whose whole name starts with a dot keeps that name rather than an empty one.
  (void)m->Update(regRune('a'));
  (void)m->Update(regPaste("bin/.agent"));
  (void)m->Update(regNamed(tui::KeyEnter));
  ASSERT_EQ(m->agents.size(), 4u);
  EXPECT_EQ(m->agents[3].Name, ".agent");

  // Esc leaves adding and clears the error; Ctrl+C quits from the input too.
  (void)m->Update(regRune('a'));
  (void)m->Update(regNamed(tui::KeyEnter));
  // Reopening emptied the input, so Enter alone produces the error that Esc then clears.
  EXPECT_FALSE(m->errText.empty());
  (void)m->Update(regNamed(tui::KeyEscape));
  EXPECT_FALSE(m->adding);
  EXPECT_EQ(m->errText, "");
  (void)m->Update(regRune('a'));
  auto quit = run(m->Update(regNamed(tui::KeyCtrlC)).Cmd);
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_NE(quit[0].Get<tuiapp::QuitMsg>(), nullptr);
}

TEST_F(RegisterScreen, RegisteringWritesTickedRowsAndContinuesIntoANewShell) {
  auto m = screen();
  (void)m->Update(tuiapp::WindowSizeMsg{100, 30});
  (void)m->Update(regRune('j'));
  (void)m->Update(regRune(' '));  // codex not registered
  // The first command clears the screen; the new shell's own commands follow it and are not run.
  tuiapp::Msg first = m->Update(regNamed(tui::KeyEnter)).Cmd(base::Context::Background());
  if (const auto* b = first.Get<tuiapp::BatchMsg>()) first = b->Cmds.at(0)(base::Context::Background());
  EXPECT_TRUE(isScreenOp(first, tuiapp::ScreenOp::ClearScreen));

  struct stat st {};
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  // The file may be read and written by its owner alone. The mask drops the file type bits held in
  // the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rows = registry::NewStore(registry()).List();
  ASSERT_TRUE(rows);
  // One row, because codex was unticked above.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "claude");
  EXPECT_EQ((*rows)[0].Description, "Registered by first-run agent detection");
  EXPECT_EQ((*rows)[0].Type, "local");
  EXPECT_EQ((*rows)[0].Path, (fakes.dir() / "claude").string());
  EXPECT_TRUE((*rows)[0].Args.empty());

  // The screen keeps the new shell in active and remains the outer model. The cast gives null if
  // any other kind of model was put there.
  auto* shell = dynamic_cast<BruxShellModel*>(m->active.get());
  ASSERT_NE(shell, nullptr);
  // The new shell takes over the network, registry path and theme the screen was built with.
  EXPECT_EQ(shell->networkName, "LOCAL");
  EXPECT_EQ(shell->networkEndpoint, "http://127.0.0.1:1");
  EXPECT_EQ(shell->store.Path(), registry());
  EXPECT_EQ(shell->theme, "dark");

  // With nothing detected, Enter goes straight on without creating the registry file.
  stdfs::remove(registry());
  env.Set("PATH", (tmp.path() / "empty").string());
  auto empty = screen();
  (void)empty->Update(regNamed(tui::KeyEnter));
  EXPECT_NE(empty->active, nullptr);
  EXPECT_FALSE(stdfs::exists(registry()));
}

TEST_F(RegisterScreen, OpenedFromAShellHandsTheTerminalBack) {
  auto m = screen(AgentRegisterModel::After::ReturnToShell);
  auto msgs = run(m->Update(regNamed(tui::KeyEnter)).Cmd);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(isScreenOp(msgs[0], tuiapp::ScreenOp::ClearScreen));
  EXPECT_NE(msgs[1].App<agentRegistrationDoneMsg>(), nullptr);
  // No new shell is made in this mode; the shell that opened the screen is told to take over
  // through the done message.
  EXPECT_EQ(m->active, nullptr);
  ASSERT_TRUE(registry::NewStore(registry()).List());
  // Both detected agents start ticked and no key changed that, so both are written.
  EXPECT_EQ(registry::NewStore(registry()).List()->size(), 2u);
  // Keys that arrive before the shell takes over do not register again.
  EXPECT_FALSE(m->Update(regNamed(tui::KeyEnter)).Cmd);
}

TEST_F(RegisterScreen, AFailedWriteShowsTheErrorAndKeepsEarlierRows) {
  auto m = screen();
  // A ticked row without a name fails to save. It sits between claude and codex to show that rows
  // are written one by one in order, up to the first failure.
  m->agents.insert(m->agents.begin() + 1, DetectedAgent{"", "/nowhere", true});
  // No command comes back, so the screen stays up with the error.
  EXPECT_FALSE(m->Update(regNamed(tui::KeyEnter)).Cmd);
  // The gap before the colon is the empty name.
  EXPECT_EQ(m->errText, "Failed to save : agent name is required");
  EXPECT_EQ(m->active, nullptr);
  auto rows = registry::NewStore(registry()).List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // claude stays, codex after the failure was not written
  EXPECT_EQ((*rows)[0].Name, "claude");
  EXPECT_NE(m->View().find("Failed to save : agent name is required"), std::string::npos);

  // A registry that cannot be written: its folder is a file.
  writeProgram(tmp.path() / "file", 0644);
  auto blocked = std::make_unique<AgentRegisterModel>("dark", (tmp.path() / "file" / "agents.yaml").string(), "", "",
                                                      bitmapgfx::Capability{}, ShellHookSet{},
                                                      AgentRegisterModel::After::NewShell);
  (void)blocked->Update(regNamed(tui::KeyEnter));
  EXPECT_TRUE(blocked->errText.starts_with("Failed to save claude: ")) << blocked->errText;
  // The reason after the prefix depends on the system, so the test just asks that there is one.
  EXPECT_GT(blocked->errText.size(), std::string("Failed to save claude: ").size());
  EXPECT_EQ(blocked->active, nullptr);
}

// Rows of the view with escapes removed.
std::vector<std::string> plainRows(const std::string& view) {
  std::vector<std::string> out;
  size_t start = 0;
  // The text after the last newline is a row as well, so 29 newlines make 30 rows. The height
  // check below counts on this.
  for (;;) {
    size_t end = view.find('\n', start);
    // On the last row end is npos. The length is then far too large, and substr stops at the end
    // of the text.
    out.push_back(tui::normalizeBashOutputLine(view.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST_F(RegisterScreen, ViewFramesTheLinesCentredWithAWidthHeldBetween60And96) {
  auto m = screen();
  (void)m->Update(regRune('a'));
  // The title sequence must vanish from the view and leave "bad path".
  m->errText = "bad \x1b]0;title\x07path";
  struct Case {
    int width, height;
    size_t inner;  // cells between the frame's corners
    size_t left;   // blanks before the frame
  };
  // The inner width is the terminal width less 4, held between 60 and 96: 50 gives 46 and is
  // raised to 60, 80 gives 76, and 120 gives 116 and is cut to 96. The left margin is half of what
  // the inner width and two corners leave: (120 - 98) / 2 = 11, and 0 where the frame is wider
  // than the terminal.
  for (const Case& c : {Case{50, 30, 60, 0}, Case{80, 40, 76, 1}, Case{120, 40, 96, 11}}) {
    (void)m->Update(tuiapp::WindowSizeMsg{c.width, c.height});
    const auto rows = plainRows(m->View());
    auto top = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find("┌") != r.npos; });
    ASSERT_NE(top, rows.end()) << c.width;
    size_t dashes = 0;
    // The dash takes three bytes in UTF-8, so matches are counted instead of bytes.
    for (size_t p = top->find("─"); p != std::string::npos; p = top->find("─", p + 1)) ++dashes;
    EXPECT_EQ(dashes, c.inner) << c.width;
    // find returns a byte offset, which equals the cell here because only blanks stand before the
    // corner.
    EXPECT_EQ(top->find("┌"), c.left) << c.width;
    // Centred vertically in a block of the terminal's height.
    auto bottom = std::find_if(top, rows.end(), [](const std::string& r) { return r.find("└") != r.npos; });
    ASSERT_NE(bottom, rows.end());
    const auto frameRows = bottom - top + 1;
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.height)) << c.width;
    // The division rounds down, so an odd spare row goes below the frame.
    EXPECT_EQ(top - rows.begin(), (c.height - frameRows) / 2) << c.width;
  }
  // The lines in order, one row each, inside the frame.
  const std::string view = m->View();
  EXPECT_EQ(view.find("\x1b]"), std::string::npos);
  std::vector<std::string> body;
  for (const auto& r : plainRows(view)) {
    auto l = r.find("│"), rr = r.rfind("│");
    // Rows outside the frame have no side bars, and its top and bottom rows use other characters,
    // so they are skipped.
    if (l == std::string::npos || l == rr) continue;
    // The side bar is three bytes long in UTF-8, hence the 3 in both places.
    std::string in = r.substr(l + 3, rr - l - 3);
    in = in.substr(0, in.find_last_not_of(' ') + 1);
    // Two blanks of padding are dropped. A blank row is already trimmed to nothing, and substr
    // throws when it starts past the end, so the start is limited to the size.
    body.push_back(in.substr(std::min(in.size(), size_t{2})));
  }
  const std::vector<std::string> want = {
      "",
      "AGENT REGISTRATION",
      "Detected coding agents on this machine. Space toggles, 'a' adds one by path, Enter registers",
      "and continues.",
      "",
      " > [x] claude - " + (fakes.dir() / "claude").string(),
      "  [x] codex - " + (fakes.dir() / "codex").string(),
      "",
      "Binary path (Esc cancels)",
      "> /path/to/agent-binary",
      "",
      "bad path",
      "",
      "Network: LOCAL (http://127.0.0.1:1)",
      "",
  };
  EXPECT_EQ(body, want);
}

TEST_F(RegisterScreen, PathInputWidthFollowsTheWindow) {
  auto m = screen();
  EXPECT_EQ(m->pathInput.Width, 52);
  struct Case {
    int width, input;
  };
  // Above 20 columns the input gets the width less 16, at most 64: 21 gives 5, 70 gives 54 and 200
  // stops at 64. At 20 or below it keeps its last width, so the first case still has the initial
  // 52 and the last one the 64 set before it.
  for (const Case& c : {Case{20, 52}, Case{21, 5}, Case{70, 54}, Case{80, 64}, Case{200, 64}, Case{10, 64}}) {
    (void)m->Update(tuiapp::WindowSizeMsg{c.width, 30});
    EXPECT_EQ(m->pathInput.Width, c.input) << c.width;
    EXPECT_EQ(m->width, c.width);
  }
}

TEST_F(RegisterScreen, TheShellOpensTheScreenWithItsOwnSettings) {
  BruxShellModel shell("light", registry(), bitmapgfx::Capability{true, 8, 16}, {});
  shell.SetNetwork("LOCAL", "http://127.0.0.1:2");
  // The size is set before opening because the screen takes it over from the shell, without a size
  // message of its own.
  shell.width = 90;
  shell.height = 33;
  auto msgs = run(shell.openAgentRegisterScreen());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(isScreenOp(msgs[0], tuiapp::ScreenOp::ClearScreen));
  EXPECT_TRUE(isScreenOp(msgs[1], tuiapp::ScreenOp::EnterAltScreen));
  auto* screen = dynamic_cast<AgentRegisterModel*>(shell.active.get());
  ASSERT_NE(screen, nullptr);
  // With this mode Enter sends the done message, so the shell opened here is the one that
  // continues.
  EXPECT_EQ(screen->after, AgentRegisterModel::After::ReturnToShell);
  EXPECT_EQ(screen->themeName, "light");
  EXPECT_EQ(screen->store.Path(), registry());
  EXPECT_EQ(screen->gfx, (bitmapgfx::Capability{true, 8, 16}));
  EXPECT_EQ(screen->networkName, "LOCAL");
  EXPECT_EQ(screen->networkEndpoint, "http://127.0.0.1:2");
  EXPECT_EQ(screen->width, 90);
  EXPECT_EQ(screen->height, 33);
  // 90 - 16 = 74, cut to the limit of 64.
  EXPECT_EQ(screen->pathInput.Width, 64);
}

// Stands in for the shell's dispatcher where the screen meets it: keys and sizes go to the active
// screen, and the done message drops the screen and reloads the shell's agent list.
class ShellHost : public tuiapp::Model {
 public:
  explicit ShellHost(BruxShellModel* s) : shell(s) {}
  tuiapp::Cmd Init() override { return shell->openAgentRegisterScreen(); }
  tuiapp::Next Update(const tuiapp::Msg& msg) override {
    // Update runs on the program's thread while the test thread waits for done, so the flag
    // changes under the lock.
    std::lock_guard lk(mu);
    if (msg.App<agentRegistrationDoneMsg>() != nullptr) {
      shell->active.reset();
      // The screen is dropped and the list reloaded before the flag is set, so both are finished
      // when the waiting test wakes up.
      if (auto rows = shell->store.List()) shell->agents = *rows;
      done = true;
      cv.notify_all();
      return {};
    }
    if (msg.Get<tuiapp::KeyMsg>() != nullptr || msg.Get<tuiapp::WindowSizeMsg>() != nullptr) {
      // The null model leaves this host as the program's model; just the screen's command is
      // passed on.
      if (shell->active) return {nullptr, shell->active->Update(msg).Cmd};
    }
    return {};
  }
  std::string View() override { return shell->active ? shell->active->View() : "shell"; }

  // Not owned: the test keeps the shell alive for as long as the host uses it.
  BruxShellModel* shell;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

TEST_F(RegisterScreen, UnderTheRuntimeTheSameShellGetsTheTerminalAndTheNewAgentsBack) {
  writeProgram(tmp.path() / "tools" / "mytool");
  auto shell = std::make_unique<BruxShellModel>("dark", registry(), bitmapgfx::Capability{}, ShellHookSet{});
  auto owned = std::make_unique<ShellHost>(shell.get());
  // Taken before the host moves into the program, to wait on its flag and to compare it with the
  // model the run returns.
  ShellHost* host = owned.get();

  pellix::tui::testing::FakeTerminal term(100, 30);
  pellix::tui::ManualLoopClock clock;
  tuiapp::Program program(std::move(owned), tuiapp::ProgramOptions{.Terminal = &term, .Clock = &clock});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Starts as an error, so a run that delivers no model cannot pass for a success.
  base::Result<std::unique_ptr<tuiapp::Model>> result = base::Fail("not run");
  std::jthread runner([&] { result = program.Run(ctx); });

  // The screen takes the terminal through a command of its own: keys go to it once it is drawn.
  for (int i = 0; i < 2000; ++i) {
    const std::string shown = term.Output();
    if (shown.find(tuiapp::kEnterAltScreen) != std::string::npos &&
        shown.find("AGENT REGISTRATION") != std::string::npos)
      break;
    // The output comes from the other thread, so it is polled: 2000 rounds of 5 ms are about 10
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Untick codex, add a program by path, register.
  term.Feed("j a");
  term.Feed("tools/mytool");
  // The first Enter adds the typed program as a ticked row, the second registers the ticked rows.
  term.Feed("\r");
  term.Feed("\r");
  {
    // The block ends the lock before Quit and join, because Update takes the same mutex on the
    // program's thread.
    std::unique_lock lk(host->mu);
    // The condition is tested before waiting, so a done that was set earlier is not missed.
    host->cv.wait(lk, [&] { return host->done; });
  }
  program.Quit();
  // The runner writes result, so it has to finish before result and the shell are read.
  runner.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->get(), host);  // the program still runs the same shell

  EXPECT_EQ(shell->active, nullptr);
  std::vector<std::string> got;
  for (const auto& a : shell->agents) got.push_back(a.Name + "=" + a.Path);
  // codex is missing because it was unticked, and the relative tools/mytool was stored as an
  // absolute path.
  EXPECT_EQ(got, (std::vector<std::string>{"claude=" + (fakes.dir() / "claude").string(),
                                           "mytool=" + (tmp.path() / "tools" / "mytool").string()}));
  const std::string out = term.Output();
  const auto alt = out.find(tuiapp::kEnterAltScreen);
  ASSERT_NE(alt, std::string::npos);
  EXPECT_NE(out.find("AGENT REGISTRATION"), std::string::npos);
}

}  // namespace
}  // namespace talmo::screens
