/*
 * Pins the shell's screen geometry: column and tile widths, body and banner heights, the drawn
 * banner rows and the scroll limits that follow from them. Tests set the model's width, height,
 * banner mode or scroll offsets and then ask for the layout, which is computed anew on each call.
 * The banner choice links the parts: scrolling can make it compact, which gives the panels more
 * rows and so changes how far they can scroll. The padding helpers are tested on their own,
 * without a model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/styled.h"
#include "ui/screens/layout.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;

std::vector<std::string> layoutRowsOf(const std::string& s) { return base::text::Split(s, "\n"); }

struct LayoutFixture : ::testing::Test {
  BruxShellModel m{"dark", "", {}, {}};
  // Passes on the model's own banner choice, so the result follows the current mode, height and
  // scroll state.
  shellLayoutRects layout() { return m.shellLayout(m.shouldCompactBanner()); }
};

// Left, a one-column gap and right add up to the width: 50 + 1 + 105 = 156. The right side stops
// at 105, so at 200 the extra goes to the left. A tile is a third of the right side but at least
// 18: 104 / 3 gives 34, while 32 / 3 is raised to 18.
TEST_F(LayoutFixture, ColumnsAndTilesByWidth) {
  struct Case {
    int64_t width, right, left, tile;
  };
  for (const Case c : {Case{156, 105, 50, 35}, Case{70, 35, 34, 18}, Case{60, 32, 27, 18}, Case{200, 105, 94, 35},
                       Case{130, 105, 24, 35}, Case{129, 104, 24, 34}, Case{100, 75, 24, 25}, Case{80, 55, 24, 18}}) {
    m.width = c.width;
    const auto r = m.shellLayoutWithChrome(3, 3, true);
    EXPECT_EQ(r.rightWidth, c.right) << c.width;
    EXPECT_EQ(r.leftWidth, c.left) << c.width;
    EXPECT_EQ(r.rightX, c.left + 1) << c.width;
    EXPECT_EQ(r.tileWidth, c.tile) << c.width;
  }
}

TEST_F(LayoutFixture, BodyNeverWiderThanTheScreen) {
  // At 57 the left side's 24 columns and the gap leave 32 for the right.
  for (int64_t w = 57; w <= 220; ++w) {
    m.width = w;
    const auto r = m.shellLayoutWithChrome(3, 3, true);
    EXPECT_LE(r.leftWidth + 1 + r.rightWidth, w) << w;
    EXPECT_GE(r.leftWidth, 24) << w;
  }
}

TEST_F(LayoutFixture, DefaultTerminalBreakdown) {
  const auto r = layout();
  EXPECT_EQ(r.topBarHeight, 3);
  EXPECT_EQ(r.inputBarHeight, 3);
  EXPECT_EQ(r.bannerHeight, 13);
  // The default screen has 53 rows; the top bar and the input bar take 3 each, leaving 47.
  EXPECT_EQ(r.bodyHeight, 47);
  EXPECT_EQ(r.bodyHeight - r.bannerHeight, 34);
  EXPECT_EQ(r.leftWidth, 50);
  EXPECT_EQ(r.rightWidth, 105);
  EXPECT_EQ(r.tileWidth, 35);
  EXPECT_EQ(r.tileHeight, 10);
}

TEST_F(LayoutFixture, FullBannerNeedsFourteenContentRows) {
  m.bannerMode = bannerFull;
  // 33 - 3 - 3 leaves 27 rows, and the 13 banner rows leave exactly 14. One row less and the
  // banner is drawn compact although the mode still asks for full.
  m.height = 33;
  EXPECT_TRUE(m.fullBannerFits());
  EXPECT_FALSE(m.shouldCompactBanner());
  EXPECT_EQ(layout().bannerHeight, 13);
  m.height = 32;
  EXPECT_FALSE(m.fullBannerFits());
  EXPECT_TRUE(m.shouldCompactBanner());
  EXPECT_EQ(layout().bannerHeight, 2);
}

TEST_F(LayoutFixture, TinyTerminalKeepsOneBodyRow) {
  m.height = 5;
  const auto r = layout();
  // 5 - 3 - 3 would be negative, so the body is held at one row; a tile likewise keeps 7 rows even
  // when the body cannot show them.
  EXPECT_EQ(r.bodyHeight, 1);
  EXPECT_EQ(std::max<int64_t>(r.bodyHeight - r.bannerHeight, 1), 1);
  EXPECT_EQ(r.tileHeight, 7);
}

// Five input lines plus two rows of frame make the bar 7 high. The canonical layout keeps assuming
// one input line and the compact banner, so it does not shift while someone types.
TEST_F(LayoutFixture, CanonicalLayoutIgnoresInputGrowthAndBanner) {
  const auto before = m.canonicalShellLayout();
  m.input.SetValue("a\nb\nc\nd\ne");
  EXPECT_EQ(layout().inputBarHeight, 7);
  EXPECT_EQ(m.canonicalShellLayout(), before);
  EXPECT_EQ(before.inputBarHeight, 3);
  EXPECT_EQ(before.bannerHeight, 2);
}

TEST_F(LayoutFixture, AutomaticBannerCollapsesWhileAnythingIsScrolledBack) {
  auto scrolled = [](BruxShellModel& m, int which) {
    switch (which) {
      // Panel 0 is a real drag target, so the idle value has to be something other than 0.
      case 0: m.draggingPanel = 0; break;
      case 1: m.terminalScroll = 1; break;
      case 2: m.ptySessions[3]->scroll = 2; break;
      case 3: m.supervisorScroll = 1; break;
      default: m.logScroll = 4; break;
    }
  };
  EXPECT_FALSE(m.shouldCompactBanner());
  for (int which = 0; which < 5; ++which) {
    // A new model for each case keeps the conditions apart; otherwise the first one would make the
    // later ones pass.
    BruxShellModel fresh("dark", "", {}, {});
    scrolled(fresh, which);
    EXPECT_TRUE(fresh.shouldCompactBanner()) << which;
    fresh.bannerMode = bannerFull;
    EXPECT_FALSE(fresh.shouldCompactBanner()) << which;
  }
}

TEST_F(LayoutFixture, ScrollingAndTheMarkerSetTheBannerMode) {
  m.markScrolling();
  EXPECT_EQ(m.bannerMode, bannerCompact);
  m.toggleBannerMode();  // compact now: expand
  EXPECT_EQ(m.bannerMode, bannerFull);
  m.markScrolling();  // only the automatic mode turns compact
  EXPECT_EQ(m.bannerMode, bannerFull);
  m.toggleBannerMode();
  EXPECT_EQ(m.bannerMode, bannerCompact);
  // Too small for the full banner: the marker asks for full.
  m.height = 30;
  m.toggleBannerMode();
  EXPECT_EQ(m.bannerMode, bannerFull);
  // The request for full is remembered, but 30 - 6 - 13 leaves 11 rows, under the 14 needed, so
  // the drawing stays compact.
  EXPECT_TRUE(m.shouldCompactBanner());
}

TEST_F(LayoutFixture, BannerRowsFillTheWidth) {
  for (int64_t w : {57, 100, 156, 30}) {
    const auto full = layoutRowsOf(m.renderBanner(w, false));
    ASSERT_EQ(full.size(), 13u) << w;
    // Width is measured in screen cells, because the block characters take several bytes and the
    // rows carry color codes.
    for (const auto& row : full) EXPECT_EQ(tui::visibleWidth(row), w) << w;
    EXPECT_TRUE(tui::stripANSI(full.back()).ends_with("─ [-]"));
    const auto compact = layoutRowsOf(m.renderBanner(w, true));
    ASSERT_EQ(compact.size(), 2u);
    EXPECT_EQ(tui::visibleWidth(compact[0]), w);
    EXPECT_NE(tui::stripANSI(compact[0]).find("TALMO CLI"), std::string::npos);
    EXPECT_TRUE(tui::stripANSI(compact[1]).ends_with("─ [+]"));
  }
  // Narrow screens cut the art on the right; the CLI rows sit left-aligned under TALMO.
  const auto narrow = layoutRowsOf(tui::stripANSI(m.renderBanner(30, false)));
  EXPECT_TRUE(narrow[0].starts_with("  ████████╗")) << narrow[0];
  EXPECT_TRUE(narrow[6].starts_with("   ██████╗██╗")) << narrow[6];
}

TEST_F(LayoutFixture, DividerGolden) {
  const std::string row = m.renderBannerDivider(10, "[+]");
  // Six dashes, a space and the three-cell marker make 10. The color is reset before the space, so
  // the marker does not inherit it.
  EXPECT_EQ(tui::stripANSI(row), "────── [+]");
  EXPECT_TRUE(row.starts_with("\x1b[38;2;30;58;138m──────\x1b[0m "));
}

// Length is counted in code points, neither bytes nor screen cells: "日本" counts as 2 and gets one
// space to reach 3, though it is four cells wide.
TEST(PadOrTrimRunes, CountsCodePoints) {
  EXPECT_EQ(padOrTrimRunes("abc", 5), "abc  ");
  EXPECT_EQ(padOrTrimRunes("█╗█╗", 2), "█╗");
  EXPECT_EQ(padOrTrimRunes("日本", 3), "日本 ");
  EXPECT_EQ(padOrTrimRunes("abc", 0), "");
  EXPECT_EQ(padOrTrimRunes("abc", -3), "");
}

// An empty string already counts as one row, so a height of 2 adds a single newline; "a\n" is two
// rows and stays as it is.
TEST(FitToHeight, CutsAndPads) {
  EXPECT_EQ(fitToHeight("a\nb\nc", 2), "a\nb");
  EXPECT_EQ(fitToHeight("a", 3), "a\n\n");
  EXPECT_EQ(fitToHeight("", 2), "\n");
  EXPECT_EQ(fitToHeight("a\nb", 0), "");
  EXPECT_EQ(fitToHeight("a\n", 2), "a\n");
}

TEST_F(LayoutFixture, PageScrollingClampsAndCompactsTheBanner) {
  for (int i = 0; i < 100; ++i) m.logBuf.push_back("line " + std::to_string(i));
  m.scrollFocusedPanel(focusConsole, 5);
  EXPECT_EQ(m.bannerMode, bannerCompact);
  EXPECT_EQ(m.logScroll, 5);
  EXPECT_EQ(m.terminalScroll, 5);
  const auto [total, visible, scroll] = m.panelScrollState(focusConsole, layout());
  EXPECT_EQ(total, 100);
  EXPECT_EQ(visible, 41);  // 53 - 3 - 3 - 2 banner rows = 45; box 43 inside; header and blank row
  EXPECT_EQ(scroll, 5);
  m.scrollFocusedPanel(focusConsole, 1000);
  // The furthest offset is total minus visible, 100 - 41 = 59; scrolling the other way stops at 0.
  EXPECT_EQ(m.logScroll, 59);
  m.scrollFocusedPanel(focusConsole, -1000);
  EXPECT_EQ(m.logScroll, 0);

  m.selectedSession = 2;
  m.ptySessions[2]->messages = std::vector<std::string>(60, "x");
  m.scrollFocusedPanel(focusPTY, 7);
  // The offset is kept in the model and in the selected slot, and both have to move together.
  EXPECT_EQ(m.ptyScroll, 7);
  EXPECT_EQ(m.ptySessions[2]->scroll, 7);

  m.supervisorBuf = {"one", "two"};  // fits: always back at the newest line
  m.supervisorScroll = 3;
  m.scrollFocusedPanel(focusSupervisor, 1);
  EXPECT_EQ(m.supervisorScroll, 0);

  m.topTab = tabSessions;  // left panels are not drawn: one visible row
  EXPECT_EQ(std::get<1>(m.panelScrollState(focusConsole, layout())), 1);
}

}  // namespace
}  // namespace talmo::screens
