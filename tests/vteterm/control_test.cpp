#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_fixture.h"
#include "vteterm/numbers.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

using testing::Dots;
using testing::Fed;

TEST(Control, Numbers) {
  struct IntCase {
    const char* text;
    int def, want;
  };
  const IntCase ints[] = {
      {"5;3", 1, 5},   {"", 7, 7},          {"x", 7, 7},         {"0", 1, 0},
      {"00", 1, 0},    {"000", 1, 0},       {"0000", 1, 1},      {"0;1", 9, 9},
      {"  12x", 0, 12}, {"-4", 0, -4},      {"+4", 0, 4},        {"99999999999999999999", 0, 2147483647},
      {"-99999999999", 0, -2147483647},
  };
  for (const IntCase& c : ints) EXPECT_EQ(parseInt(c.text, c.def), c.want) << c.text;

  struct ParamsCase {
    const char* text;
    std::vector<int> want;
  };
  const ParamsCase lists[] = {
      {"1;;2", {1, 2}},
      {"38:2::1:2:3", {38, 2, 1, 2, 3}},
      {"", {}},
      {";x;4,5;", {0, 4, 5}},
      {"-1;77777777777", {-1, 2147483647}},
  };
  for (const ParamsCase& c : lists) {
    int out[kMaxParams];
    const int n = parseCSIParams(c.text, out);
    EXPECT_EQ(std::vector<int>(out, out + n), c.want) << c.text;
  }

  struct CupCase {
    const char* text;
    int row, col;
  };
  const CupCase cups[] = {{"", 0, 0}, {"5", 4, 0}, {"5;7", 4, 6}, {";7", 0, 6}, {"0;0", 0, 0}, {"3;4;9", 2, 3}, {"-2;-2", 0, 0}};
  for (const CupCase& c : cups) {
    const CupPosition p = parseCUP(c.text);
    EXPECT_EQ(p.row, c.row) << c.text;
    EXPECT_EQ(p.col, c.col) << c.text;
  }
}

TEST(Control, CursorMovement) {
  struct Case {
    const char* seq;  // written after the cursor was put on row 5, column 5 (1-based) of 10 x 8
    int cx, cy;
    bool pendingWrap;
  };
  const Case cases[] = {
      {"\x1b[A", 4, 3, false},      {"\x1b[0A", 4, 4, false},    {"\x1b[5;3A", 4, 0, false},
      {"\x1b[999B", 4, 7, false},   {"\x1b[2C", 6, 4, false},    {"\x1b[99C", 9, 4, false},
      {"\x1b[3D", 1, 4, false},     {"\x1b[-2A", 4, 6, false},   {"\x1b[2E", 0, 6, false},
      {"\x1b[9F", 0, 0, false},     {"\x1b[3G", 2, 4, false},    {"\x1b[0G", 0, 4, false},
      {"\x1b[H", 0, 0, false},      {"\x1b[3;7H", 6, 2, false},  {"\x1b[99;99f", 9, 7, false},
      {"\x1b[2d", 4, 1, false},     {"\x1b[0d", 4, 0, false},    {"\x1b[s\x1b[H\x1b[u", 4, 4, false},
      {"\x1b[10Gx", 9, 4, true},    {"\x1b[10Gx\x1b[A", 9, 3, false},
  };
  for (const Case& c : cases) {
    VirtualTerminal vt(10, 8);
    vt.Write("\x1b[5;5H");
    vt.Write(c.seq);
    EXPECT_EQ(vt.CursorXY(), std::make_pair(c.cx, c.cy)) << testing::Dots(vt) << " after " << c.seq + 1;
    EXPECT_EQ(vt.PendingWrap(), c.pendingWrap) << c.seq + 1;
  }
  // Moves ignore the scroll region; restoring without a save goes to 0,0.
  EXPECT_EQ(Fed(10, 8, "\x1b[2;4r\x1b[999B").CursorXY(), std::make_pair(0, 7));
  EXPECT_EQ(Fed(10, 8, "\x1b[5;5H\x1b[u").CursorXY(), std::make_pair(0, 0));
}

