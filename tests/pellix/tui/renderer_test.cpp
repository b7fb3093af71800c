#include "pellix/tui/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/tui/terminal.h"
#include "screen_model.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

using talmo::testsupport::ScopedEnv;
using testing::ScreenModel;

const std::string kBegin = "\x1b[?2026h\x1b[?25l";
const std::string kEnd = "\x1b[?2026l";
const std::string kErase = "\x1b[0m\x1b[2K";

struct Capture {
  std::vector<std::string> writes;
  RenderWriter Writer() {
    return [this](std::string_view s) { writes.emplace_back(s); };
  }
  std::string Take() {
    std::string all;
    for (auto& w : writes) all += w;
    writes.clear();
    return all;
  }
};

// A renderer on a terminal that draws images with the kitty protocol.
Renderer Make(Capture& c, const Theme& theme = DarkTheme()) {
  ScopedEnv env("TERM_PROGRAM", std::nullopt);
  env.Set("PELLIX_INLINE_IMAGES", "kitty");
  return NewRenderer(c.Writer(), theme);
}

Theme WithBackground() {
  Theme t = DarkTheme();
  t.Background = TerminalColor{colorMode256, 234, 0, 0, 0};
  return t;
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(RendererRows, TruncateToWidth) {
  struct Case {
    std::string row;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 0, "abcdef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd"},
      // Trailing sequences right after the cut survive; colour inside stays.
      {"\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc"},
      {"\x1b[31mabc\x1b[0mdef", 3, "\x1b[31mabc\x1b[0m"},
      {"ab\x1b[1m\x1b[0mcdef", 2, "ab\x1b[1m\x1b[0m"},
      // A wide character that would pass the edge is left out whole.
      {"a\xe4\xb8\xad\xe4\xb8\xad", 4, "a\xe4\xb8\xad"},
      // Combining marks take no cell.
      {"e\xcc\x81" "abcd", 3, "e\xcc\x81" "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateToWidth(c.row, c.width), c.want) << c.row;

  const std::string image = "    \x1b_Ga=T,f=100;" + std::string(500, 'A') + "\x1b\\";
  EXPECT_EQ(truncateToWidth(image, 10), image);
  EXPECT_EQ(paintBackgroundRow(image, 10, WithBackground()), image);
}

TEST(RendererRows, PaintBackgroundRow) {
  const Theme bg = WithBackground();
  EXPECT_EQ(paintBackgroundRow("ab", 4, DarkTheme()), "ab");
  EXPECT_EQ(paintBackgroundRow("", 3, bg), "\x1b[48;5;234m   \x1b[0m");
  // Every reset re-opens the background so the rest of the row keeps it.
  EXPECT_EQ(paintBackgroundRow("\x1b[31mx\x1b[0my", 4, bg),
            "\x1b[48;5;234m\x1b[31mx\x1b[0m\x1b[48;5;234my  \x1b[0m");
}

TEST(RendererLog, FirstFrameThenIncrementalGolden) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(20, 5);
  EXPECT_EQ(c.Take(), "\x1b_Ga=d\x1b\\\x1b[2J\x1b[3J\x1b[1;1H");
  r.Resize(20, 5);
  EXPECT_EQ(c.Take(), "");

  r.DrawLog({"a", "b"}, {"> x"}, 0, 3);
  EXPECT_EQ(c.Take(), kBegin + "\x1b_Ga=d\x1b\\\x1b[2J\x1b[3J\x1b[1;1H" + kErase + "a\r\n" + kErase + "b\r\n" +
                          kErase + "> x\r\n" + kErase + "\x1b[1A\r\x1b[3C\x1b[?25h" + kEnd);
  ASSERT_EQ(c.writes.size(), 0u);

  r.DrawLog({"a", "b"}, {"> x"}, 0, 3);
  EXPECT_TRUE(c.writes.empty()) << "an unchanged frame writes nothing";

  // A new transcript row pushes the block down: from the new row to the end is rewritten.
  r.DrawLog({"a", "b", "c"}, {"> x"}, 0, 3);
  EXPECT_EQ(c.Take(), kBegin + "\r" + kErase + "c\r\n" + kErase + "> x\r\n" + kErase +
                          "\x1b[1A\r\x1b[3C\x1b[?25h" + kEnd);

  // Only the cursor moved.
  r.DrawLog({"a", "b", "c"}, {"> x"}, 0, 1);
  EXPECT_EQ(c.Take(), kBegin + "\r\x1b[1C\x1b[?25h" + kEnd);
}

TEST(RendererLog, AppendOpensRowsBelowTheLastOne) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(10, 3);
  r.DrawLog({"a"}, {"x", ""}, -1, 0);  // rows: a x "" ""
  c.Take();
  // Rows only added at the end: move to the old last row, line feed, write the new rows.
  r.DrawLog({"a"}, {"x", "", "", "y"}, -1, 0);
  EXPECT_EQ(c.Take(), kBegin + "\r\n" + kErase + "y\r\n" + kErase + kEnd);
  EXPECT_EQ(r.LogHardwareRow(), 5);
  EXPECT_EQ(r.LogViewportTop(), 3);
}

