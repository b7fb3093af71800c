/*
 * Checks the frame that the shell model draws: the top bar, the body with its banner, and the
 * input bar at the bottom. The tests set fields on the model directly, render it, and measure the
 * resulting block or search its text with the ANSI codes stripped. The three bands share the
 * terminal height, so a taller notice or input takes rows from the body and can turn the banner
 * compact.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/styled.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;

// A newline at the very end would add an empty last row, so the row counts below also check that
// the view does not end in one.
std::vector<std::string> rowsOf(const std::string& s) { return base::text::Split(s, "\n"); }

struct FrameFixture : ::testing::Test {
  BruxShellModel m{"dark", "", {}, {}};
  shellLayoutRects layout() { return m.shellLayout(m.shouldCompactBanner()); }
};

TEST_F(FrameFixture, ScreenFitsEveryTerminalSizeOnEveryTab) {
  struct Size {
    int64_t w, h;
  };
  for (const Size s : {Size{80, 24}, Size{120, 40}, Size{156, 53}, Size{200, 60}, Size{100, 30}}) {
    for (int64_t tab : {tabSessions, tabCurrent, tabPolicies, tabNetwork}) {
      m.width = s.w;
      m.height = s.h;
      m.topTab = tab;
      const auto rows = rowsOf(m.View());
      EXPECT_EQ(static_cast<int64_t>(rows.size()), s.h) << s.w << "x" << s.h << " tab " << tab;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(tui::visibleWidth(rows[i]), s.w) << s.w << "x" << s.h << " tab " << tab << " row " << i;
      }
    }
  }
}

// The default screen has 53 rows: 3 for the top bar, 47 for the body and 3 for the input bar,
// which therefore starts at row 50. The full banner takes the first 13 body rows, and its divider
// is the last of them.
TEST_F(FrameFixture, DefaultFrameBands) {
  const auto rows = rowsOf(tui::stripANSI(m.View()));
  ASSERT_EQ(rows.size(), 53u);
  EXPECT_NE(rows[0].find("TALMO_CLI [vdev]"), std::string::npos);
  EXPECT_NE(rows[0].find("SESSIONS"), std::string::npos);
  EXPECT_TRUE(rows[1].starts_with(" CWD: " + m.launchCWD + "  ·  SESSION: A"));
  EXPECT_EQ(rows[2].find_first_not_of("─"), std::string::npos);
  EXPECT_TRUE(rows[3 + 12].ends_with("[-]"));  // the full banner's divider
  EXPECT_TRUE(rows[50].starts_with("┌"));
  EXPECT_NE(rows[51].find("Network: Disconnected"), std::string::npos);
  EXPECT_NE(rows[51].find("talmo> "), std::string::npos);
  EXPECT_TRUE(rows[52].starts_with("└"));
}

TEST_F(FrameFixture, CopyNoticeGrowsTheTopBar) {
  const auto notice = m.renderCopyNotice();
  EXPECT_EQ(tuiapp::BlockHeight(notice), 3);
  EXPECT_EQ(tuiapp::BlockWidth(notice), 11);
  EXPECT_NE(tui::stripANSI(notice).find("│ Copied! │"), std::string::npos);
  m.copyNotice = true;
  EXPECT_EQ(tuiapp::BlockHeight(m.renderTopBar()), 5);
  // The notice adds two rows to the top bar, and the body pays for them: 53 - 5 - 3 = 45.
  EXPECT_EQ(layout().bodyHeight, 45);
  m.height = 35;  // 35 - 5 - 3 - 13 = 14: still full; the notice on a 34-row screen turns it compact
  EXPECT_FALSE(m.shouldCompactBanner());
  m.height = 34;
  EXPECT_TRUE(m.shouldCompactBanner());
}

TEST_F(FrameFixture, SevenLineInputShowsFiveRowsAndAScrollBar) {
  m.input.SetValue("1\n2\n3\n4\n5\n6\n7");
  const std::string bar = m.renderInputBar();
  EXPECT_EQ(tuiapp::BlockHeight(bar), 7);
  EXPECT_EQ(m.input.Height(), 5);
  // The scroll bar takes one more column than the single-line input below, which gets 156 - 26 -
  // 2. Five text rows and two frame rows make a bar of 7, so the body keeps 53 - 3 - 7 = 43.
  EXPECT_EQ(m.input.Width(), 156 - 26 - 3);
  EXPECT_EQ(layout().bodyHeight, 43);
  const auto rows = rowsOf(tui::stripANSI(bar));
  // The cursor is on the last line: the thumb (5 * 5 / 7 rows) sits at the bottom.
  std::string column;
  for (size_t i = 1; i + 1 < rows.size(); ++i) {
    const auto cells = rows[i];
    ASSERT_TRUE(cells.ends_with("│")) << i;
    // The frame character takes several bytes in UTF-8, so its byte length is cut off and not a
    // single character.
    const std::string beforeFrame = cells.substr(0, cells.size() - std::string("│").size());
    const std::string trimmed(base::text::TrimSpace(beforeFrame));
    column += trimmed.ends_with("█") ? '#' : '|';
  }
  EXPECT_EQ(column, "||###");
  m.input.SetValue("one line");
  EXPECT_EQ(tuiapp::BlockHeight(m.renderInputBar()), 3);
  EXPECT_EQ(m.input.Width(), 156 - 26 - 2);
  EXPECT_EQ(m.input.Height(), 1);
}

TEST_F(FrameFixture, InputReplacementsKeepTheBarHeight) {
  m.width = 80;
  m.mouseEnabled = false;
  m.input.SetValue("typed text");
  std::string bar = tui::stripANSI(m.renderInputBar());
  EXPECT_EQ(tuiapp::BlockHeight(bar), 3);
  EXPECT_NE(bar.find("COPY MODE"), std::string::npos);
  EXPECT_EQ(bar.find("typed text"), std::string::npos);
  // Copy mode hides the typed text without clearing it, so the text is back as soon as the mouse
  // is enabled again.
  m.mouseEnabled = true;
  EXPECT_NE(tui::stripANSI(m.renderInputBar()).find("typed text"), std::string::npos);

  m.policyEditorOpen = true;
  bar = tui::stripANSI(m.renderInputBar());
  EXPECT_NE(bar.find("Navigation policy editor  •  Tab/Shift+Tab fields"), std::string::npos);
  EXPECT_EQ(bar.find("Network:"), std::string::npos);
}

TEST_F(FrameFixture, SessionLabelWithoutAWorkspace) {
  auto secondRow = [&] { return rowsOf(tui::stripANSI(m.renderTopBar()))[1]; };
  EXPECT_NE(secondRow().find("SESSION: A"), std::string::npos);
  m.sessions[0].name = "\x1b]0;title\x07ws\x1b[2J";
  EXPECT_NE(secondRow().find("SESSION: ws"), std::string::npos);
  // Searched in the unstripped bar, since stripping would also remove sequences that came from the
  // name. A title or clear-screen code in a workspace name must not reach the terminal.
  EXPECT_EQ(m.renderTopBar().find("\x1b]0"), std::string::npos);
  EXPECT_EQ(m.renderTopBar().find("\x1b[2J"), std::string::npos);
  // The session the guards record into comes first; a workspace of another name stays beside it.
  m.activeVUZSession = "s-1";
  EXPECT_NE(secondRow().find("SESSION: s-1  ·  WORKSPACE: ws"), std::string::npos) << secondRow();
  m.activeVUZSession.clear();
  m.sessions[0].name.clear();
  EXPECT_NE(secondRow().find("SESSION: NONE"), std::string::npos);
  m.sessions.clear();
  EXPECT_NE(secondRow().find("SESSION: NONE"), std::string::npos);
  m.width = 20;  // title and tabs cut, not wrapped; the directory cut at W - 4 cells
  m.launchCWD = "/work/projects/talmo";  // longer than the cut, wherever the test runs
  EXPECT_EQ(tuiapp::BlockHeight(m.renderTopBar()), 3);
  EXPECT_EQ(tuiapp::BlockWidth(m.renderTopBar()), 20);
  EXPECT_EQ(tui::visibleWidth(secondRow()), 20);
  // The cut is at 20 - 4 = 16 cells: the label with its space takes 5, which leaves 11 for the
  // directory.
  EXPECT_EQ(base::text::TrimSpace(secondRow()), "CWD: " + m.launchCWD.substr(0, 11));
}

TEST_F(FrameFixture, CommittedSelectionFollowsFocus) {
  EXPECT_EQ(m.committedSelection(), 0);
  m.focus = focusSupervisor;
  EXPECT_EQ(m.committedSelection(), 7);
  m.focus = focusPTY;
  m.selectedSession = 4;
  // A focused slot maps to its index plus one, so the six slots take 1 to 6, between 0 for the
  // initial focus and 7 for the supervisor.
  EXPECT_EQ(m.committedSelection(), 5);
}

TEST_F(FrameFixture, ConnectionStatusLabel) {
  struct Case {
    const char* name;
    const char* label;
  };
  // The name is trimmed and "unselected" is matched without regard to case, while blank names also
  // count as disconnected.
  for (const Case c : {Case{"UNSELECTED", "Network: Disconnected"}, Case{"  unselected ", "Network: Disconnected"},
                       Case{"", "Network: Disconnected"}, Case{" \t", "Network: Disconnected"},
                       Case{"  Devnet ", "Devnet: Connected"}}) {
    m.networkName = c.name;
    EXPECT_EQ(m.connectionStatusLabel(), c.label) << c.name;
  }
}

struct SubScreen : tuiapp::Model {
  tuiapp::Cmd Init() override { return nullptr; }
  tuiapp::Next Update(const tuiapp::Msg&) override { return {}; }
  std::string View() override { return "registration screen"; }
};

TEST_F(FrameFixture, SubScreenIsDrawnAlone) {
  // An active sub-screen replaces the whole frame, so the result is its text alone, with no bars
  // and no padding.
  m.active = std::make_unique<SubScreen>();
  EXPECT_EQ(m.View(), "registration screen");
}

}  // namespace
}  // namespace talmo::screens