TEST(Control, EraseInsertDelete) {
  struct Case {
    const char* name;
    const char* seq;  // after "abcde", "fghij", "klmno" on 5 x 3 and the cursor on row 2, column 3
    const char* screen;
    int cx, cy;
  };
  const Case cases[] = {
      {"erase below", "\x1b[J", "abcde\nfg...\n.....", 2, 1},
      {"erase above through the cursor", "\x1b[1J", ".....\n...ij\nklmno", 2, 1},
      {"erase all", "\x1b[2J", ".....\n.....\n.....", 2, 1},
      {"erase all and scrollback", "\x1b[3J", ".....\n.....\n.....", 2, 1},
      {"erase in display: unknown value", "\x1b[4J", "abcde\nfghij\nklmno", 2, 1},
      {"erase line right", "\x1b[K", "abcde\nfg...\nklmno", 2, 1},
      {"erase line right for unknown values", "\x1b[7K", "abcde\nfg...\nklmno", 2, 1},
      {"erase line left", "\x1b[1K", "abcde\n...ij\nklmno", 2, 1},
      {"erase line", "\x1b[2K", "abcde\n.....\nklmno", 0, 1},
      {"insert characters", "\x1b[2@", "abcde\nfg..h\nklmno", 2, 1},
      {"insert past the end", "\x1b[99@", "abcde\nfg...\nklmno", 2, 1},
      {"insert zero", "\x1b[0@", "abcde\nfghij\nklmno", 2, 1},
      {"delete characters", "\x1b[2P", "abcde\nfgj..\nklmno", 2, 1},
      {"delete past the end", "\x1b[99P", "abcde\nfg...\nklmno", 2, 1},
      {"erase characters", "\x1b[2X", "abcde\nfg..j\nklmno", 2, 1},
      {"erase characters stops at the row's end", "\x1b[99X", "abcde\nfg...\nklmno", 2, 1},
      {"insert lines", "\x1b[L", "abcde\n.....\nfghij", 2, 1},
      {"insert lines past the region", "\x1b[9L", "abcde\n.....\n.....", 2, 1},
      {"delete lines", "\x1b[M", "abcde\nklmno\n.....", 2, 1},
      {"delete lines past the region", "\x1b[9M", "abcde\n.....\n.....", 2, 1},
      {"insert lines outside the region", "\x1b[1;2r\x1b[3;3H\x1b[L", "abcde\nfghij\nklmno", 2, 2},
      {"delete lines outside the region", "\x1b[1;2r\x1b[3;3H\x1b[M", "abcde\nfghij\nklmno", 2, 2},
      {"insert lines inside a region", "\x1b[1;2r\x1b[1;1H\x1b[L", ".....\nabcde\nklmno", 0, 0},
      {"scroll up", "\x1b[S", "fghij\nklmno\n.....", 2, 1},
      {"scroll down", "\x1b[2T", ".....\n.....\nabcde", 2, 1},
      {"scroll up in a region", "\x1b[2;3r\x1b[S", "abcde\nklmno\n.....", 0, 0},
      {"scroll down in a region", "\x1b[2;3r\x1b[T", "abcde\n.....\nfghij", 0, 0},
      {"scroll zero times", "\x1b[0S\x1b[0T", "abcde\nfghij\nklmno", 2, 1},
      {"valid region homes the cursor", "\x1b[2;3r", "abcde\nfghij\nklmno", 0, 0},
      {"region with top >= bottom ignored", "\x1b[3;3r\x1b[3;2r", "abcde\nfghij\nklmno", 2, 1},
      {"region past the screen ignored", "\x1b[1;4r", "abcde\nfghij\nklmno", 2, 1},
      {"region with an empty top", "\x1b[;2r\x1b[3;1H\x1b[L", "abcde\nfghij\nklmno", 0, 2},
      {"unsupported functions ignored", "\x1b[4h\x1b[2 q\x1b[>4;1m\x1b[<1A\x1b[=5c", "abcde\nfghij\nklmno", 2, 1},
  };
  for (const Case& c : cases) {
    VirtualTerminal vt(5, 3);
    vt.Write("abcde\r\nfghij\r\nklmno\x1b[2;3H");
    vt.TakeResponses();
    vt.Write(c.seq);
    EXPECT_EQ(Dots(vt), c.screen) << c.name;
    EXPECT_EQ(vt.CursorXY(), std::make_pair(c.cx, c.cy)) << c.name;
  }
  // Erasing takes the default colours, never the pen's background.
  VirtualTerminal vt(3, 1);
  vt.Write("\x1b[41mab\x1b[1G\x1b[K");
  EXPECT_EQ(vt.RowAttrs(0)[0], CellAttr{});
  // Scrolling up keeps the rows that leave row 0 of the main screen.
  VirtualTerminal sb(2, 2);
  sb.Write("a\r\nb\x1b[2S");
  EXPECT_EQ(sb.RenderedScrollbackLines(), (std::vector<std::string>{"a", "b"}));
}