TEST(RendererLog, CursorOutsideBottomStaysHidden) {
  for (int row : {-1, 2}) {
    Capture c;
    Renderer r = Make(c);
    r.Resize(10, 4);
    r.DrawLog({"a"}, {"x", "y"}, row, 0);
    EXPECT_FALSE(Has(c.Take(), "\x1b[?25h")) << row;
  }
}

TEST(RendererLog, ClearAndSetThemeRepaint) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(10, 4);
  r.DrawLog({"a"}, {"x"}, 0, 0);
  c.Take();
  r.Clear();
  EXPECT_EQ(c.Take(), "\x1b_Ga=d\x1b\\\x1b[2J\x1b[3J\x1b[1;1H");
  r.DrawLog({"a"}, {"x"}, 0, 0);
  EXPECT_TRUE(Has(c.Take(), "\x1b[2J\x1b[3J\x1b[1;1H"));

  r.SetTheme(LightTheme());
  r.DrawLog({"a"}, {"x"}, 0, 0);
  const std::string out = c.Take();
  EXPECT_TRUE(Has(out, "\x1b_Ga=d\x1b\\\x1b[2J\x1b[1;1H"));
  EXPECT_FALSE(Has(out, "\x1b[3J"));
}

TEST(RendererLog, ChangeAboveViewportRepaintsKeepingScrollback) {
  for (bool vscode : {false, true}) {
    ScopedEnv env("TERM_PROGRAM", vscode ? std::optional<std::string>("vscode") : std::nullopt);
    env.Set("PELLIX_INLINE_IMAGES", "kitty");
    Capture c;
    Renderer r = NewRenderer(c.Writer(), DarkTheme());
    EXPECT_EQ(r.KeepsScrollback(), vscode);
    r.Resize(10, 3);
    r.DrawLog({"1", "2", "3", "4", "5"}, {"x"}, 0, 0);
    c.Take();
    r.DrawLog({"one", "2", "3", "4", "5"}, {"x"}, 0, 0);
    const std::string out = c.Take();
    const std::string head = vscode ? "\x1b_Ga=d\x1b\\\x1b[H\x1b[0J" : "\x1b_Ga=d\x1b\\\x1b[2J\x1b[1;1H";
    EXPECT_EQ(out.substr(0, kBegin.size() + head.size()), kBegin + head) << vscode;
    EXPECT_FALSE(Has(out, "\x1b[3J"));
    EXPECT_TRUE(Has(out, "one"));
  }
  ScopedEnv env("TERM_PROGRAM", "vscode");
  env.Set("PELLIX_INLINE_IMAGES", "kitty");
  Capture c;
  Renderer r = NewRenderer(c.Writer(), DarkTheme());
  r.Resize(10, 3);
  EXPECT_EQ(c.Take(), "\x1b_Ga=d\x1b\\\x1b[2J\x1b[H\x1b[3J\x1b[1;1H");
}

// Under tmux (which takes an APC sequence for the pane's title) no image-delete sequence is sent,
// even from a kitty window.
TEST(RendererLog, NoImageDeleteUnderTmux) {
  ScopedEnv env("PELLIX_INLINE_IMAGES", std::nullopt);
  env.Set("TMUX", "/tmp/tmux-0/default,1,0");
  env.Set("KITTY_WINDOW_ID", "1");
  env.Set("TERM", "tmux-256color");
  Capture c;
  Renderer r = NewRenderer(c.Writer(), DarkTheme());
  r.Resize(10, 3);
  r.DrawLog({"1"}, {"x"}, 0, 0);
  r.Clear();
  EXPECT_FALSE(Has(c.Take(), "\x1b_G"));
  EXPECT_FALSE(Has(terminalRestoreSequence(), "\x1b_G"));
}

