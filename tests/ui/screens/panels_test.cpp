/*
 * Checks how panel text is windowed, wrapped, cut and framed, first through free functions on
 * plain strings and then through a shell model. The model tests set focus, pointer, selection or
 * log fields directly and read the outcome from the style or the drawn rows, so no key handling is
 * involved. Widths are counted in terminal cells and escapes take none, which is why many checks
 * strip them or measure the visible width. The wrapped log is cached between calls, so the order
 * of calls in its test decides what each one returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/styled.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;

std::vector<std::string> rowsOf(const std::string& s) { return base::text::Split(s, "\n"); }

// The text of a line ends in its index, so a test can tell from a drawn row which line landed
// there.
std::vector<std::string> numbered(int n, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(VisiblePanelWindow, EndsScrollLinesBeforeTheNewest) {
  struct Case {
    int lines;
    int64_t rows, scroll, first;
    size_t shown;
  };
  // The first line is lines - rows - scroll, held between 0 and lines - rows. With 100 lines and
  // 10 rows, scroll 5 starts at 85, scroll 95 would give -5 and stops at 0, and scroll -4 counts
  // as 0. When the lines fit, scroll has no effect.
  for (const Case c : {Case{100, 10, 0, 90, 10}, Case{100, 10, 95, 0, 10}, Case{100, 10, 5, 85, 10},
                       Case{100, 10, -4, 90, 10}, Case{5, 10, 3, 0, 5}, Case{0, 10, 0, 0, 0}, Case{10, 0, 0, 0, 0}}) {
    const auto lines = numbered(c.lines);
    const auto [first, shown] = visiblePanelWindow(lines, c.rows, c.scroll);
    EXPECT_EQ(first, c.first) << c.lines << "/" << c.rows << "/" << c.scroll;
    ASSERT_EQ(shown.size(), c.shown);
    if (!shown.empty()) {
      EXPECT_EQ(shown.front(), std::to_string(c.first));
    }
  }
  const auto [first, shown] = visiblePanelWindow(numbered(100), 10, 0);
  EXPECT_EQ(shown.back(), "99");
}

TEST(RenderScrollBar, ThumbFollowsTheOffset) {
  auto bar = [](int64_t total, int64_t rows, int64_t scroll) {
    std::string s;
    // The bar glyphs are multi-byte strings; one ASCII character per cell makes the expected bars
    // readable.
    for (const auto& g : renderScrollBar(total, rows, scroll)) s += g == "█" ? '#' : '|';
    return s;
  };
  EXPECT_EQ(bar(100, 10, 0), "|||||||||#");
  EXPECT_EQ(bar(100, 10, 90), "#|||||||||");
  EXPECT_EQ(bar(100, 10, 200), "#|||||||||");
  // Scroll counts back from the newest line, so the thumb rises as it grows. The thumb is one cell
  // here, leaving 9 free: 90 - 40 = 50 lines lie above the window, and 50 * 9 / 90 = 5 cells lie
  // above the thumb.
  EXPECT_EQ(bar(100, 10, 40), "|||||#||||");
  // Half of the 20 lines are visible, so the thumb takes half the bar.
  EXPECT_EQ(bar(20, 10, 0), "|||||#####");
  EXPECT_EQ(bar(20, 10, 10), "#####|||||");
  // When all lines fit there is no thumb, but the track is still drawn.
  EXPECT_EQ(bar(5, 10, 0), "||||||||||");
  EXPECT_EQ(bar(100, 0, 0), "");
  EXPECT_EQ(bar(100, -2, 0), "");
}

TEST(PanelHeaderRow, RightTextEndsAtTheTextWidth) {
  // Two cells of the given width are not text: 12 leaves 10, so AB and CD stand 6 blanks apart.
  EXPECT_EQ(panelHeaderRow("AB", "CD", 12), "AB      CD");
  // Only one free cell: left, two blanks and right, cut to the text width.
  EXPECT_EQ(panelHeaderRow("LEFT", "RIGHT", 13), "LEFT  RIGHT");
  EXPECT_EQ(panelHeaderRow("LEFT", "RIGHT", 12), "LEFT  RIGH");
  EXPECT_EQ(panelHeaderRow("LEFT", "RIGHT", 10), "LEFT  RI");
  EXPECT_EQ(tui::visibleWidth(panelHeaderRow("\x1b[1mT\x1b[0m", "\x1b[2mS\x1b[0m", 20)), 18);
  // 1 - 2 would be negative, yet one text cell is kept.
  EXPECT_EQ(panelHeaderRow("ABCDEF", "X", 1), "A");
}

TEST(RenderPanelContent, BlankRowFromThreeInnerRows) {
  // Without a second row the body is dropped and the header stays, even for a height of 0.
  EXPECT_EQ(renderPanelContent("H", "B", 1), "H");
  EXPECT_EQ(renderPanelContent("H", "B", 0), "H");
  EXPECT_EQ(renderPanelContent("H", "B", 2), "H\nB");
  EXPECT_EQ(renderPanelContent("H", "B\nC", 3), "H\n\nB\nC");
}

TEST(ClampLine, CutsCellsAndKeepsEscapes) {
  EXPECT_EQ(clampLine("\x1b[31mhello\x1b[0m", 3), "\x1b[31mhel\x1b[0m");
  EXPECT_EQ(clampLine("\x1b[31mhello", 3), "\x1b[31mhel\x1b[0m");  // the colour is closed
  // These characters are two cells wide, so 4 cells hold two of them.
  EXPECT_EQ(clampLine("日本語", 4), "日本");
  EXPECT_EQ(clampLine("short", 10), "short");
  EXPECT_EQ(clampLine("short", 0), "");
  EXPECT_EQ(clampLine("short", -1), "");
}

TEST(WrapPanelLines, WordsThenHardBreaks) {
  using V = std::vector<std::string>;
  // Words stay whole while they fit; the eight letters of the second line exceed 5 cells and break
  // after the fifth.
  EXPECT_EQ(wrapPanelLines({"hello world", "abcdefgh"}, 5), (V{"hello", "world", "abcde", "fgh"}));
  EXPECT_EQ(wrapPanelLines({"one\ntwo"}, 10), (V{"one", "two"}));
  // A width of 0 turns wrapping off.
  EXPECT_EQ(wrapPanelLines({"hello world"}, 0), (V{"hello world"}));
  const auto styled = wrapPanelLines({"\x1b[32mgreen text here\x1b[0m"}, 6);
  for (const auto& row : styled) EXPECT_LE(tui::visibleWidth(row), 6);
  EXPECT_EQ(tui::stripANSI(styled[0]).substr(0, 5), "green");
}

// GoogleTest builds the fixture anew for each test, so fields set on m do not carry over.
struct PanelFixture : ::testing::Test {
  BruxShellModel m{"dark", "", {}, {}};
  std::string borderOf(int64_t panel) { return m.panelBoxStyleForPanel(panel).Get().BorderColor[tuiapp::SideTop]; }
};

TEST_F(PanelFixture, BorderColoursByState) {
  EXPECT_EQ(m.panelBoxStyleForState(0).Get().BorderColor[tuiapp::SideLeft], "#FFFFFF");
  EXPECT_EQ(m.panelBoxStyleForState(1).Get().BorderColor[tuiapp::SideLeft], "#8AB4F8");
  EXPECT_EQ(m.panelBoxStyleForState(2).Get().BorderColor[tuiapp::SideLeft], "#1E3A8A");
  // An unknown state falls back to the plain white border.
  EXPECT_EQ(m.panelBoxStyleForState(9).Get().BorderColor[tuiapp::SideLeft], "#FFFFFF");
  EXPECT_EQ(m.panelBoxStyle(true), m.panelBoxStyleForState(2));
  EXPECT_EQ(m.panelBoxStyleForState(0).Get().Padding, (std::array<int, 4>{0, 1, 0, 1}));
  // A 12 x 5 panel box drawn at width - 2 and height - 2 is 12 x 5 on screen.
  const auto box = m.panelBoxStyleForState(0).Width(10).Height(3).Render("x");
  EXPECT_EQ(tuiapp::BlockWidth(box), 12);
  EXPECT_EQ(tuiapp::BlockHeight(box), 5);
}

TEST_F(PanelFixture, ConsoleAndHarnessBoxesFollowFocusAndPointer) {
  // Selection 0 is the console and the PTY sessions follow it, so the harness comes at their count
  // plus one.
  const int64_t harness = static_cast<int64_t>(m.ptySessions.size()) + 1;
  m.focus = focusConsole;
  EXPECT_EQ(borderOf(focusConsole), "#1E3A8A");
  EXPECT_EQ(borderOf(focusSupervisor), "#FFFFFF");
  m.currentSelection = harness;
  EXPECT_EQ(borderOf(focusSupervisor), "#8AB4F8");
  m.topTab = tabSessions;  // pointing only shows on CURRENT
  EXPECT_EQ(borderOf(focusSupervisor), "#FFFFFF");
  m.topTab = tabCurrent;
  m.focus = focusSupervisor;
  // Focus outranks the pointer: currentSelection still names this box, but the focus colour wins.
  EXPECT_EQ(borderOf(focusSupervisor), "#1E3A8A");
  EXPECT_EQ(borderOf(focusConsole), "#FFFFFF");
  m.focus = focusPTY;
  m.selectedSession = 1;
  m.currentSelection = 0;
  EXPECT_EQ(borderOf(focusConsole), "#8AB4F8");
}

TEST_F(PanelFixture, ScrollableBodyHighlightsTheSelectionOfItsScope) {
  const auto lines = numbered(10, "line ");
  m.selectionActive = true;
  m.selectionScope = scopeConsole;
  m.selectionStart = 6;
  m.selectionEnd = 4;
  const std::string highlight = tuiapp::SGR(m.styles.Theme.Background, m.styles.Theme.Primary, true, false);
  const auto rows = rowsOf(m.renderScrollableBody(lines, 0, 10, 12, 0, 20, scopeConsole));
  // Ten lines are padded to the 12 rows asked for.
  ASSERT_EQ(rows.size(), 12u);
  for (size_t j = 0; j < rows.size(); ++j) {
    EXPECT_EQ(rows[j].find(highlight) != std::string::npos, j >= 4 && j <= 6) << j;
    EXPECT_EQ(tui::visibleWidth(rows[j]), 18) << j;  // 17 text cells and the bar
  }
  EXPECT_TRUE(tui::stripANSI(rows[5]).starts_with("line 5 "));
  // The window starts at line 3: rows 1 to 3 hold lines 4 to 6.
  const auto shifted = rowsOf(m.renderScrollableBody(numbered(5, "l"), 3, 10, 5, 0, 20, scopeConsole));
  EXPECT_EQ(shifted[0].find(highlight), std::string::npos);
  EXPECT_NE(shifted[1].find(highlight), std::string::npos);
  EXPECT_NE(shifted[3].find(highlight), std::string::npos);
  EXPECT_EQ(shifted[4].find(highlight), std::string::npos);
  // Another scope is not highlighted.
  EXPECT_EQ(m.renderScrollableBody(lines, 0, 10, 10, 0, 20, scopeAgent).find(highlight), std::string::npos);
  EXPECT_EQ(m.renderScrollableBody(lines, 0, 10, 0, 0, 20, scopeConsole), "");
}

TEST_F(PanelFixture, LongLinesAreCutBeforeTheBar) {
  const auto rows = rowsOf(m.renderScrollableBody({std::string(50, 'x')}, 0, 30, 3, 0, 10, scopeAgent));
  // Of 10 columns, 8 are usable: 7 for text and one for the bar. The thumb is in the last row
  // because scroll is 0.
  EXPECT_EQ(tui::stripANSI(rows[0]), "xxxxxxx│");
  EXPECT_EQ(tui::stripANSI(rows[2]), "       █");
}

TEST_F(PanelFixture, WrappedLogIsCleanedAndCached) {
  m.logBuf = {"\x1b]0;title\x07plain \x1b[2Jtext here", "second"};
  std::vector<std::string> first;
  // A wrapped row may keep the blank it was broken at, such as "text ", so rows are trimmed before
  // comparing.
  for (const auto& row : m.wrappedLogLines(6)) first.emplace_back(base::text::TrimSpace(row));
  EXPECT_EQ(first, (std::vector<std::string>{"plain", "text", "here", "second"}));
  // This mark is written into the cache by hand. Wrapping the line again would replace it, so
  // finding it later proves the cached row was used.
  m.logWrap.lines[0] = "cached";  // the same width and length are served from the cache
  EXPECT_EQ(m.wrappedLogLines(6)[0], "cached");
  m.logBuf.push_back("third \x1b[1mline");  // only the appended line is wrapped
  EXPECT_EQ(m.wrappedLogLines(6), (std::vector<std::string>{"cached", "text ", "here", "second", "third ", "line"}));
  EXPECT_EQ(m.wrappedLogLines(40).size(), 3u);
  EXPECT_EQ(m.logWrap.width, 40);
  // The two widths of the CURRENT tab alternate without rewrapping the log.
  EXPECT_EQ(m.wrappedLogLines(6)[0], "cached");
  m.logBuf.push_back("fourth");
  // Both cached widths take in the new entry: 3 + 1 = 4 rows at width 40 and 6 + 1 = 7 at width 6.
  EXPECT_EQ(m.wrappedLogLines(40).size(), 4u);
  EXPECT_EQ(m.wrappedLogLines(6).back(), "fourth");
  EXPECT_EQ(m.wrappedLogLines(6).size(), 7u);
  // A third width, or a log that shrank, starts over.
  EXPECT_EQ(m.wrappedLogLines(80).size(), 4u);
  m.logBuf.resize(1);
  // The remaining entry wraps to plain, text and here; the mark is gone because the cache started
  // over.
  EXPECT_EQ(m.wrappedLogLines(6).size(), 3u);
  EXPECT_EQ(base::text::TrimSpace(m.wrappedLogLines(6)[0]), "plain");
}

TEST_F(PanelFixture, ConsoleLogStrip) {
  auto strip = rowsOf(m.renderConsoleLogStrip(40, 5));
  // A height of 5 gives six rows: border, title, blank, two log rows and border.
  ASSERT_EQ(strip.size(), 6u);
  for (const auto& row : strip) EXPECT_EQ(tui::visibleWidth(row), 40);
  EXPECT_NE(strip[1].find("CONSOLE_LOGS"), std::string::npos);
  EXPECT_NE(tui::stripANSI(strip[3]).find("No logs yet."), std::string::npos);

  m.logBuf = numbered(10, "log line ");
  // The colour and the clipboard sequence must go while the words around them stay.
  m.logBuf.push_back("evil \x1b[31mred\x1b]52;c;AAAA\x07 done");
  strip = rowsOf(m.renderConsoleLogStrip(40, 5));
  ASSERT_EQ(strip.size(), 6u);
  EXPECT_EQ(tui::stripANSI(strip[2]), "│" + std::string(38, ' ') + "│");
  EXPECT_TRUE(tui::stripANSI(strip[3]).starts_with("│ log line 9 "));
  EXPECT_TRUE(tui::stripANSI(strip[4]).starts_with("│ evil red done "));
  EXPECT_EQ(strip[4].find("\x1b]52"), std::string::npos);
  EXPECT_NE(strip[4].find("█"), std::string::npos);  // newest position: thumb at the bottom

  m.logScroll = 1;
  strip = rowsOf(m.renderConsoleLogStrip(40, 5));
  EXPECT_TRUE(tui::stripANSI(strip[3]).starts_with("│ log line 8 "));
}

}  // namespace
}  // namespace talmo::screens
