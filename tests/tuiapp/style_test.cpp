#include "tuiapp/style.h"

#include <gtest/gtest.h>

#include "pellix/tui/styled.h"

namespace talmo::tuiapp {
namespace {

std::string plain(std::string_view s) { return pellix::tui::stripANSI(s); }

TEST(Style, ColoursBoldAndPaddingAsBytes) {
  const std::string got =
      Style().Foreground("#131313").Background("#00B4D8").Bold().Padding(0, 1).Render("x");
  EXPECT_EQ(got,
            "\x1b[48;2;0;180;216m \x1b[0m"
            "\x1b[1;38;2;19;19;19;48;2;0;180;216mx\x1b[0m"
            "\x1b[48;2;0;180;216m \x1b[0m");
  EXPECT_EQ(Style().Italic().Foreground("#ffffff").Render("i"), "\x1b[3;38;2;255;255;255mi\x1b[0m");
  // A colour that is not "#RRGGBB" is left out; nothing set, nothing added.
  EXPECT_EQ(Style().Foreground("red").Background("#12345").Render("t"), "t");
  // Styled text inside keeps the outer style after its own reset.
  EXPECT_EQ(Style().Bold().Render("a\x1b[0mb"), "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m");
}

TEST(Style, LayoutCases) {
  struct Case {
    const char* name;
    Style style;
    std::string text;
    std::string want;  // escape sequences removed
  } cases[] = {
      {"width wraps inside the padding and pads every row", Style().BorderStyle(RoundedBorder()).Padding(0, 1).Width(8),
       "hello world", "╭────────╮\n│ hello  │\n│ world  │\n╰────────╯"},
      {"square corners, padding on all sides", Style().BorderStyle(NormalBorder()).Padding(1), "ab",
       "┌────┐\n│    │\n│ ab │\n│    │\n└────┘"},
      {"chosen sides only, no corners without both sides", Style().BorderStyle(RoundedBorder()).BorderTop(true).BorderBottom(true),
       "ab\nc", "──\nab\nc \n──"},
      {"left side only", Style().BorderStyle(RoundedBorder()).BorderLeft(true), "ab", "│ab"},
      {"centred and right-aligned rows", Style().Width(6).Align(Position::Center), "ab\nabcd", "  ab  \n abcd "},
      {"right", Style().Width(4).Align(Position::Right), "ab", "  ab"},
      {"height with the block in the middle", Style().Height(3).AlignVertical(Position::Center), "ab", "  \nab\n  "},
      {"wide characters take two cells", Style().Width(5), "界界", "界界 "},
      {"margins are blanks around the block", Style().Margin(1, 2), "x", "     \n  x  \n     "},
      {"margin right after the border", Style().BorderStyle(RoundedBorder()).MarginRight(2), "x", "╭─╮  \n│x│  \n╰─╯  "},
      {"tabs as four blanks, carriage returns dropped", Style(), "a\tb\r", "a    b"},
      {"max width cuts whole rows, border included", Style().BorderStyle(RoundedBorder()).MaxWidth(3), "abcd",
       "╭──\n│ab\n╰──"},
      {"max height keeps the first rows", Style().MaxHeight(2), "a\nb\nc", "a\nb"},
      {"empty text with a width is a row of blanks", Style().Width(3), "", "   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(c.style.Render(c.text)), c.want) << c.name;
  }
}

TEST(Style, BorderColoursPerSideAndCutsKeepTheReset) {
  const Style s = Style().BorderStyle(RoundedBorder()).BorderForeground("#FFFFFF").BorderSideForeground(SideTop, "#1E3A8A");
  const std::string got = s.Render("x");
  EXPECT_EQ(got,
            "\x1b[38;2;30;58;138m╭─╮\x1b[0m\n"
            "\x1b[38;2;255;255;255m│\x1b[0mx\x1b[38;2;255;255;255m│\x1b[0m\n"
            "\x1b[38;2;255;255;255m╰─╯\x1b[0m");
  // A cut row still ends its colour.
  const std::string cut = Style().Foreground("#FFFFFF").MaxWidth(3).Render("abcdef");
  EXPECT_EQ(plain(cut), "abc");
  EXPECT_TRUE(cut.ends_with("\x1b[0m"));
  // Setters leave the style they are called on unchanged.
  const Style base = Style().Bold();
  (void)base.Foreground("#000000").Padding(2);
  EXPECT_EQ(base, Style().Bold());
}

TEST(Style, JoinAndPlace) {
  EXPECT_EQ(JoinHorizontal(Position::Top, {"a\nb\nc", "xx"}), "axx\nb  \nc  ");
  EXPECT_EQ(JoinHorizontal(Position::Center, {"a\nb\nc", "xx"}), "a  \nbxx\nc  ");
  EXPECT_EQ(JoinHorizontal(Position::Bottom, {"xx", "a\nb"}), "  a\nxxb");
  EXPECT_EQ(JoinVertical(Position::Left, {"a", "bbb"}), "a  \nbbb");
  EXPECT_EQ(JoinVertical(Position::Right, {"a", "bbb"}), "  a\nbbb");
  EXPECT_EQ(JoinVertical(Position::Center, {"a", "界界"}), " a  \n界界");
  EXPECT_EQ(Place(5, 3, Position::Center, Position::Bottom, "ab"), "     \n     \n ab  ");
  EXPECT_EQ(Place(1, 1, Position::Center, Position::Center, "abc\nd"), "abc\n d ");  // too large: kept
  // Styled blocks are measured without their escape sequences.
  const std::string red = Style().Foreground("#FF0000").Render("ab");
  EXPECT_EQ(plain(JoinHorizontal(Position::Top, {red, "c\nd"})), "abc\n  d");
  EXPECT_EQ(BlockWidth(red + "\n界"), 2);
  EXPECT_EQ(BlockHeight("a\nb\n"), 3);
}

}  // namespace
}  // namespace talmo::tuiapp
