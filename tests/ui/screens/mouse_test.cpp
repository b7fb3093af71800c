// Mouse routing of the shell: wheel, scroll-bar drag, banner marker, pointing, selection and copy.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/fake_terminal.h"
#include "tuiapp/style.h"
#include "ui/screens/clipboard.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"
#include "shell_fixture.h"

namespace talmo::screens {
namespace {

using pellix::tui::MouseAction;
using pellix::tui::MouseButton;
using testing::ShellFixture;

// Coordinates arrive as int64_t so layout sums can be passed without casts, and are narrowed to
// int for the message. A wheel turn is also sent as a press, with WheelUp or WheelDown as the
// button.
tuiapp::MouseMsg press(int64_t x, int64_t y, MouseButton b = MouseButton::Left) {
  return {static_cast<int>(x), static_cast<int>(y), false, false, false, MouseAction::Press, b};
}
tuiapp::MouseMsg release(int64_t x, int64_t y) {
  return {static_cast<int>(x), static_cast<int>(y), false, false, false, MouseAction::Release, MouseButton::Left};
}
tuiapp::MouseMsg motion(int64_t x, int64_t y) {
  return {static_cast<int>(x), static_cast<int>(y), false, false, false, MouseAction::Motion, MouseButton::Left};
}

// The clipboard lambda below holds this, so a fixture must stay where it was built and must not be
// copied or moved.
struct MouseFixture : ShellFixture {
  MouseFixture() {
    auto& m = *model;
    m.topTab = tabCurrent;
    m.welcomeDismissed = true;
    m.currentSelection = 0;
    m.logBuf.clear();
    // Each line is wrapped in a colour sequence so that a copy shows whether the escapes were
    // removed.
    for (int i = 0; i < 100; ++i) m.logBuf.push_back("\x1b[31mline " + std::to_string(i) + "\x1b[0m");
    m.clipboardProgram = [this](const std::string& text) {
      copied.push_back(text);
      return clipboardWorks;
    };
  }
  // Computed afresh on each call because the banner mode changes the heights. A rectangle taken
  // before a mode change no longer matches the screen.
  shellLayoutRects layout() { return model->shellLayout(model->shouldCompactBanner()); }
  // The screen row of the first console text line: three rows below the content top, which is
  // where the banner ends.
  int64_t bodyTop() {
    const auto l = layout();
    return l.topBarHeight + l.bannerHeight + 3;
  }
  std::vector<std::string> copied;
  // The clipboard callback's answer. The text is recorded in copied even when this is false.
  bool clipboardWorks = true;
};

TEST(ShellMouse, WheelScrollsTheConsoleWithinItsRange) {
  MouseFixture f;
  auto& m = *f.model;
  m.bannerMode = bannerFull;
  const auto l = f.layout();
  // With 100 lines and 30 of them visible, the largest scroll offset is 100 - 30 = 70.
  ASSERT_EQ(std::get<1>(m.panelScrollState(focusConsole, l)), 30) << "156x53 with the full banner";
  ASSERT_EQ(std::get<0>(m.panelScrollState(focusConsole, l)), 100);
  // One wheel step is three lines, so 68 would become 71 and has to be clamped to 70.
  m.logScroll = 68;
  // Focus starts on another panel, so the wheel itself must bring it to the console under the
  // pointer.
  m.focus = focusPTY;
  EXPECT_TRUE(m.handleMouse(press(5, f.bodyTop() + 2, MouseButton::WheelUp)).first);
  EXPECT_EQ(m.focus, focusConsole);
  EXPECT_EQ(m.logScroll, 70) << "never past the oldest line";
  const auto l2 = f.layout();  // the first scroll turns the banner compact
  // Thirty steps of three lines make 90, more than the 70 the offset started from, so the offset
  // must stop at 0 instead of going negative.
  for (int i = 0; i < 30; ++i) (void)m.handleMouse(press(5, l2.topBarHeight + l2.bannerHeight + 4, MouseButton::WheelDown));
  EXPECT_EQ(m.logScroll, 0);

  // Over the right-hand column the focused panel scrolls and the focus stays.
  m.focus = focusConsole;
  m.logScroll = 0;
  EXPECT_TRUE(m.handleMouse(press(l2.rightX + 2, l2.topBarHeight + l2.bannerHeight + 1, MouseButton::WheelUp)).first);
  EXPECT_EQ(m.focus, focusConsole);
  EXPECT_EQ(m.logScroll, 3);
}

TEST(ShellMouse, ScrollBarDragGoesFromOldestToNewest) {
  MouseFixture f;
  auto& m = *f.model;
  m.bannerMode = bannerCompact;  // the drag would turn it compact; fix the layout first
  const auto l = f.layout();
  const int64_t top = f.bodyTop();
  // The scroll bar is hit two columns left of the left column's width.
  const int64_t x = l.leftWidth - 2;
  const auto [total, visible, _] = m.panelScrollState(focusConsole, l);
  // If everything fitted, both ends of the bar would give offset 0 and the checks below would
  // prove nothing.
  ASSERT_LT(visible, total);
  EXPECT_TRUE(m.handleMouse(press(x, top)).first);
  EXPECT_EQ(m.draggingPanel, focusConsole);
  // logScroll counts back from the newest line, so the top of the bar gives the largest offset and
  // the bottom gives 0.
  EXPECT_EQ(m.logScroll, total - visible);
  // This row lies below the last visible one. The drag goes on there and the offset is clamped to
  // 0.
  EXPECT_TRUE(m.handleMouse(motion(x, top + visible + 5)).first);
  EXPECT_EQ(m.logScroll, 0);
  // The release row counts as a last drag position: the offset jumps back to the top's value
  // before the drag ends.
  EXPECT_TRUE(m.handleMouse(release(x, top)).first);
  EXPECT_EQ(m.logScroll, total - visible);
  EXPECT_EQ(m.draggingPanel, -1);
  EXPECT_TRUE(f.copied.empty());
}

TEST(ShellMouse, BannerMarkerColumns) {
  MouseFixture f;
  auto& m = *f.model;
  // The marker's columns are tied to this width: it starts at 151, which is 156 - 5, and runs to
  // the last column, 155.
  ASSERT_EQ(m.width, 156);
  for (int64_t x : {150, 151, 153, 155}) {
    // A hit changes the banner mode and with it the layout, so each column starts again from the
    // full banner.
    m.bannerMode = bannerFull;
    const auto l = f.layout();
    // The marker sits on the banner's last row.
    const int64_t divider = l.topBarHeight + l.bannerHeight - 1;
    (void)m.handleMouse(press(x, divider));
    EXPECT_EQ(m.bannerMode != bannerFull, x >= 151) << x;
  }
}

TEST(ShellMouse, ClickCopiesTheLineWithoutEscapes) {
  MouseFixture f;
  auto& m = *f.model;
  m.bannerMode = bannerCompact;
  const int64_t top = f.bodyTop();
  const auto [total, visible, scroll] = m.panelScrollState(focusConsole, f.layout());
  const int64_t first = total - visible - scroll;

  EXPECT_TRUE(m.handleMouse(press(4, top + 3)).first);
  EXPECT_TRUE(m.handleMouse(release(4, top + 3)).first);
  ASSERT_EQ(f.copied.size(), 1u);
  EXPECT_EQ(f.copied[0], "line " + std::to_string(first + 3));
  EXPECT_TRUE(m.copyNotice);
  EXPECT_FALSE(m.selectionActive);

  // Dragged upwards: the lines in order.
  (void)m.handleMouse(press(4, top + 12));
  (void)m.handleMouse(motion(4, top + 10));
  (void)m.handleMouse(release(4, top + 9));
  // The motion only got to row 10, yet row 9 is copied too, because the release row closes the
  // selection.
  ASSERT_EQ(f.copied.size(), 2u);
  std::string want;
  // The right-hand parentheses build a std::string first. Without them two character pointers
  // would be added, which does not compile.
  for (int64_t i = 9; i <= 12; ++i) want += (i > 9 ? "\n" : "") + ("line " + std::to_string(first + i));
  EXPECT_EQ(f.copied[1], want);
}

// An agent's lines hold more than colours: the copy keeps none of their sequences or controls, so
// pasting it into a terminal writes no clipboard, erases nothing and sets no title.
TEST(ShellMouse, CopyIsPlainText) {
  MouseFixture f;
  auto& m = *f.model;
  ASSERT_FALSE(m.ptySessions.empty());
  m.selectedSession = 0;
  // Holds OSC sequences ended by BEL and by ESC backslash, CSI sequences, a bare BEL, and C1
  // controls encoded as UTF-8. The literal is split after \x9d because the hex escape would
  // otherwise swallow the digits that follow.
  const std::string noisy =
      "\x1b]52;c;ZXZpbA==\x07\x1b[2Jsay\x1b]0;title\x1b\\ \x1b[31mhi\x1b[0m\tthere\x07\xc2\x9d" "52;c;eA==\xc2\x9c";
  m.ptySessions[0]->messages = {noisy, "plain", noisy};
  m.selectionScope = scopeAgent;
  m.selectionStart = 2;
  m.selectionEnd = 0;
  m.selectionActive = true;
  ASSERT_TRUE(m.copySelection());
  ASSERT_EQ(f.copied.size(), 1u);
  // The tab survives. The two C1 controls are dropped on their own, so the text between them stays
  // as harmless-looking plain characters.
  EXPECT_EQ(f.copied[0], "say hi\tthere52;c;eA==\nplain\nsay hi\tthere52;c;eA==");
}

TEST(ShellMouse, FailedClipboardFallsBackToOSC52UnderTheOutputLock) {
  MouseFixture f;
  auto& m = *f.model;
  m.bannerMode = bannerCompact;
  // The callback now reports failure, which makes the copy fall back to a terminal sequence.
  f.clipboardWorks = false;
  pellix::tui::testing::FakeTerminal term{200, 60};
  m.SetOutput(std::make_shared<tuiapp::Output>(term));
  m.logBuf = {"\x1b[1;32mhello\x1b[0m world"};
  const int64_t top = f.bodyTop();
  (void)m.handleMouse(press(4, top));
  (void)m.handleMouse(release(4, top));
  // The payload is the base64 form of the line after its colours were stripped, not of the raw log
  // line.
  EXPECT_EQ(term.Output(), "\x1b]52;c;aGVsbG8gd29ybGQ=\x07");
  EXPECT_EQ(osc52Sequence("hello world"), "\x1b]52;c;aGVsbG8gd29ybGQ=\x07");
}

TEST(ShellMouse, RoutingByTabAndButton) {
  struct Case {
    const char* name;
    int64_t tab;
    tuiapp::MouseMsg msg;  // rows relative to the content top, columns from the left (negative: from leftWidth)
    bool handled;
    int64_t wantFocus, wantDragging;
    bool wantSelection;
  } cases[] = {
      {"sessions: left column band", tabSessions, press(5, 2), false, focusPTY, -1, false},
      {"policies: left column band", tabPolicies, press(5, 6), false, focusPTY, -1, false},
      {"sessions: scroll column", tabSessions, press(-2, 2), false, focusPTY, -1, false},
      {"network: left column", tabNetwork, press(5, 4), true, focusConsole, -1, false},
      {"network: scroll column", tabNetwork, press(-2, 4), true, focusConsole, focusConsole, false},
      {"current: right button", tabCurrent, press(5, 4, MouseButton::Right), false, focusPTY, -1, false},
      {"current: middle button", tabCurrent, press(5, 4, MouseButton::Middle), false, focusPTY, -1, false},
      {"current: text", tabCurrent, press(5, 4), true, focusConsole, -1, true},
      {"current: release without selection", tabCurrent, release(5, 4), false, focusPTY, -1, false},
  };
  // A fresh fixture for each case keeps focus, drag and selection from leaking into the next one.
  for (const auto& c : cases) {
    MouseFixture f;
    auto& m = *f.model;
    m.bannerMode = bannerCompact;
    m.topTab = c.tab;
    m.focus = focusPTY;
    const auto l = f.layout();
    auto msg = c.msg;
    // A column of -2 becomes leftWidth - 2, the scroll-bar column; other columns are used as
    // given.
    msg.X = static_cast<int>(msg.X < 0 ? l.leftWidth + msg.X : msg.X);
    msg.Y = static_cast<int>(msg.Y + l.topBarHeight + l.bannerHeight);
    EXPECT_EQ(m.handleMouse(msg).first, c.handled) << c.name;
    EXPECT_EQ(m.focus, c.wantFocus) << c.name;
    EXPECT_EQ(m.draggingPanel, c.wantDragging) << c.name;
    EXPECT_EQ(m.selectionActive, c.wantSelection) << c.name;
    (void)m.handleMouse(release(msg.X, msg.Y));
    // The extra release ends whatever the press began. A scroll-bar drag ends without a copy, a
    // text selection with exactly one.
    EXPECT_EQ(f.copied.size(), c.wantSelection ? 1u : 0u) << c.name << ": the clipboard is touched only by a selection";
  }
}

TEST(ShellMouse, PointingFollowsTheDrawnRightColumn) {
  MouseFixture f;
  auto& m = *f.model;
  const auto l = f.layout();
  const int64_t top = l.topBarHeight + l.bannerHeight;
  const auto slots = static_cast<int64_t>(m.ptySessions.size());
  // The second case below expects selection 5, which needs at least five sessions.
  ASSERT_GE(slots, 5);
  // The rows the drawing gives each piece of the column.
  EXPECT_EQ(tuiapp::BlockHeight(m.renderPTYOverviewGrid(l)), 2 * l.tileHeight);
  // These 14 rows follow the tiles: offsets 0 to 7 select slots + 1 and offsets 8 to 13 select 0.
  EXPECT_EQ(tuiapp::BlockHeight(m.renderSupervisorSidePanel(l)), 14);
  struct Case {
    // Tiles are numbered from 1 across the rows. The second tile of the second row is 5, so a row
    // holds three: 3 + 2.
    int64_t x, r, want;
  } cases[] = {
      {l.rightX + 1, 1, 1},
      {l.rightX + l.tileWidth + 1, l.tileHeight + 1, 5},
      {l.rightX + 1, 2 * l.tileHeight, slots + 1},
      {l.rightX + 1, 2 * l.tileHeight + 7, slots + 1},
      {l.rightX + 1, 2 * l.tileHeight + 8, 0},
      {l.rightX + 1, 2 * l.tileHeight + 13, 0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a motion that changed nothing cannot pass.
    m.currentSelection = -1;
    EXPECT_TRUE(m.handleMouse(motion(c.x, top + c.r)).first) << c.r;
    EXPECT_EQ(m.currentSelection, c.want) << c.r;
  }
  m.currentSelection = 3;
  EXPECT_FALSE(m.handleMouse(motion(l.rightX + 1, top + 2 * l.tileHeight + 14)).first) << "below the console strip";
  EXPECT_EQ(m.currentSelection, 3);
}

TEST(ShellClipboard, PatternAndProgramChoice) {
  // The pattern matches CSI sequences: parameters, intermediates, then one final byte. The "?"
  // among the parameters lets it take \x1b[?25l whole.
  EXPECT_EQ(ansiPatternText, "\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  EXPECT_EQ(stripANSI("\x1b[1;31ma\x1b[0m b\x1b[?25l"), "a b");
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> installed;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"wl-copy", "xclip"}, std::vector<std::string>{"wl-copy"}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, std::nullopt},
      {{{"DISPLAY", ":0"}}, {"xclip", "xsel"}, std::vector<std::string>{"xclip", "-selection", "clipboard"}},
      {{{"DISPLAY", ":0"}}, {"xsel"}, std::vector<std::string>{"xsel", "-b"}},
      {{}, {"wl-copy", "xclip", "xsel"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Environment and installed programs come in as functions, so the result does not depend on
    // the machine running the test.
    auto got = clipboardCommand(
        [&](const char* n) -> std::optional<std::string> {
          auto it = c.env.find(n);
          // The explicit optional is needed because nullopt and a string have no common type for
          // the conditional.
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&](std::string_view n) { return std::find(c.installed.begin(), c.installed.end(), n) != c.installed.end(); });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace talmo::screens

namespace talmo::screens {
namespace {

TEST(ShellMouse, CommitButtonIsHitWhereItIsDrawn) {
  MouseFixture f;
  auto& m = *f.model;
  m.topTab = tabSessions;
  m.bannerMode = bannerCompact;
  uievents::Event ev;
  ev.id = "e1";
  ev.title = "staged";
  ev.status = std::string(uievents::kStatusStaged);
  m.supervisorEvents = {ev};
  const std::string screen = stripANSI(m.View());
  int64_t row = 0, col = -1;
  size_t start = 0;
  while (start < screen.size()) {
    // The last line may have no newline; find then gives npos and min cuts it to the end of the
    // text.
    const size_t end = std::min(screen.find('\n', start), screen.size());
    const std::string line = screen.substr(start, end - start);
    if (const auto at = line.find("[ COMMIT (c) ]"); at != std::string::npos) {
      // Counts every byte that is not a UTF-8 continuation byte, so a three-byte border character
      // adds one column, not three. This equals the screen column while each character is one cell
      // wide.
      col = std::count_if(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      break;
    }
    ++row;
    start = end + 1;
  }
  ASSERT_GE(col, 0) << "the button is drawn";
  const auto l = f.layout();
  EXPECT_TRUE(m.isSessionsCommitButtonHit(col, row, l));
  // The label is 14 characters long, so the hit range is col to col + 13 and col + 14 is already
  // outside.
  EXPECT_TRUE(m.isSessionsCommitButtonHit(col + 13, row, l));
  EXPECT_FALSE(m.isSessionsCommitButtonHit(col - 1, row, l));
  EXPECT_FALSE(m.isSessionsCommitButtonHit(col + 14, row, l));
  EXPECT_FALSE(m.isSessionsCommitButtonHit(col, row + 1, l));
  // Starts on another pane so that the switch to the staged one is visible.
  m.sessionsPane = paneWorkspaces;
  const auto [handled, cmd] = m.handleMouse(press(col + 2, row));
  EXPECT_TRUE(handled);
  EXPECT_EQ(m.sessionsPane, paneStaged);
  EXPECT_TRUE(f.copied.empty());
  // While a commit is running, the same cell no longer counts as the button.
  m.eventCommitInFlight = true;
  EXPECT_FALSE(m.isSessionsCommitButtonHit(col, row, l));
}

}  // namespace
}  // namespace talmo::screens
