#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vt_fixture.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

using testing::Fed;
using Lines = std::vector<std::string>;

constexpr const char* kFG = "#FFFFFF";
constexpr const char* kBG = "#000000";
const std::string kDefaults = "\x1b[0;38;2;255;255;255;48;2;0;0;0m";
const std::string kReset = "\x1b[0m";

TEST(Readers, NewTerminal) {
  const VirtualTerminal vt(80, 24);
  EXPECT_EQ(vt.Screen(), Lines{});
  EXPECT_EQ(vt.StyledLines(kFG, kBG), Lines{});
  EXPECT_EQ(vt.RenderedScrollbackLines(), Lines{});
  EXPECT_FALSE(vt.Dirty());
  std::string want;
  for (int y = 0; y < 24; ++y) want += (y ? "\n" : "") + std::string(80, ' ');
  EXPECT_EQ(vt.String(), want);
  EXPECT_EQ(vt.Stats(), "vt{rows=24 cols=80 cx=0 cy=0}");
  EXPECT_EQ(Fed(80, 24, "\x1b[3;5H").Stats(), "vt{rows=24 cols=80 cx=4 cy=2}");
}

TEST(Readers, PlainLines) {
  const VirtualTerminal vt = Fed(6, 4, "a  b  \r\n\r\n\xe4\xb8\xad" "c");
  EXPECT_EQ(vt.Screen(), (Lines{"a  b", "", "\xe4\xb8\xad" "c"}));
  EXPECT_EQ(vt.PlainTextLines(), vt.Screen());
  EXPECT_EQ(vt.RenderedLines(), vt.Screen());
  EXPECT_EQ(vt.ScreenSnapshot()[2], (std::vector<char32_t>{U'\u4e2d', U' ', U'c', U' ', U' ', U' '}));
  EXPECT_EQ(vt.String(), "a  b  \n      \n\xe4\xb8\xad c   \n      ");
  // An explicit blank holds a character: dirty, and a styled row, though the plain row is empty.
  const VirtualTerminal blank = Fed(3, 2, " ");
  EXPECT_TRUE(blank.Dirty());
  EXPECT_EQ(blank.Screen(), Lines{});
  EXPECT_EQ(blank.StyledLines(kFG, kBG), Lines{kDefaults + "   " + kReset});
  // Scrollback rows: none dropped, empty ones included, wide characters written once.
  const VirtualTerminal sb = Fed(4, 1, "\xe4\xb8\xad" "x\n\nb");
  EXPECT_EQ(sb.ScrollbackHeight(), 0);
  const VirtualTerminal sb2 = Fed(4, 2, "\xe4\xb8\xad" "x\r\n\r\n\r\nb ");
  EXPECT_EQ(sb2.RenderedScrollbackLines(), (Lines{"\xe4\xb8\xad" "x", "", "", "b"}));
}

TEST(Readers, Cells) {
  const VirtualTerminal vt = Fed(4, 2, "\x1b[1;32;44mA\xe4\xb8\xad");
  EXPECT_EQ(vt.CellAt(0, 0), U'A');
  EXPECT_EQ(vt.CellText(1, 0), "\xe4\xb8\xad");
  for (auto [x, y] : {std::pair{-1, 0}, {4, 0}, {0, 2}, {0, -1}, {2, 0}, {3, 0}}) {
    EXPECT_EQ(vt.CellAt(x, y), U' ') << x << "," << y;
    EXPECT_EQ(vt.CellText(x, y), " ");
    EXPECT_EQ(vt.StyledCellAt(x, y), (StyledCell{U' ', "", "", false})) << x << "," << y;
  }
  EXPECT_EQ(vt.StyledCellAt(0, 0), (StyledCell{U'A', "#008000", "#000080", true}));

  const auto screen = vt.StyledScreen("#abcdef", "#123456");
  ASSERT_EQ(screen.size(), 2u);
  ASSERT_EQ(screen[0].size(), 4u);
  EXPECT_EQ(screen[0][1], (StyledCell{U'\u4e2d', "#008000", "#000080", true}));
  EXPECT_EQ(screen[0][2], (StyledCell{U' ', "#abcdef", "#123456", false}));
  EXPECT_EQ(Fed(2, 1, "\x1b[31mq").StyledScreen("", "#123456")[0][0], (StyledCell{U'q', "#800000", "#123456", false}));
}

