// The console and agent slot panels: the tile grid, the cell lines every slot view shares, the
// large slot panel's choice of body, and the sanitising of outside text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmapgfx/kitty.h"
#include "pellix/tui/styled.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

constexpr const char* kFg = "#FFFFFF";
constexpr const char* kBg = "#000000";

std::shared_ptr<vteterm::VirtualTerminal> termWith(int w, int h, std::string_view bytes) {
  auto t = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(w, h));
  t->Write(bytes);
  return t;
}

std::vector<std::string> plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(pellix::tui::stripANSI(l));
  return out;
}

TEST(SlotPanels, CellLinesBySource) {
  EXPECT_TRUE(renderCellLines(nullptr, 10, 3, false, kFg, kBg).empty());

  ptySession s;
  EXPECT_EQ(renderCellLines(&s, 12, 2, false, kFg, kBg), (std::vector<std::string>{"[EMPTY PTY]", ""}));
  s.messages = {"one", "two", "three"};
  EXPECT_EQ(renderCellLines(&s, 4, 2, false, kFg, kBg), (std::vector<std::string>{"two", "thre"}))
      << "the last rows, clamped";

  // A screen larger than the view shows its lower left part; short screens pad with blank lines.
  s.term = termWith(10, 4, "row0 abcde\r\nrow1 abcde\r\nrow2 abcde\r\nrow3 abcde");
  EXPECT_EQ(plain(renderCellLines(&s, 4, 2, false, kFg, kBg)), (std::vector<std::string>{"row2", "row3"}));
  auto tall = renderCellLines(&s, 10, 6, false, kFg, kBg);
  ASSERT_EQ(tall.size(), 6u);
  EXPECT_EQ(tall[5], vteterm::StyledBlankLine(10, kFg, kBg));

  // With graphics and a frame of exactly the view's size, the bitmap's placeholders stand in.
  s.gfxImageID = 1003;
  s.gfxCols = 4;
  s.gfxRows = 2;
  EXPECT_EQ(renderCellLines(&s, 4, 2, true, kFg, kBg), bitmapgfx::PlaceholderLines(1003, 4, 2, kFg));
  EXPECT_NE(renderCellLines(&s, 4, 2, false, kFg, kBg), bitmapgfx::PlaceholderLines(1003, 4, 2, kFg));
  s.gfxCols = 5;
  EXPECT_NE(renderCellLines(&s, 4, 2, true, kFg, kBg), bitmapgfx::PlaceholderLines(1003, 4, 2, kFg))
      << "a frame of another size is not shown";
}

TEST(SlotPanels, TileGridWindowAndMissingTiles) {
  BruxShellModel m("dark", "", {}, {});
  const auto layout = m.canonicalShellLayout();
  auto titles = [&](const std::string& grid) {
    std::vector<std::string> out;
    for (int i = 1; i <= 9; ++i) {
      char t[8];
      std::snprintf(t, sizeof t, "PTY %02d", i);
      if (grid.find(t) != std::string::npos) out.push_back(t);
    }
    return out;
  };
  m.ptySessions = m.newPTYSessions(8, 10, 4, kLooseImageBase);
  m.ptyGridScroll = 10;
  EXPECT_EQ(titles(m.renderPTYOverviewGrid(layout)),
            (std::vector<std::string>{"PTY 03", "PTY 04", "PTY 05", "PTY 06", "PTY 07", "PTY 08"}));
  m.ptyGridScroll = -4;
  EXPECT_EQ(titles(m.renderPTYOverviewGrid(layout)).front(), "PTY 01");

  m.ptySessions = m.newPTYSessions(4, 10, 4, kLooseImageBase);
  m.ptyGridScroll = 0;
  const auto tile = m.renderPTYSessionTile(5, layout.tileWidth, layout.tileHeight);
  EXPECT_NE(tile.find("PTY"), std::string::npos);
  EXPECT_EQ(tile.find("PTY 0"), std::string::npos) << "a missing slot is an empty PTY box";
  m.ptySessions[1]->agentName = "fake";
  EXPECT_NE(m.renderPTYSessionTile(1, layout.tileWidth, layout.tileHeight).find("PTY 02 • fake"), std::string::npos);
}

