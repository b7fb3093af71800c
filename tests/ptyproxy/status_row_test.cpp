// The kept row under a child's screen: what the child draws on a terminal one row shorter must
// show the same on the user's terminal above the row, whatever the child does to regions, buffers
// and the screen, and the row must read talmo's line after each of them.
#include "ptyproxy/status_row.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vteterm/terminal.h"

namespace talmo::ptyproxy {
namespace {

constexpr int kCols = 40, kRows = 12;

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line" + std::to_string(i) + "\r\n";
  return out;
}

// The child's bytes, as a child of the size it was told draws them, and as the user's terminal
// of `rows` shows them through the kept rows (fed in pieces of `step` bytes). `read`: the bytes as
// a terminal reads the child's (controls inside a sequence act before it), where the emulator
// used as the reference does not.
void expectSameAbove(const std::string& child, size_t step, int rows, const std::string& read = {}) {
  StatusRow row(kCols, rows, "[talmo pty] mode line");
  const int told = row.ChildRows();
  vteterm::VirtualTerminal alone(kCols, told);
  alone.Write(read.empty() ? child : read);
  vteterm::VirtualTerminal user(kCols, rows);
  user.Write(row.Begin());
  for (size_t i = 0; i < child.size(); i += step) {
    user.Write(row.Pass(std::string_view(child).substr(i, step)));
    user.Write(row.Repaint());
  }
  const auto want = alone.Screen();
  const auto got = user.Screen();
  for (int y = 0; y < told; ++y) EXPECT_EQ(got[static_cast<size_t>(y)], want[static_cast<size_t>(y)]) << "row " << y;
  EXPECT_EQ(got[static_cast<size_t>(told)], "[talmo pty] mode line");
  for (int y = told + 1; y < rows; ++y) EXPECT_EQ(got[static_cast<size_t>(y)], "");
  EXPECT_EQ(user.CursorXY(), alone.CursorXY());
  user.Write(row.End());
  EXPECT_EQ(user.ScrollRegion(), (std::pair<int, int>{0, rows - 1}));
  for (int y = told; y < rows; ++y) EXPECT_EQ(user.Screen()[static_cast<size_t>(y)], "");
  EXPECT_EQ(user.CursorXY(), alone.CursorXY());
}

// What the kept rows say of a prompt: what happened, the consequence, the way on, then the reasons,
// whatever order the lines were said in; parts of one rank keep theirs.
TEST(StatusRow, KeptPartsStandInTheOrderTheyTell) {
  EXPECT_EQ(KeptRowsText({{KeptPart::kReason, "engine: no"},
                          {KeptPart::kWayOn, "start a new session"},
                          {KeptPart::kHappened, "refused: typed Escape"},
                          {KeptPart::kReason, "  "},
                          {KeptPart::kConsequence, "session s can no longer be certified"},
                          {KeptPart::kHappened, "the prompt left"}}),
            "refused: typed Escape; the prompt left; session s can no longer be certified; start a new session; "
            "engine: no");
  EXPECT_EQ(KeptRowsText({}), "");
}

TEST(StatusRow, TheChildDrawsAboveTheRowWhateverItDoes) {
  const struct {
    const char* name;
    std::string child;
  } cases[] = {
      {"lines that scroll", lines(0, 30)},
      {"an erase of the whole screen", lines(0, 5) + "\x1b[2J\x1b[HREADY\r\n> "},
      {"an erase below the cursor", lines(0, 20) + "\x1b[3;1H\x1b[Jafter"},
      {"a region of its own, then the whole screen", "\x1b[2;6r\x1b[6;1H" + lines(0, 8) + "\x1b[r\x1b[11;1H" + lines(8, 12)},
      {"a region with no bottom", "\x1b[4r\x1b[11;1H" + lines(0, 4) + "\x1b[r"},
      // Terminals ignore a region of one row (some would take it for the whole screen).
      {"a region of one row, ignored", "\x1b[3;8r\x1b[5;5r\x1b[8;1H" + lines(0, 4) + "\x1b[r"},
      {"the other buffer and back", lines(0, 3) + "\x1b[?1049h\x1b[2J\x1b[HALT" + "\x1b[11;1H" + lines(0, 3) + "\x1b[?1049l"},
      {"a reset", lines(0, 4) + "\x1b" "c" + lines(0, 15)},
      {"a soft reset", lines(0, 4) + "\x1b[!p\x1b[11;1H" + lines(0, 3)},
      {"a title and a cut escape", "\x1b]0;title\x07" + lines(0, 3) + "\x1b]2;t\x1b\\" + lines(3, 14)},
      // Below a region that ends above it, the child's last row is as low as the cursor goes.
      {"line feeds on the last row below the region",
       "\x1b[2;6r\x1b[99;1Hlast\r\nA\x1b" "DB\x1b" "EC\r\n\r\nD\x1b[4;1H" + lines(0, 6) + "\x1b[r"},
      {"moves down below the region", "\x1b[2;6r\x1b[8;3Hx\x1b[30By\x1b[8;1H\x1b[9Ez\x1b[2Ew\x1b[r"},
      {"text wrapping on the last row below the region",
       "\x1b[1;5r\x1b[99;1H" + std::string(kCols + 7, 'x') + "\x1b[99;1H" + std::string(kCols, 'y') + "z\x1b[r"},
      {"rows past the screen", "\x1b[99;5Hfar\x1b[50dz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int rows : {kRows, 20}) {
      for (size_t step : {c.child.size(), size_t{1}, size_t{3}}) expectSameAbove(c.child, step, rows);
    }
  }
}

// A terminal acts on a control met inside a sequence and goes on with the sequence: a region so
// cut is a region, held above the kept rows like any other. (Controls after a lone ESC are the tmux
// test's: the emulator here does not act on them.)
TEST(StatusRow, ControlsInsideASequenceActAndTheSequenceGoesOn) {
  const struct {
    const char* name;
    std::string child, read;
  } cases[] = {
      {"a bell inside a region", "\x1b[2;\a6r\x1b[6;1H" + lines(0, 5), "\a\x1b[2;6r\x1b[6;1H" + lines(0, 5)},
      {"a return inside a move", "abc\x1b[3\r;2Hx", "abc\r\x1b[3;2Hx"},
      {"a line feed inside a move below the region",
       "\x1b[1;4r\x1b[99;4Hq\x1b[\r\n2Cw\x1b[\r\nBe", "\x1b[1;4r\x1b[99;4Hq\r\n\x1b[2Cw\r\n\x1b[Be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int rows : {kRows, 20}) {
      for (size_t step : {c.child.size(), size_t{1}, size_t{2}}) expectSameAbove(c.child, step, rows, c.read);
    }
  }
}

// What a program writing to the child's terminal could send to reach the kept rows: whatever it
// writes, once the output stands between sequences the rows read talmo's line and the region ends
// above them. (Origin mode, autowrap off, a reset and DECALN are left to the tmux test: the emulator
// here does not follow them as terminals do.)
TEST(StatusRow, TheKeptRowsHoldAgainstAHostileWriter) {
  const std::string tokens[] = {
      "\x1b[99;1HFORGED", "\x1b[99999999999;1HFORGED", "\x1b[" + std::string(300, '0') + "24;1HFORGED",
      "\x1b[1;\a99r", "\x1b[1;5r", "\x1b[r",
      "\x1b[2J", "\x1b" "D", "\x1b" "E", "\n", "\r\n", "\x1b[40B", "\x1b[9E",
      "\x1b[30d", "\x1b[1:2;3H", "\x1b" "7", "\x1b" "8", "\x1b[?1049h", "\x1b[?1049l", "\xe4\xb8\xad\xe6\x96\x87",
      "\xff\x80\x80", "x\x1b[200b", "\t\t\t\t\t\t", std::string(kCols + 3, 'w')
  };
  std::mt19937 gen(1391);
  for (int run = 0; run < 300; ++run) {
    const int rows = run % 2 == 0 ? kRows : 20;
    StatusRow row(kCols, rows, "[talmo pty] mode line");
    vteterm::VirtualTerminal user(kCols, rows);
    user.Write(row.Begin());
    std::string child;
    for (int i = 0; i < 30; ++i) child += tokens[gen() % std::size(tokens)];
    child += "\x1b[1;1H";  // a move the rows can be drawn after
    const size_t step = 1 + gen() % 7;
    for (size_t i = 0; i < child.size(); i += step) {
      user.Write(row.Pass(std::string_view(child).substr(i, step)));
      user.Write(row.Repaint());
    }
    SCOPED_TRACE(::testing::PrintToString(child));
    EXPECT_EQ(user.Screen()[static_cast<size_t>(row.ChildRows())], "[talmo pty] mode line");
    EXPECT_LT(user.ScrollRegion().second, row.ChildRows());
    if (HasFailure()) return;
  }
}

// Child output made of the moves CLIs make (rows and regions within the size they were told,
// erases, the other buffer, scrolling both ways), cut anywhere: the same above the kept rows.
TEST(StatusRow, GeneratedDrawingShowsTheSameAboveTheRows) {
  std::mt19937 gen(20261217);
  for (int run = 0; run < 200; ++run) {
    const int rows = run % 2 == 0 ? kRows : 20;
    const int told = StatusRow(kCols, rows, "").ChildRows();
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    std::string child;
    for (int i = 0; i < 40; ++i) {
      switch (pick(10)) {
        case 0: child += "\x1b[" + std::to_string(1 + pick(told)) + ";" + std::to_string(1 + pick(kCols)) + "H"; break;
        case 1: {
          // A region: set, the cursor put in it or below it (rows past the screen too), scrolled
          // or fed on, moved down, given back.
          const int top = 1 + pick(told - 1), bottom = top + 1 + pick(told - top);
          child += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r\x1b[" +
                   std::to_string(top + pick(told + 3 - top)) + ";1H";
          // (No move down: the emulator used as the reference takes one past the region's bottom.)
          for (int k = pick(6); k >= 0; --k) {
            switch (pick(5)) {
              case 0: child += "in\r\n"; break;
              case 1: child += "\x1bM"; break;
              case 2: child += "\x1b" "D"; break;
              case 3: child += "\x1b" "E"; break;
              default: child += std::string(static_cast<size_t>(pick(kCols + 10)), 'w'); break;
            }
          }
          child += "\x1b[r";
          break;
        }
        case 2: child += "\x1b[r"; break;
        case 3: child += pick(2) ? "\x1b[2J" : "\x1b[J"; break;
        // CLIs give the region back before they switch buffers (terminals differ on whether a
        // switch keeps it).
        case 4: child += pick(2) ? "\x1b[r\x1b[?1049h" : "\x1b[r\x1b[?1049l"; break;
        case 5: child += pick(2) ? "\x1bM" : "\x1b" "D"; break;
        case 6: child += pick(2) ? "\x1b[2S" : "\x1b[T"; break;
        default: child += "text" + std::to_string(i) + (pick(2) ? "\r\n" : ""); break;
      }
    }
    // A frame ends with the cursor put where the CLI wants it.
    child += "\x1b[" + std::to_string(1 + pick(told)) + ";" + std::to_string(1 + pick(kCols)) + "H";
    const size_t step = 1 + static_cast<size_t>(pick(9));
    SCOPED_TRACE(::testing::PrintToString(child));
    expectSameAbove(child, step, rows);
    if (HasFailure()) return;
  }
}

// The shell's cursor on the last row: the screen scrolls one row up so that the row is free, and
// the child starts one row higher than the shell left it.
TEST(StatusRow, ACursorOnTheLastRowMakesRoomFirst) {
  std::string shell;
  for (int i = 0; i < kRows - 1; ++i) shell += "shell" + std::to_string(i) + "\r\n";
  shell += "$ talmo";
  StatusRow row(kCols, kRows, "[talmo pty] mode");
  vteterm::VirtualTerminal user(kCols, kRows);
  user.Write(shell);
  user.Write(row.Begin());
  user.Write(row.Pass("line0\r\nline1"));
  const auto got = user.Screen();
  EXPECT_EQ(got[0], "shell2");
  EXPECT_EQ(got[kRows - 3], "$ talmoline0");
  EXPECT_EQ(got[kRows - 2], "line1");
  EXPECT_EQ(got[kRows - 1], "[talmo pty] mode");
}

// The row holds what was said last, controls taken out and cut to the width with an ellipsis;
// a resize moves it to the new last row, and a tall screen keeps two rows, the text wrapped over
// them.
TEST(StatusRow, TheRowSaysTheLastLineSafelyAndFollowsTheSize) {
  StatusRow row(kCols, kRows, "");
  vteterm::VirtualTerminal user(kCols, kRows);
  user.Write(row.Begin());
  row.Say("[talmo pty] refused \x1b[31mrm\x1b]0;x\x07 -rf\r victim and a great deal more to say");
  user.Write(row.Repaint());
  EXPECT_EQ(user.Screen()[kRows - 1], "[talmo pty] refused rm -rf victim and…");
  EXPECT_EQ(row.Repaint(), "");  // nothing to draw again
  user.Resize(kCols + 10, kRows + 3);
  row.Resize(kCols + 10, kRows + 3);
  user.Write(row.Repaint());
  EXPECT_EQ(user.Screen()[kRows + 2], "[talmo pty] refused rm -rf victim and a great…");
  EXPECT_EQ(user.ScrollRegion(), (std::pair<int, int>{0, kRows + 1}));
  user.Resize(kCols, 20);
  row.Resize(kCols, 20);
  user.Write(row.Repaint());
  EXPECT_EQ(row.ChildRows(), 18);
  EXPECT_EQ(user.Screen()[18], "[talmo pty] refused rm -rf victim and a");
  EXPECT_EQ(user.Screen()[19], "great deal more to say");
  EXPECT_EQ(user.ScrollRegion(), (std::pair<int, int>{0, 17}));
  // In the middle of a sequence nothing is written; the row follows once it ends.
  user.Write(row.Pass("\x1b[2"));
  row.Say("later");
  EXPECT_EQ(row.Repaint(), "");
  user.Write(row.Pass("J"));
  user.Write(row.Repaint());
  EXPECT_EQ(user.Screen()[18], "later");
  EXPECT_EQ(user.Screen()[19], "");
  // Text up to the row's end leaves the terminal waiting to wrap: the rows wait for the cursor's
  // next move, and the child's next character still goes to the next row.
  row.Say("wiped");
  user.Write(row.Pass("\x1b[2J\x1b[3;1H" + std::string(kCols, 'x')));
  EXPECT_EQ(row.Repaint(), "");
  user.Write(row.Pass("y"));
  EXPECT_EQ(user.Screen()[3], "y");
  user.Write(row.Pass("\r\n"));
  user.Write(row.Repaint());
  EXPECT_EQ(user.Screen()[18], "wiped");
}

}  // namespace
}  // namespace talmo::ptyproxy