TEST(RendererLog, ShrinkErasesExactlyTheRemovedRows) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(10, 6);
  r.DrawLog({"a"}, {"x", "y", "z"}, -1, 0);  // a x y z ""
  c.Take();
  r.DrawLog({"a"}, {"x"}, -1, 0);  // a x ""
  // Row 2 becomes the blank row; rows 3 and 4 are erased and the cursor ends on row 2.
  EXPECT_EQ(c.Take(), kBegin + "\x1b[2A\r" + kErase + "\x1b[1B\r" + kErase + "\x1b[1B\r" + kErase + "\x1b[2A" + kEnd);
  EXPECT_EQ(r.LogHardwareRow(), 2);
}

// Plays a scripted session onto the screen model and checks after every frame that the screen
// shows exactly the rows the renderer believes are there, with the cursor where it was asked.
TEST(RendererLog, ScreenShowsEveryFrame) {
  constexpr int kCols = 12, kRows = 5;
  Capture c;
  Renderer r = Make(c);
  ScreenModel screen(kCols, kRows);
  r.Resize(kCols, kRows);
  screen.Feed(c.Take());

  std::vector<std::string> chat;
  std::vector<std::string> bottom = {"-----", "> hello"};
  auto frame = [&](int cursorRow, int cursorCol, const char* what) {
    r.DrawLog(chat, bottom, cursorRow, cursorCol);
    screen.Feed(c.Take());
    std::vector<std::string> lines = chat;
    lines.insert(lines.end(), bottom.begin(), bottom.end());
    lines.push_back("");
    const int v = r.LogViewportTop();
    const auto shown = screen.Screen();
    for (int i = 0; i < kRows; ++i) {
      const size_t idx = static_cast<size_t>(v + i);
      const std::string want = idx < lines.size() ? lines[idx].substr(0, kCols) : "";
      ASSERT_EQ(shown[static_cast<size_t>(i)], want) << what << ": screen row " << i;
    }
    if (cursorRow >= 0 && cursorRow < static_cast<int>(bottom.size())) {
      EXPECT_TRUE(screen.CursorVisible()) << what;
      EXPECT_EQ(screen.Row(), static_cast<int>(chat.size()) + cursorRow - v) << what;
      EXPECT_EQ(screen.Col(), cursorCol) << what;
    } else {
      EXPECT_FALSE(screen.CursorVisible()) << what;
    }
    EXPECT_EQ(screen.Row(), r.LogHardwareRow() - v) << what;
    EXPECT_FALSE(screen.Overflowed()) << what;
    EXPECT_EQ(screen.Unknown(), "") << what;
  };

  for (int i = 0; i < 12; ++i) {
    chat.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i), '.'));
    frame(1, 7, "grow");
  }
  // Nothing was repainted, so the scrollback holds the whole transcript in order.
  {
    std::vector<std::string> want;
    for (const auto& l : chat) want.push_back(l.substr(0, kCols));
    want.push_back("-----");
    want.push_back("> hello");
    EXPECT_EQ(screen.History(), want);
  }
  bottom = {"-----", "> hello", "  world", "status"};
  frame(2, 3, "bottom grows");
  bottom = {"-----", "> hi"};
  frame(1, 4, "bottom shrinks");
  chat[10] = "changed";
  frame(1, 4, "row on screen changes");
  frame(-1, 0, "cursor hidden");
  chat[0] = "first changed";
  frame(1, 0, "row above the viewport changes");
  chat.resize(2);
  frame(1, 2, "shrinks by more than the screen");
  chat.push_back("again");
  frame(0, 0, "grows again");
  chat.resize(1);
  frame(1, 1, "shrinks by two");
}