// A registry name and a failure text reach the tile's title and status and the slot panel's status
// line: each is drawn as one plain line, without sequences, colours or controls.
TEST(SlotPanels, TitlesAndStatusLinesArePlain) {
  BruxShellModel m("dark", "", {}, {});
  const auto layout = m.canonicalShellLayout();
  m.focus = focusConsole;
  auto s = m.ptySessions[1];
  s->agentName = "bot\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b[31mX\xc2\x9d";
  s->status = "FAILED: \x1b]0;owned\x07" "denied\x1b[8m\nnext";
  const std::string tile = pellix::tui::stripANSI(m.renderPTYSessionTile(1, 2 * layout.tileWidth, layout.tileHeight));
  EXPECT_NE(tile.find("PTY 02 • botX  FAILED: deniednext"), std::string::npos) << tile;
  const std::string panel = m.renderPTYPanelForSlot(s, 80, 12);
  EXPECT_NE(pellix::tui::stripANSI(panel).find("STATUS: FAILED: deniednext"), std::string::npos) << panel;
  for (const std::string& drawn : {m.renderPTYSessionTile(1, 2 * layout.tileWidth, layout.tileHeight), panel}) {
    for (std::string_view bad : {"\x1b]", "\x1b[2J", "\x1b[31m", "\x1b[8m", "\xc2\x9d"}) {
      EXPECT_EQ(drawn.find(bad), std::string::npos) << drawn;
    }
  }
}

TEST(SlotPanels, LargeSlotPanelBodies) {
  BruxShellModel m("dark", "", {}, {});
  m.focus = focusConsole;
  auto s = m.ptySessions[0];
  // Inner height 4: a body of two rows shows only the first hint.
  auto small = m.renderPTYPanelForSlot(s, 60, 6);
  EXPECT_NE(small.find("No sub-agent messages yet."), std::string::npos);
  EXPECT_EQ(small.find("No registered agents"), std::string::npos);
  EXPECT_NE(m.renderPTYPanelForSlot(s, 60, 12).find("No registered agents. Run: talmo register <name>"),
            std::string::npos);

  // A blank screen shows the transcript; outside text loses its escapes but keeps its colours.
  s->messages = {"\x1b]0;owned\x07\x1b[2Jplain \x1b[31mred\x1b[0m"};
  auto body = m.renderPTYPanelForSlot(s, 60, 12);
  EXPECT_EQ(body.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(body.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(body.find("\x1b[31m"), std::string::npos);
  EXPECT_NE(body.find("plain"), std::string::npos);

  // A screen with content is drawn live through the emulator instead.
  s->term = termWith(30, 5, "live screen text");
  body = m.renderPTYPanelForSlot(s, 60, 12);
  EXPECT_NE(body.find("live screen text"), std::string::npos);
  EXPECT_EQ(body.find("plain"), std::string::npos);
  EXPECT_NE(body.find("STATUS: IDLE"), std::string::npos);
}

TEST(SlotPanels, ConsolePanelStatesAndLog) {
  BruxShellModel m("dark", "", {}, {});
  m.logBuf.clear();
  auto idle = m.renderTerminalPanel(60, 12);
  EXPECT_NE(idle.find("[SYSTEM INITIALIZED - 0x4F2A]"), std::string::npos);
  EXPECT_NE(idle.find("STATUS: IDLE"), std::string::npos);
  m.cmdRunning = true;
  m.logBuf.push_back("agent said \x1b[2Jhi");
  auto busy = m.renderTerminalPanel(60, 12);
  EXPECT_NE(busy.find("STATUS: EXECUTING..."), std::string::npos);
  EXPECT_NE(busy.find("agent said hi"), std::string::npos);
}

}  // namespace
}  // namespace talmo::screens
