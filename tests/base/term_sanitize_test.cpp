#include "base/term_sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmo::base::term {
namespace {

// Output read in pieces is stripped as if it had been read whole, wherever the pieces are cut: a
// sequence or character split between two reads is neither drawn in halves nor lost.
TEST(ControlStripper, EveryCutGivesWhatTheWholeTextGives) {
  const std::vector<std::string> texts = {
      "remote: \x1b]52;c;aGVsbG8=\x07ok\n",                     // clipboard write, BEL-ended
      "title \x1b]0;pwned\x1b\\done\n",                          // OSC ended by ESC backslash
      "\x1b[31mred\x1b[0m and \x1b[2J\x1b[Hcleared\n",           // colours stay, the rest goes
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x9b" "1m\n",  // UTF-8 kept, a C1 CSI dropped
      "\x1b(Bcharset \x1b" "7saved\tend",                        // short escapes; a tab
      "lone \xff byte and \x1b",                                  // a bad byte; an ESC at the end
      "\xea\xca\x8a\x01",                                         // a broken lead, then a character
  };
  for (const std::string& text : texts) {
    const std::string whole = StripTerminalControls(text, true, true);
    ControlStripper dripped(true, true);
    std::string got;
    for (char c : text) got += dripped.Feed(std::string_view(&c, 1));
    EXPECT_EQ(got + dripped.Finish(), whole) << "a byte at a time: " << testing::PrintToString(text);
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        ControlStripper s(true, true);
        std::string got = s.Feed(text.substr(0, a));
        got += s.Feed(text.substr(a, b - a));
        got += s.Feed(text.substr(b));
        got += s.Finish();
        ASSERT_EQ(got, whole) << "cut at " << a << " and " << b << " of " << testing::PrintToString(text);
      }
    }
  }
}

// What is held back is only the unfinished part, and only up to a bound: a sequence that never
// ends is dropped once it passes it, so it neither grows without limit nor hides what follows.
TEST(ControlStripper, HoldsOnlyTheUnfinishedPartAndOnlySoMuch) {
  ControlStripper s(true);
  EXPECT_EQ(s.Feed("line one\n\x1b[3"), "line one\n");
  EXPECT_EQ(s.Feed("1mred"), "\x1b[31mred");
  EXPECT_EQ(s.Feed("\xe2\x82"), "");
  EXPECT_EQ(s.Feed("\xac\n"), "\xe2\x82\xac\n");

  ControlStripper endless(true);
  EXPECT_EQ(endless.Feed("\x1b]0;"), "");
  EXPECT_EQ(endless.Feed(std::string(64 * 1024, 'x')), "") << "past the bound it is dropped as it stands";
  EXPECT_EQ(endless.Feed("after\x07\n"), "after\n") << "what follows is plain text";
  EXPECT_EQ(endless.Finish(), "");
}

// A JSON document shown whole: its lines stay lines, the controls its strings may hold come out
// as escapes JSON reads as the same characters (C0 ones are escaped by JSON itself), so it still
// parses to the same value and nothing in it acts on the terminal.
TEST(ShowTerminalControls, AJSONDocumentKeepsItsLinesAndItsValue) {
  const std::string doc = "{\n  \"a\": \"c1 \xc2\x9b" "2J \xe2\x80\xae txt\",\n  \"b\": \"\\u001b[2J\"\n}";
  EXPECT_EQ(ShowTerminalControls(doc, true),
            "{\n  \"a\": \"c1 \\u009b2J \\u202e txt\",\n  \"b\": \"\\u001b[2J\"\n}");
  EXPECT_EQ(ShowTerminalControls("a\nb"), "a\\x0ab");
  EXPECT_EQ(ShowTerminalControls("a\r\n\x1b", true), "a\\x0d\n\\x1b");
}

}  // namespace
}  // namespace talmo::base::term