// Leaving puts the cursor on the line under the frame by absolute moves, wherever the mode
// resets left it, so the shell's next line overwrites nothing: a frame that fits leaves the rows
// below it free; one as tall as the screen scrolls up by a line, into the scrollback.
TEST(RendererLog, LeaveGoesBelowTheLastRowDrawn) {
  struct Case {
    const char* what;
    std::vector<std::string> chat;
    std::string bytes;
    std::vector<std::string> history;
  } cases[] = {
      {"fits", {"a", "b"}, "\x1b[4;1H\r\n", {"a", "b", "> x", "", "$ next"}},
      {"taller than the screen", {"1", "2", "3", "4", "5"}, "\x1b[5;1H\r\n", {"1", "2", "3", "4", "5", "> x", "", "$ next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    Renderer r = Make(cap);
    ScreenModel screen(10, 5);
    r.Resize(10, 5);
    r.DrawLog(c.chat, {"> x"}, 0, 3);
    screen.Feed(cap.Take());
    screen.Feed("\x1b[r\x1b[1;1H");  // a scroll-region reset homes the cursor on many terminals
    r.Leave();
    const std::string left = cap.Take();
    EXPECT_EQ(left, c.bytes);
    screen.Feed(left);
    screen.Feed("$ next");
    EXPECT_EQ(screen.History(), c.history);
    EXPECT_EQ(screen.Unknown(), "");
  }

  // Nothing drawn, nothing written; an invalidated frame is still on screen and still left below.
  Capture cap;
  Renderer r = Make(cap);
  r.Resize(10, 5);
  cap.Take();
  r.Leave();
  EXPECT_EQ(cap.Take(), "");
  r.DrawLog({"a"}, {"> x"}, 0, 3);
  r.Invalidate();
  cap.Take();
  r.Leave();
  EXPECT_EQ(cap.Take(), "\x1b[3;1H\r\n");
  r.Leave();
  EXPECT_EQ(cap.Take(), "") << "the frame is forgotten once left";
}

TEST(RendererLog, BackgroundFillsTheScreen) {
  Capture c;
  Renderer r = Make(c, WithBackground());
  r.Resize(4, 4);
  r.DrawLog({"a"}, {"b"}, -1, 0);
  const std::string bar = "\x1b[48;5;234m    \x1b[0m";
  EXPECT_EQ(r.LogLines(), (std::vector<std::string>{"\x1b[48;5;234ma   \x1b[0m", "\x1b[48;5;234mb   \x1b[0m", bar, bar}));
}

TEST(RendererDraw, PadsAtTopAndRewritesOnlyChangedRows) {
  Capture c;
  Renderer r = Make(c);
  r.Draw({"x"}, 0, 0);
  EXPECT_TRUE(c.writes.empty()) << "no size: nothing is drawn";
  r.Resize(5, 3);
  c.Take();
  r.Draw({"a", "b"}, 1, 1);
  EXPECT_EQ(c.Take(), kBegin + "\x1b[1;1H" + kErase + "\x1b[2;1H" + kErase + "a\x1b[3;1H" + kErase + "b" +
                          "\x1b[3;2H\x1b[?25h" + kEnd);
  r.Draw({"a", "c"}, -1, 0);
  EXPECT_EQ(c.Take(), kBegin + "\x1b[3;1H" + kErase + "c" + kEnd);
  // More lines than rows: the last ones stay and the cursor row follows them.
  r.Draw({"0", "1", "2", "3"}, 3, 0);
  EXPECT_TRUE(Has(c.Take(), "\x1b[3;1H\x1b[?25h"));

  Capture bc;
  Renderer br = Make(bc, WithBackground());
  br.Resize(3, 2);
  bc.Take();
  br.Draw({"a"}, -1, 0);
  EXPECT_TRUE(Has(bc.Take(), "\x1b[1;1H" + kErase + "\x1b[48;5;234m   \x1b[0m"));
}

TEST(RendererDraw, ImagesClearTheScreenOnceMore) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(5, 2);
  c.Take();
  const std::string image = "    \x1b_Ga=T;QUJD\x1b\\";
  r.Draw({image}, -1, 0);
  std::string out = c.Take();
  EXPECT_TRUE(Has(out, kBegin + "\x1b[2J\x1b_Ga=d\x1b\\"));
  EXPECT_TRUE(Has(out, image)) << "image rows are neither cut nor painted";
  r.Draw({"text"}, -1, 0);
  out = c.Take();
  EXPECT_TRUE(Has(out, "\x1b[2J"));
  EXPECT_FALSE(Has(out, "\x1b_Ga=d"));
  r.Draw({"text"}, -1, 0);
  EXPECT_FALSE(Has(c.Take(), "\x1b[2J"));
}

TEST(RendererDraw, SelectionRepaintsEveryRow) {
  Capture c;
  Renderer r = Make(c);
  r.Resize(8, 2);
  c.Take();
  const std::string selected = DarkTheme().Highlight("sel");
  r.Draw({"a", selected}, -1, 0);
  c.Take();
  r.Draw({"a", "plain"}, -1, 0);  // selection left the screen: still every row
  EXPECT_TRUE(Has(c.Take(), "\x1b[1;1H"));
  r.Draw({"a", "plain"}, -1, 0);
  EXPECT_EQ(c.Take(), kBegin + kEnd);
}

}  // namespace
}  // namespace pellix::tui