TEST(Readers, StyledLines) {
  struct Case {
    const char* name;
    int width;
    std::string bytes;
    std::string fg, bg;
    Lines want;
  };
  const Case cases[] = {
      {"two characters on ten columns", 10, "ab", kFG, kBG, {kDefaults + "ab" + std::string(8, ' ') + kReset}},
      {"bold then plain in the same colours", 4, "\x1b[1mB\x1b[22mn", kFG, kBG,
       {"\x1b[0;1;38;2;255;255;255;48;2;0;0;0mB" + kDefaults + "n  " + kReset}},
      {"bold colour example", 1, "\x1b[1;38;2;255;0;0m!", "#FF0000", "#000000",
       {"\x1b[0;1;38;2;255;0;0;48;2;0;0;0m!" + kReset}},
      {"colour change, then back to the defaults", 4, "\x1b[31mR\x1b[0mn", kFG, kBG,
       {"\x1b[0;38;2;128;0;0;48;2;0;0;0mR" + kDefaults + "n  " + kReset}},
      {"defaults restored after the content", 3, "\x1b[41mX", kFG, kBG,
       {"\x1b[0;38;2;255;255;255;48;2;128;0;0mX" + kDefaults + "  " + kReset}},
      {"bold last character: the defaults' style before the fill", 3, "\x1b[1mX", kFG, kBG,
       {"\x1b[0;1;38;2;255;255;255;48;2;0;0;0mX" + kDefaults + "  " + kReset}},
      {"rows without characters between rows with some", 3, "a\r\n\r\nb", kFG, kBG,
       {kDefaults + "a  " + kReset, kDefaults + "   " + kReset, kDefaults + "b  " + kReset}},
      {"wide character written once, its half ends the content", 4, "\xe4\xb8\xad", kFG, kBG,
       {kDefaults + "\xe4\xb8\xad  " + kReset}},
      {"blank cells inside the content", 5, "a\x1b[3Gb", kFG, kBG, {kDefaults + "a b  " + kReset}},
      {"empty defaults give no colour parameters", 3, "\x1b[34mz", "", "",
       {"\x1b[0;38;2;0;0;128mz\x1b[0m  " + kReset}},
      {"a default that is no colour text", 2, "z", "red", "#00000", {"\x1b[0mz " + kReset}},
      {"lower-case default differs from the same stored colour", 3, "\x1b[38;2;255;255;255mW\x1b[39mw", "#ffffff", kBG,
       {"\x1b[0;38;2;255;255;255;48;2;0;0;0mW\x1b[0;38;2;255;255;255;48;2;0;0;0mw " + kReset}},
      {"full row: no fill", 2, "xy", kFG, kBG, {kDefaults + "xy" + kReset}},
      {"an emoji with its skin tone is one character", 5, "\U0001F44D\U0001F3FDa", kFG, kBG,
       {kDefaults + "\U0001F44D\U0001F3FDa  " + kReset}},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(c.width, 3, c.bytes);
    EXPECT_EQ(vt.StyledLines(c.fg, c.bg), c.want) << c.name;
  }
}

TEST(Readers, PortableFormBlanksVariationSelectors) {
  // U+2764 U+FE0F: the selector joins the heart's cell, and the portable form leaves it out.
  const VirtualTerminal vt = Fed(4, 1, "\xe2\x9d\xa4\xef\xb8\x8f" "a");
  EXPECT_EQ(vt.StyledLines(kFG, kBG), Lines{kDefaults + "\xe2\x9d\xa4\xef\xb8\x8f" "a  " + kReset});
  EXPECT_EQ(vt.PortableStyledLines(kFG, kBG), Lines{kDefaults + "\xe2\x9d\xa4" "a  " + kReset});
  EXPECT_EQ(Fed(4, 1, "x\xef\xb8\x8e").PortableStyledLines(kFG, kBG), Lines{kDefaults + "x   " + kReset});
  // A selector with no character to join keeps a cell of its own: a blank in the portable form.
  const VirtualTerminal alone = Fed(4, 1, "\x1b[3G\xef\xb8\x8f");
  EXPECT_EQ(alone.StyledLines(kFG, kBG), Lines{kDefaults + "  \xef\xb8\x8f " + kReset});
  EXPECT_EQ(alone.PortableStyledLines(kFG, kBG), Lines{kDefaults + "    " + kReset});
}

