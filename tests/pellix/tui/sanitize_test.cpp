#include "pellix/tui/sanitize.h"

#include <gtest/gtest.h>

namespace pellix::tui {
namespace {

TEST(SkipEscapeSequence, Forms) {
  struct Case {
    std::string_view s;
    size_t i, want;
  };
  const Case cases[] = {
      {"abc", 1, 2},                // not an ESC
      {"ab", 5, 6},                 // past the end
      {"a\x1b", 1, 2},              // ESC last
      {"\x1b[2Kx", 0, 4},           // control sequence to its final byte
      {"\x1b[38;5;1", 0, 8},        // unterminated: to the end
      {"\x1b]0;title\ax", 0, 10},   // OSC ended by BEL
      {"\x1b]0;t\x1b\\x", 0, 7},    // OSC ended by ESC backslash
      {"\x1b]0;t\x1bx\a!", 0, 8},   // an ESC without backslash does not end it
      {"\x1bPq#0\x1b\\z", 0, 7},    // DCS
      {"\x1b_app", 0, 5},           // unterminated APC
      {"\x1b(Bx", 0, 3},            // character set: the letter belongs to it
      {"\x1b#8x", 0, 3},            // screen alignment test
      {"\x1b" "7x", 0, 2},
      {"\x1b(", 0, 2},              // intermediate without a final byte
  };
  for (const auto& c : cases) EXPECT_EQ(skipEscapeSequence(c.s, c.i), c.want) << c.s;
}

// Outside text loses every sequence that could move the cursor, retitle the window, clear the
// screen, write the clipboard, draw an image or switch character sets; with colours allowed, only
// plain colour sequences stay.
TEST(StripTerminalControls, Cases) {
  struct Case {
    std::string in;
    bool colours;
    bool tabs;
    std::string out;
  };
  for (const Case& c : {
           Case{"plain text ✓", false, false, "plain text ✓"},
           Case{"a\x1b[2Jb\x1b[Hc", true, false, "abc"},
           Case{"\x1b]0;owned\x07title", true, false, "title"},
           Case{"\x1b]52;c;ZXZpbA==\x1b\\x", true, false, "x"},
           Case{"\x1bPq#0;2;0;0;0\x1b\\dcs", true, false, "dcs"},
           Case{"img\x1b_Ga=T,f=100;iVBORw0=\x1b\\ end", true, false, "img end"},
           Case{"img\x1b]1337;File=inline=1:AAAA\x07 end", true, false, "img end"},
           Case{"red \x1b[31mred\x1b[0m", true, false, "red \x1b[31mred\x1b[0m"},
           Case{"red \x1b[31mred\x1b[0m", false, false, "red red"},
           Case{"\x1b[38;2;1;2;3mtrue\x1b[m", true, false, "\x1b[38;2;1;2;3mtrue\x1b[m"},
           Case{"\x1b[?25lhidden cursor\x1b[8;1H", true, false, "hidden cursor"},
           Case{"bell\x07 back\bspace\r\x7f", false, false, "bell backspace"},
           Case{"tab\tline\nnext", false, false, "tab line\nnext"},
           Case{"tab\tline\nnext", false, true, "tab\tline\nnext"},
           Case{"c1 \xc2\x9b" "2J csi", false, false, "c1 2J csi"},
           Case{"raw \x9b" "2J", false, false, "raw 2J"},
           Case{"\x1b" "cfull reset", false, false, "full reset"},
           Case{"\x1b(Bcharset", false, false, "charset"},
           Case{"unterminated \x1b[12", true, false, "unterminated "},
           Case{"mark\x1e" "12\x1e row", false, false, "mark12 row"},  // no fake image footprint
           // A colour next to bytes that are not UTF-8 (a fuzzed agent record): the colour is kept
           // only where colours are, the bytes never.
           Case{"RBot\x1b[0mmet\xa4\xa4m1\xd6" "5", true, false, "RBot\x1b[0mmetm15"},
           Case{"RBot\x1b[0mmet\xa4\xa4m1\xd6" "5", false, false, "RBotmetm15"},
           Case{"\xa4\x1b[1mb\x1b[31\xa4mx", true, false, "\x1b[1mbx"},
       }) {
    const std::string out = stripTerminalControls(c.in, c.colours, c.tabs);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(stripTerminalControls(out, c.colours, c.tabs), out) << c.in;
  }
}

TEST(ShowTerminalControls, NothingHiddenNothingActs) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"ls -la ~/x", "ls -la ~/x"},
           Case{"echo hi\x1b[2Krm -rf ~;", "echo hi\\x1b[2Krm -rf ~;"},
           Case{"a\rb\tc\x7f\x01", "a\\x0db\\x09c\\x7f\\x01"},
           Case{"bad \xff byte", "bad \\xff byte"},
           Case{"c1 \xc2\x9b" "2J", "c1 \\u009b2J"},
           Case{"rm \xe2\x80\xae" "txt.sh", "rm \\u202etxt.sh"},
           Case{"grep 'a\\.b' é", "grep 'a\\.b' é"},
       }) {
    const std::string out = showTerminalControls(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(stripTerminalControls(out, false), out) << c.in;
  }
}

}  // namespace
}  // namespace pellix::tui
