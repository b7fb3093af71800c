#include "pellix/tui/styled.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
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

// The ASCII lane jumps over whole runs of printable ASCII; the rows must be those the
// character-by-character walk gives. Thousands of generated lines mixing every kind of piece, at
// many widths, are pinned by the digest of their rows (taken from the character walk).
TEST(WrapANSILine, MixedLinesKeepTheirRows) {
  const char* const pieces[] = {
      "word", "a", "longerwordthanmostrows0123456789", " ", "  ", "\t", "\x1b[31m", "\x1b[0m",
      "\x1b[38;5;117m", "漢字", "の", "e\xcc\x81", "\xf0\x9f\x91\x8d",
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\xff", "x,y;", "\x1b", "\r",
  };
  const int widths[] = {1, 2, 3, 4, 5, 7, 8, 11, 16, 20, 33, 80};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::string all;
  for (int n = 0; n < 1500; ++n) {
    std::string line;
    const uint32_t parts = next() % 40;
    for (uint32_t k = 0; k < parts; ++k) {
      // Mostly plain words and blanks, as in real text, so long ASCII runs occur.
      const uint32_t r = next() % 100;
      line += r < 45 ? pieces[0] : r < 70 ? pieces[3] : pieces[next() % std::size(pieces)];
    }
    for (int w : widths) {
      for (const auto& row : wrapANSILine(line, w)) all += row + "\n";
      all += '\0';
    }
  }
  EXPECT_EQ(talmo::base::encoding::HexEncode(talmo::base::crypto::Sha256Sum(all)), "8f90557fa0ca89107b70f8a90930321c1f29273672403cfb0f990859c3f50280");
}

// Pieces where the fast lanes stop: runs of three-byte characters cut by a joining or invalid
// one (Hangul jamo, a combining mark, a joiner, overlong and surrogate forms, a cut sequence),
// emoji and escapes between them.
std::vector<std::string> LaneEdgeLines() {
  const char* const pieces[] = {
      "word", " ", "漢字とかな", "\xe1\x84\x80\xe1\x85\xa1",  // Hangul L + V: one cluster
      "漢\xcc\x81", "\xe2\x80\x8d", "\xe0\x80\x80", "\xed\xa0\x80", "\xe6\xbc",
      "\xf0\x9f\x91\x8d", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\x1b[38;5;117m",
      "\x1b[0m", "\x1b", "\t", "\xff", "\xef\xbc\xa1", "ab cd ", "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5",
  };
  uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::vector<std::string> lines;
  for (int n = 0; n < 800; ++n) {
    std::string line;
    const uint32_t parts = next() % 30;
    for (uint32_t k = 0; k < parts; ++k) line += pieces[next() % std::size(pieces)];
    lines.push_back(std::move(line));
  }
  return lines;
}

// The width lanes sum simple characters without cluster state; the result must be the cluster
// count of the meter walking every code point of the text without its escapes.
TEST(Width, LanesAgreeWithTheMeter) {
  for (const auto& line : LaneEdgeLines()) {
    EXPECT_EQ(visibleWidth(line), term::StringWidth(stripANSI(line))) << line;
    for (size_t cut : {size_t{1}, size_t{3}, size_t{7}}) {
      // Texts ending inside a sequence or a run.
      if (line.size() < cut) continue;
      const std::string part = line.substr(0, line.size() - cut);
      EXPECT_EQ(visibleWidth(part), term::StringWidth(stripANSI(part))) << part;
    }
  }
}

// Rows of the same lines at many widths, pinned by digest (taken before the lanes above; taken
// again when a flag, a regional-indicator pair, came to measure two cells as terminals draw it).
TEST(WrapANSILine, LaneEdgesKeepTheirRows) {
  std::string all;
  for (const auto& line : LaneEdgeLines()) {
    for (int w : {1, 2, 3, 5, 8, 13, 21, 40, 80}) {
      for (const auto& row : wrapANSILine(line, w)) all += row + "\n";
      all += '\0';
    }
  }
  EXPECT_EQ(talmo::base::encoding::HexEncode(talmo::base::crypto::Sha256Sum(all)), "150067eca8c9aea998bb1148f4eafd5df32b272f48a5c4974c4067d3d258a9c1");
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