// The tail is the end of the full list, counted from the last row that holds a character.
TEST(Readers, StyledTailLinesAreTheEndOfStyledLines) {
  const VirtualTerminal vt = Fed(5, 6, "a\r\n\x1b[31mb\x1b[m\r\n\r\nd\xef\xb8\x8f\r\n");  // rows 5-6 blank
  for (const bool portable : {false, true}) {
    const Lines all = portable ? vt.PortableStyledLines(kFG, kBG) : vt.StyledLines(kFG, kBG);
    ASSERT_EQ(all.size(), 4u);
    for (int rows : {-1, 0, 1, 3, 4, 6}) {
      const size_t keep = std::min<size_t>(static_cast<size_t>(std::max(rows, 0)), all.size());
      EXPECT_EQ(vt.StyledTailLines(kFG, kBG, rows, portable), Lines(all.end() - static_cast<long>(keep), all.end()))
          << "rows " << rows << " portable " << portable;
    }
  }
  EXPECT_EQ(VirtualTerminal(4, 3).StyledTailLines(kFG, kBG, 2, false), Lines{});
}

TEST(Readers, StyledScrollback) {
  VirtualTerminal vt(3, 2);
  vt.Write("\x1b[32mg\x1b[m\r\n\r\nz\xef\xb8\x8f");
  ASSERT_EQ(vt.ScrollbackHeight(), 1);
  const std::string green = "\x1b[0;38;2;0;128;0;48;2;0;0;0mg" + kDefaults + "  " + kReset;
  const std::string blank = kDefaults + "   " + kReset;
  EXPECT_EQ(vt.StyledScrollbackLines(kFG, kBG), (Lines{green, blank, kDefaults + "z\xef\xb8\x8f  " + kReset}));
  EXPECT_EQ(vt.PortableStyledScrollbackLines(kFG, kBG), (Lines{green, blank, kDefaults + "z  " + kReset}));
  // A scrollback row keeps the width it was pushed with.
  vt.Write("\x1b[?1049h\x1b[?1049l");
  vt.Write("\r\n\r\n");
  vt.Resize(5, 2);
  vt.Write("abc\r\n\r\n");
  EXPECT_EQ(vt.ScrollbackCells(0).size(), 5u);
}

TEST(Readers, Minimap) {
  VirtualTerminal vt(4, 4);
  vt.Write("ab\xe4\xb8\xad\r\n\x1b[31mef\x1b[m\r\n\r\nmn");
  // Large enough: the styled lines.
  EXPECT_EQ(vt.Minimap(4, 4, kFG, kBG), vt.StyledLines(kFG, kBG));
  EXPECT_EQ(vt.Minimap(9, 9, kFG, kBG), vt.StyledLines(kFG, kBG));
  // Columns wide enough, rows sampled: rows 0 and 2 of 4; row 2 is empty and ends the list early.
  EXPECT_EQ(vt.Minimap(4, 2, kFG, kBG), (Lines{kDefaults + "ab\xe4\xb8\xad " + kReset}));
  // Two columns of four: columns 0 and 2; every output row is closed, nothing pads it.
  EXPECT_EQ(vt.Minimap(2, 4, kFG, kBG),
            (Lines{kDefaults + "a\xe4\xb8\xad" + kReset, "\x1b[0;38;2;128;0;0;48;2;0;0;0me" + kDefaults + " " + kReset,
                   kDefaults + "  " + kReset, kDefaults + "m " + kReset}));
  // Zero columns: one column sampled; a continuation cell is a blank.
  EXPECT_EQ(vt.Minimap(0, 1, kFG, kBG), (Lines{kDefaults + "a" + kReset}));
  EXPECT_EQ(Fed(4, 1, "\xe4\xb8\xad" "cd").Minimap(2, 1, kFG, kBG), (Lines{kDefaults + "\xe4\xb8\xad" "c" + kReset}));
  EXPECT_EQ(Fed(4, 1, "a\xe4\xb8\xad").Minimap(2, 1, kFG, kBG), (Lines{kDefaults + "a " + kReset}));
  EXPECT_EQ(VirtualTerminal(4, 4).Minimap(2, 2, kFG, kBG), Lines{});
}