TEST(Control, GraphicRendition) {
  struct Case {
    const char* seq;  // then "x" is printed and read back
    const char* fg;
    const char* bg;
    bool bold;
  };
  const Case cases[] = {
      {"\x1b[1;31;42m", "#800000", "#008000", true},
      {"\x1b[1;31m\x1b[m", "", "", false},
      {"\x1b[1;31m\x1b[0m", "", "", false},
      {"\x1b[1;31m\x1b[;m", "#800000", "", true},
      {"\x1b[1;31m\x1b[22;39m", "", "", false},
      {"\x1b[44m\x1b[49m", "", "", false},
      {"\x1b[97;100m", "#FFFFFF", "#808080", false},
      {"\x1b[90;107m", "#808080", "#FFFFFF", false},
      {"\x1b[38;5m", "", "", false},
      {"\x1b[38;5;196m", "#FF0000", "", false},
      {"\x1b[38;5;300m", "#00CCCC", "", false},
      {"\x1b[48;5;-1m", "", "#111111", false},
      {"\x1b[38;2;255;0;0m", "#FF0000", "", false},
      {"\x1b[38:2::1:2:3m", "#010203", "", false},
      {"\x1b[48;2;1;2m", "", "", true},  // too short: 2 and 1 read as attributes
      {"\x1b[38;2;300;-5;16m", "#FF0010", "", false},
      {"\x1b[38;2;1;2;3;1m", "#010203", "", true},
      {"\x1b[38;1m", "", "", true},
      {"\x1b[3;4;5;7;9m", "", "", false},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(4, 1, std::string(c.seq) + "x");
    const StyledCell cell = vt.StyledCellAt(0, 0);
    EXPECT_EQ(cell.FG, c.fg) << c.seq + 1;
    EXPECT_EQ(cell.BG, c.bg) << c.seq + 1;
    EXPECT_EQ(cell.Bold, c.bold) << c.seq + 1;
  }
}

TEST(Control, Palette) {
  const char* base[16] = {"#000000", "#800000", "#008000", "#808000", "#000080", "#800080", "#008080", "#C0C0C0",
                          "#808080", "#FF0000", "#00FF00", "#FFFF00", "#0000FF", "#FF00FF", "#00FFFF", "#FFFFFF"};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ansi256Color(i), base[i]) << i;
  struct Case {
    int n;
    const char* want;
  };
  const Case cases[] = {
      {16, "#000000"},  {17, "#000033"},  {18, "#000066"},  {19, "#000099"},  {20, "#0000CC"},
      {21, "#0000FF"},  {22, "#003300"},  {52, "#330000"},  {59, "#333333"},  {196, "#FF0000"},
      {226, "#FFFF00"}, {231, "#FFFFFF"}, {232, "#080808"}, {233, "#080808"}, {234, "#080808"},
      {235, "#090909"}, {244, "#0D0D0D"}, {254, "#111111"}, {255, "#111111"},
  };
  for (const Case& c : cases) EXPECT_EQ(ansi256Color(c.n), c.want) << c.n;
}

