/*
 * Checks that the bytes a key sends depend on modes the child set through its own output. Each
 * test feeds escape sequences to a terminal, then compares what its key encoders return: keyboard
 * flags change Enter, Escape, control keys and text, the cursor key mode changes arrows.
 */
#include <gtest/gtest.h>

#include <string>

#include "vt_fixture.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

using testing::Fed;

TEST(Keys, EncodingsByKeyboardFlags) {
  struct Case {
    const char* name;
    const char* setup;  // what the child wrote before
    std::string enter, escape, ctrlC, ctrlA, text;  // text: "ab" and U+00E9
  };
  // Flag 8, alone or in 9 = 8 + 1, encodes text too, one sequence per code point: U+00E9 gives
  // 233. In "99;5", 99 is 'c' and 5 is 1 plus 4 for Control.
  const Case cases[] = {
      {"new terminal", "", "\r", "\x1b", "\x03", "\x01", "ab\xc3\xa9"},
      {"flag 1 pushed", "\x1b[>1u", "\x1b[13u", "\x1b[27u", "\x1b[99;5u", "\x1b[97;5u", "ab\xc3\xa9"},
      {"all keys as escape codes", "\x1b[=8u", "\x1b[13u", "\x1b[27u", "\x1b[99;5u", "\x1b[97;5u",
       "\x1b[97u\x1b[98u\x1b[233u"},
      {"flags 9 pushed", "\x1b[>9u", "\x1b[13u", "\x1b[27u", "\x1b[99;5u", "\x1b[97;5u", "\x1b[97u\x1b[98u\x1b[233u"},
      {"popped back to 0", "\x1b[>9u\x1b[<u", "\r", "\x1b", "\x03", "\x01", "ab\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(10, 2, c.setup);
    EXPECT_EQ(vt.EnterKeySequence(), c.enter) << c.name;
    EXPECT_EQ(vt.EscapeKeySequence(), c.escape) << c.name;
    EXPECT_EQ(vt.ControlKeySequence('c'), c.ctrlC) << c.name;
    // Case makes no difference: 'C' also reports 99, not 67.
    EXPECT_EQ(vt.ControlKeySequence('C'), c.ctrlC) << c.name;
    EXPECT_EQ(vt.ControlKeySequence('A'), c.ctrlA) << c.name;
    EXPECT_EQ(vt.EncodeText("ab\xc3\xa9"), c.text) << c.name;
    EXPECT_EQ(vt.ArrowKeySequence('A'), "\x1b[A") << c.name;
  }
  // Invalid UTF-8 counts as U+FFFD, one per bad byte.
  EXPECT_EQ(Fed(4, 1, "\x1b[=8u").EncodeText("\xff" "a\xc3"), "\x1b[65533u\x1b[97u\x1b[65533u");
  EXPECT_EQ(Fed(4, 1, "\x1b[=8u").EncodeText(""), "");
}

TEST(Keys, ArrowsFollowTheCursorKeyMode) {
  VirtualTerminal vt(4, 1);
  // Flag 8 is pushed as well, to show that it leaves the arrows to the cursor key mode.
  vt.Write("\x1b[?1h\x1b[>8u");
  EXPECT_EQ(vt.ArrowKeySequence('A'), "\x1bOA");
  EXPECT_EQ(vt.ArrowKeySequence('D'), "\x1bOD");
  vt.Write("\x1b[?1l");
  EXPECT_EQ(vt.ArrowKeySequence('A'), "\x1b[A");
  EXPECT_EQ(vt.ArrowKeySequence('C'), "\x1b[C");
}

}  // namespace
}  // namespace talmo::vteterm
