#include "pellix/tui/styled.h"

#include <gtest/gtest.h>

#include "base/term.h"

namespace pellix::tui {
namespace {

using Rows = std::vector<std::string>;
namespace term = talmo::base::term;

TEST(Width, CellsOfCharactersAndClusters) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[31mred\x1b[0m", 3},
      {"漢", 2},
      {"漢字x", 5},
      {"e\xcc\x81", 1},                             // e + combining acute: one cluster
      {"\xf0\x9f\x91\x8d", 2},                      // thumbs up
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 2},  // ZWJ sequence is one cluster
      {"a\tb", 2},                                  // tab takes no cell
      {"\xff", 1},                                  // invalid byte counts as U+FFFD
      {"\x1b]7;file:///x\x07", 12},                 // OSC is not stripped: only ESC and BEL are 0
  };
  for (const auto& c : cases) EXPECT_EQ(visibleWidth(c.text), c.width) << c.text;
  EXPECT_EQ(term::RuneWidth(U'\x1b'), 0);
  EXPECT_EQ(term::RuneWidth(U'\u0301'), 0);
  EXPECT_EQ(term::RuneWidth(U'\uFF21'), 2);  // fullwidth A
}

TEST(StripANSI, RemovesOnlyCSI) {
  EXPECT_EQ(stripANSI("\x1b[1;31mA\x1b[0mB"), "AB");
  EXPECT_EQ(stripANSI("abc\x1b[31"), "abc");
  EXPECT_EQ(stripANSI("\x1b]7;file:///tmp\x07"), "\x1b]7;file:///tmp\x07");
  EXPECT_EQ(stripANSI("x\x1by"), "x\x1by");
  EXPECT_EQ(stripANSI("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(WrapANSILine, Cases) {
  struct Case {
    std::string line;
    int width;
    Rows rows;
  } cases[] = {
      {"abc def", 5, {"abc ", "def"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"\x1b[31mshort\x1b[0m", 10, {"\x1b[31mshort\x1b[0m"}},
      {"anything at all", 0, {"anything at all"}},
      {"\x1b[31mhello world\x1b[0m", 5, {"\x1b[31mhello", "world\x1b[0m"}},
      {"ab  cd", 2, {"ab", " ", "cd"}},  // only the overflowing blank is dropped
      {"漢字漢字", 5, {"漢字", "漢字"}},
      {"", 3, {""}},
      {"a\xff" "bcdef", 3, {"a\xef\xbf\xbd" "b", "cde", "f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapANSILine(c.line, c.width), c.rows) << c.line;
}

TEST(WrapLine, Cases) {
  struct Case {
    std::string line;
    int width;
    std::string indent;
    Rows rows;
  } cases[] = {
      {"hello world foo", 10, "", {"hello", "world foo"}},
      {"> aaaa bbbb", 8, "  ", {"> aaaa", "  bbbb"}},
      {"abcdefghij", 4, "  ", {"abcd", "  ef", "  gh", "  ij"}},
      {"", 10, "  ", {""}},
      {"no wrap at zero", 0, "  ", {"no wrap at zero"}},
      {"ab cd ", 3, "", {"ab", "cd "}},  // a blank that fits stays
      {"x", 5, "\x1b[31m>\x1b[0m ", {"x"}},
      {"aa bb cc", 5, "\x1b[2m|\x1b[0m ", {"aa bb", "\x1b[2m|\x1b[0m cc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapLine(c.line, c.width, c.indent), c.rows) << c.line << " @" << c.width;
  }
}

TEST(WrapLine, BreaksAtBlankLeavingIndentRow) {
  // A final blank run that overflows ends with a row holding only the indent.
  EXPECT_EQ(wrapLine("abcd   ", 5, "> "), (Rows{"abcd", "> "}));
}

}  // namespace
}  // namespace pellix::tui