// A C1 control (U+0080-U+009F) written as UTF-8 takes no cell, so no reader hands one on to the
// terminal the screen is drawn on: an OSC 52 opened by U+009D and closed by U+009C leaves only
// its text, and a line of nothing but C1 controls leaves the screen clean.
TEST(Readers, NoReaderGivesOutAC1Control) {
  const auto holdsC1 = [](std::string_view s) {
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '\xc2' && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
    }
    return false;
  };
  struct Case {
    std::string bytes;
    std::string plain;  // the row as Screen() gives it
    int cells;          // where the cursor stands after it
  };
  const Case cases[] = {
      {"a\xc2\x9d" "52;c;ZXZpbA==\xc2\x9c" "b", "a52;c;ZXZpbA==b", 15},
      {"\xc2\x9b" "2Jx\xc2\x85y", "2Jxy", 4},
      {"\x1b[31m\xc2\x80\xc2\x90q\xc2\x9f", "q", 1},
      {"\xc2\x9d\xc2\x9c", "", 0},
      {"\xc2\xa0\xc2\x9e" "z", "\xc2\xa0z", 2},  // U+00A0, just past the range, is printed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    // The case is pushed into the scrollback, then written again at the top of the screen.
    VirtualTerminal vt(20, 2);
    vt.Write(c.bytes + "\r\n\r\n\x1b[H" + c.bytes);
    ASSERT_EQ(vt.ScrollbackHeight(), 1);
    EXPECT_EQ(vt.Screen(), c.plain.empty() ? Lines{} : Lines{c.plain});
    EXPECT_EQ(vt.CursorXY().first, c.cells);
    EXPECT_EQ(vt.Dirty(), !c.plain.empty());
    std::vector<std::string> out = vt.RenderedScrollbackLines();
    for (const auto& lines : {vt.StyledLines(kFG, kBG), vt.PortableStyledLines(kFG, kBG),
                              vt.StyledTailLines(kFG, kBG, 1, false), vt.StyledScrollbackLines(kFG, kBG),
                              vt.PortableStyledScrollbackLines(kFG, kBG), vt.Minimap(10, 2, kFG, kBG)}) {
      out.insert(out.end(), lines.begin(), lines.end());
    }
    out.push_back(vt.String());
    for (int x = 0; x < vt.Width(); ++x) out.push_back(vt.CellText(x, 0));
    for (const auto& line : out) EXPECT_FALSE(holdsC1(line)) << line;
    for (const auto& row : vt.ScreenSnapshot()) {
      for (char32_t ch : row) EXPECT_FALSE(ch >= 0x80 && ch <= 0x9f) << static_cast<uint32_t>(ch);
    }
    for (const auto& row : vt.StyledScreen(kFG, kBG)) {
      for (const auto& cell : row) EXPECT_FALSE(cell.Ch >= 0x80 && cell.Ch <= 0x9f) << static_cast<uint32_t>(cell.Ch);
    }
  }
}

TEST(Readers, StyledBlankLine) {
  EXPECT_EQ(StyledBlankLine(0, kFG, kBG), "");
  EXPECT_EQ(StyledBlankLine(-3, kFG, kBG), "");
  EXPECT_EQ(StyledBlankLine(3, kFG, kBG), kDefaults + "   " + kReset);
  EXPECT_EQ(StyledBlankLine(2, "", ""), "\x1b[0m  \x1b[0m");
  EXPECT_EQ(StyledBlankLine(1, "#aBcDeF", ""), "\x1b[0;38;2;171;205;239m \x1b[0m");
}

}  // namespace
}  // namespace talmo::vteterm