// Every reply, byte for byte.
TEST(Control, Replies) {
  struct Case {
    const char* seq;  // on 80 x 24 with the cursor on row 3, column 7 (1-based)
    std::string reply;
  };
  const Case cases[] = {
      {"\x1b[c", "\x1b[?6c"},
      {"\x1b[0c", "\x1b[?6c"},
      {"\x1b[1c", "\x1b[?6c"},
      {"\x1b[=c", "\x1b[?6c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[>0c", "\x1b[>1;10;0c"},
      {"\x1b[>q", "\x1bP>|vteterm(TALMO)\x1b\\"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[6n", "\x1b[3;7R"},
      {"\x1b[?6n", "\x1b[?3;7R"},
      {"\x1b[7n\x1b[?5n", ""},
      {"\x1b[?2026$p", "\x1b[?2026;0$y"},
      {"\x1b[?1$p", "\x1b[?1;0$y"},
      {"\x1b[?$p", "\x1b[?0;0$y"},
      {"\x1b[2026$p", ""},
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b[>5u\x1b[?u", "\x1b[?5u"},
      {"\x1b[?1u", ""},
      {"\x1b[14t", "\x1b[4;384;640t"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[8;50;100t\x1b[t", ""},
      {"\x1b]10;?\x07", "\x1b]10;rgb:c0c0/c0c0/c0c0\x07"},
      {"\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x07"},
      {"\x1b]12;?\x07", "\x1b]12;rgb:c0c0/c0c0/c0c0\x07"},
      {"\x1b]19;?\x07", "\x1b]19;rgb:c0c0/c0c0/c0c0\x07"},
      {"\x1b]17;x;?\x07", "\x1b]17;rgb:c0c0/c0c0/c0c0\x07"},
      {"\x1b]13;\x07\x1b]1;?\x07\x1b]10;red\x07", ""},
      {"\x1b]4;1;?\x07", "\x1b]4;1;rgb:8080/0000/0000\x07"},
      {"\x1b]4;300;?\x07", "\x1b]4;300;rgb:0000/CCCC/CCCC\x07"},
      {"\x1b]4;x;?\x07", "\x1b]4;0;rgb:0000/0000/0000\x07"},
      {"\x1b]0;title\x07\x1b]8;;http://x\x1b\\", ""},
      {"\x1bP+q544e\x1b\\", std::string("\x1bP0+r\x1b\\")},
      {"\x1bPq#0\x1b\\", ""},
      {"\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\", "\x1b_Gi=31;ENOTSUPPORTED\x1b\\"},
      {"\x1b_Ga=q,i=5;AAAA\x1b\\", "\x1b_Gi=5;ENOTSUPPORTED\x1b\\"},
      {"\x1b_Ga=q;AAAA\x1b\\\x1b_Gi=1,a=T\x1b\\\x1b_xa=q,i=1\x1b\\", ""},
      {"\x1bXa=q\x1b\\\x1b^+q\x1b\\", ""},
      {"\x1b[6n\x1b[c", "\x1b[3;7R\x1b[?6c"},
  };
  for (const Case& c : cases) {
    VirtualTerminal vt(80, 24);
    vt.Write("\x1b[3;7H");
    vt.Write(c.seq);
    EXPECT_EQ(vt.TakeResponses(), c.reply) << c.seq + 1;
    EXPECT_EQ(vt.TakeResponses(), "");
  }
  // The OSC 4 answer repeats each of the palette text's digit pairs.
  VirtualTerminal vt(8, 2);
  vt.Write("\x1b]4;9;?\x07\x1b]4;-1;?\x07");
  EXPECT_EQ(vt.TakeResponses(), "\x1b]4;9;rgb:FFFF/0000/0000\x07\x1b]4;-1;rgb:1111/1111/1111\x07");
}

TEST(Control, StringsAreBoundedAndEndAsTerminalsEndThem) {
  VirtualTerminal vt(8, 2);
  // Any ESC ends a string, and starts a sequence of its own: the query is cut short, and what
  // follows is drawn.
  vt.Write("\x1b]10;\x1b[1;1Hx?\x07");
  EXPECT_EQ(vt.TakeResponses(), "");
  EXPECT_EQ(vt.RowText(0), "x?");
  // CAN and SUB cancel it; BEL ends it.
  EXPECT_EQ(Fed(8, 1, "\x1b]0;t\x18" "ab").RowText(0), "ab");
  EXPECT_EQ(Fed(8, 1, "\x1b_Gt\x1a" "ab").RowText(0), "ab");
  EXPECT_EQ(Fed(8, 1, "\x1b]0;t\x07" "ab").RowText(0), "ab");
  EXPECT_EQ(Fed(8, 1, "\x1bPq\x07" "ab").RowText(0), "ab");
  // A title left open is ended by the next sequence a program writes: its drawing is not lost.
  EXPECT_EQ(Fed(8, 1, "\x1b]0;title\x1b[?2026h\x1b[1;3Hab\x1b[?2026l\x1b]0;again").RowText(0), "  ab");
  vt.Write("\x1b[2J\x1b[H");
  // A body keeps its first 512 bytes: the query's ";?" past them is not seen.
  vt.Write("\x1b]4;1" + std::string(600, '0') + ";?\x07");
  EXPECT_EQ(vt.TakeResponses(), "");
  // A control sequence keeps its first 256 bytes; its final byte still names the function.
  vt.Write("\x1b[" + std::string(300, '1') + "A\x1b[" + std::string(300, ';') + "5n");
  EXPECT_EQ(vt.TakeResponses(), "");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(0, 0));
  vt.Write("\x1b[6" + std::string(300, ';') + "n");
  EXPECT_EQ(vt.TakeResponses(), "\x1b[1;1R");
  EXPECT_EQ(Dots(vt), "........\n........");
}

TEST(Control, RepliesQueueIsBounded) {
  VirtualTerminal vt(8, 2);
  std::string queries;
  for (int i = 0; i < 100000; ++i) queries += "\x1b[>q";
  for (int i = 0; i < 3; ++i) vt.Write(queries);
  EXPECT_LE(vt.ResponsesSize(), kMaxResponses);
  EXPECT_GT(vt.ResponsesSize(), kMaxResponses - 32);
  vt.TakeResponses();
  vt.Write("\x1b[c");
  EXPECT_EQ(vt.TakeResponses(), "\x1b[?6c");
}

TEST(Control, ModesAndKeyboardFlags) {
  VirtualTerminal vt(8, 2);
  vt.Write("\x1b[?1h");
  EXPECT_TRUE(vt.ApplicationCursorKeys());
  vt.Write("\x1b[?25;1l");
  EXPECT_FALSE(vt.ApplicationCursorKeys());

  vt.Write("\x1b[>1u\x1b[>3u");
  EXPECT_EQ(vt.KeyboardFlags(), 3);
  EXPECT_EQ(vt.KeyboardStackDepth(), 2u);
  vt.Write("\x1b[=9;2u");  // replaces the flags whatever the mode number
  EXPECT_EQ(vt.KeyboardFlags(), 9);
  vt.Write("\x1b[<5u");  // pops both: the flags from before the first push
  EXPECT_EQ(vt.KeyboardFlags(), 0);
  EXPECT_EQ(vt.KeyboardStackDepth(), 0u);
  vt.Write("\x1b[>7u\x1b[<0u");
  EXPECT_EQ(vt.KeyboardFlags(), 7);
  vt.Write("\x1b[<u");
  EXPECT_EQ(vt.KeyboardFlags(), 0);

  // The stack keeps its newest 4,096 entries.
  std::string pushes;
  for (int i = 1; i <= 5000; ++i) pushes += "\x1b[>" + std::to_string(i) + "u";
  vt.Write(pushes);
  EXPECT_EQ(vt.KeyboardStackDepth(), kMaxKeyboardStack);
  vt.Write("\x1b[<99999u");
  EXPECT_EQ(vt.KeyboardFlags(), 5000 - static_cast<int>(kMaxKeyboardStack));
  EXPECT_EQ(vt.KeyboardStackDepth(), 0u);
}

// A row keeps its soft wrap only while its end still holds the line that wrapped there: wherever
// its end is blanked or written over, or the row below moves away, earlier output no longer joins
// what is drawn on those rows later (a prompt drawn over erased output read as one line).
TEST(Control, TheSoftWrapEndsWhereTheRowsEndIsRewritten) {
  struct Case {
    const char* name;
    const char* then;
    bool wrapped;
  } cases[] = {
      {"erase below from the row's start", "\x1b[1;1H\x1b[J", false},
      {"erase below from inside the row", "\x1b[1;4H\x1b[0J", false},
      {"erase to the end of the line", "\x1b[1;5H\x1b[K", false},
      {"erase the line", "\x1b[1;5H\x1b[2K", false},
      {"erase the screen", "\x1b[2J", false},
      {"erase above through the last column", "\x1b[2;1H\x1b[1;10H\x1b[1K", false},
      {"the row written again to its end, then a new line", "\x1b[1;1H0123456789\r\n", false},
      {"only the last column written over", "\x1b[1;10HX\r", false},
      {"a wide character written at the last column", "\x1b[1;9H\xe4\xb8\x80\r", false},
      {"characters deleted", "\x1b[1;5H\x1b[P", false},
      {"characters inserted", "\x1b[1;5H\x1b[@", false},
      {"characters erased to the end", "\x1b[1;5H\x1b[6X", false},
      {"a line inserted below it", "\x1b[2;1H\x1b[L", false},
      {"the line below deleted", "\x1b[2;1H\x1b[M", false},
      {"scrolled down", "\x1b[T", false},
      // Its end untouched: the line still goes on below.
      {"a character written inside the row", "\x1b[1;3HX", true},
      {"erased up to inside the row", "\x1b[1;5H\x1b[1K", true},
      {"characters erased inside the row", "\x1b[1;2H\x1b[2X", true},
      {"erase below from the next row", "\x1b[3;1H\x1b[J", true},
      {"the next row written", "\x1b[2;1Hxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTerminal vt = Fed(10, 5, "0123456789ab");
    ASSERT_TRUE(vt.RowWrapped(0));
    vt.Write(c.then);
    EXPECT_EQ(vt.RowWrapped(0), c.wrapped);
  }
  // A line that wraps on the bottom row goes on in the row scrolled in, and keeps going on there.
  VirtualTerminal vt = Fed(10, 2, "0123456789abcdefghijKL");
  EXPECT_EQ(vt.Screen(), (std::vector<std::string>{"abcdefghij", "KL"}));
  EXPECT_TRUE(vt.RowWrapped(0));
  // A row rewritten to its end and wrapped again is wrapped.
  vt = Fed(10, 5, "0123456789ab\x1b[1;1H\x1b[K0123456789cd");
  EXPECT_TRUE(vt.RowWrapped(0));
}

// A character that takes no cell (a combining mark, a joiner) joins the character before it, so the
// row's text shows it. With none to join (a cursor move onto a blank) it stands under the cursor,
// which the row's text does not show: the cell is flagged until it is written over or erased,
// through scrolling and resizing; the rest of the row is not.
TEST(Control, ACellNotesACharacterItsTextDoesNotShow) {
  VirtualTerminal vt = Fed(20, 4, "cafe\xcc\x81 ok\r\nplain\r\na\xe2\x80\x8d" "b");
  for (int y = 0; y < 4; ++y) EXPECT_FALSE(vt.RowHasUnseen(y));
  EXPECT_EQ(vt.Screen(), (std::vector<std::string>{"cafe\xcc\x81 ok", "plain", "a\xe2\x80\x8d" "b"}));
  vt.Write("\x1b[2;10H\xcc\x81");
  EXPECT_TRUE(vt.RowHasUnseen(1));
  vt.Write("\x1b[2;1Hprompt");  // written beside it: the flagged cell still stands
  EXPECT_TRUE(vt.RowHasUnseen(1));
  vt.Write("\x1b[2;10Hx");
  EXPECT_FALSE(vt.RowHasUnseen(1));
  EXPECT_EQ(vt.Screen()[1], "prompt   x");
  vt.Write("\x1b[2;14H\xcc\x81\x1b[2;12H\x1b[K");  // erased from inside the row, its cell with it
  EXPECT_FALSE(vt.RowHasUnseen(1));
  vt.Write("\x1b[3;14H\xe2\x80\x8c");
  EXPECT_TRUE(vt.RowHasUnseen(2));
  vt.Resize(30, 4);
  EXPECT_TRUE(vt.RowHasUnseen(2));
  vt.Write("\x1b[4;1H\r\n\r\n");  // two rows scrolled up: row 2 is row 0 now
  EXPECT_TRUE(vt.RowHasUnseen(0));
  EXPECT_FALSE(vt.RowHasUnseen(2));
  vt.Write("\x1b[1;3H\x1b[P");  // a character deleted before it: the flag moves with its cell
  EXPECT_TRUE(vt.RowHasUnseen(0));
  vt.Write("\x1b[1;13Hy");
  EXPECT_FALSE(vt.RowHasUnseen(0));
  vt.Write("\x1b[2;5H\xcc\x81\x1b[2J");
  for (int y = 0; y < 4; ++y) EXPECT_FALSE(vt.RowHasUnseen(y));
}

}  // namespace
}  // namespace talmo::vteterm
