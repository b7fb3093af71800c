/*
 * Compares theme and input-layout output byte for byte with hand-written terminal escape strings.
 * The two built-in themes are the fixed inputs, and a test that needs another field value changes
 * a copy. Rows are also checked at very small widths, and free-form settings are checked for the
 * canonical name they fall back to.
 */
#include "pellix/tui/theme.h"

#include <gtest/gtest.h>

#include "pellix/tui/input_layout.h"

namespace pellix::tui {
namespace {

TEST(Theme, SGRForms) {
  const Theme& t = DarkTheme();
  EXPECT_EQ(t.FG256(0, "x"), "\x1b[38;5;0mx\x1b[0m");
  EXPECT_EQ(t.BG256(255, "x"), "\x1b[48;5;255mx\x1b[0m");
  EXPECT_EQ(t.AccentBar(111), "\x1b[38;5;111m▌ \x1b[0m");
  EXPECT_EQ(t.SelectionStyle(), "\x1b[38;5;231m\x1b[48;5;24m");
  EXPECT_EQ(t.SelectionStyleFG(9), "\x1b[38;5;9m\x1b[48;5;24m");
  EXPECT_EQ(t.Highlight("ab"), "\x1b[38;5;231m\x1b[48;5;24mab\x1b[0m");
  // The padding sits before the reset, so it carries the selection background: "ab" at width 4
  // gains two spaces. Text wider than the target is neither padded nor cut.
  EXPECT_EQ(t.PadHighlight("ab", 4), "\x1b[38;5;231m\x1b[48;5;24mab  \x1b[0m");
  EXPECT_EQ(t.PadHighlight("abcdef", 4), "\x1b[38;5;231m\x1b[48;5;24mabcdef\x1b[0m");
  EXPECT_EQ(sgrBGColor({colorModeANSI, 44}), "\x1b[44m");
  EXPECT_EQ(sgrBGColor({colorModeRGB, 0, 66, 69, 75}), "\x1b[48;2;66;69;75m");
  EXPECT_EQ(sgrBGColor({7, 12}), "\x1b[48;5;12m");  // unknown mode acts as palette
  EXPECT_EQ(t.BG({colorModeANSI, 100}, "z"), "\x1b[100mz\x1b[0m");
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(9999), "9999");
  EXPECT_EQ(itoa(123456), "123456");
  EXPECT_EQ(itoa(-4), "0");
}

TEST(Theme, Bubbles) {
  const Theme& t = DarkTheme();
  EXPECT_EQ(t.UserBubble("hi", 4), "\x1b[38;5;248m\x1b[48;2;66;69;75mhi  \x1b[0m");
  // The bar takes two columns, which leaves 0 at width 2 and -1 at width 1. The bubble part still
  // gets one background space, so both widths give this same row.
  const std::string narrow = "\x1b[38;5;117m▌ \x1b[0m\x1b[38;5;248m\x1b[48;2;66;69;75m \x1b[0m";
  EXPECT_EQ(t.UserBubbleRow("", 2), narrow);
  EXPECT_EQ(t.UserBubbleRow("", 1), narrow);
  EXPECT_EQ(LightTheme().UserBubble("", 1), "\x1b[38;5;240m\x1b[48;5;254m \x1b[0m");
}

TEST(Theme, BuiltInsAndLightTest) {
  EXPECT_EQ(DarkTheme().BackgroundStyle(), "");
  EXPECT_EQ(LightTheme().BackgroundStyle(), "");
  Theme bg = DarkTheme();
  bg.Background = TerminalColor{colorMode256, 235};
  EXPECT_EQ(bg.BackgroundStyle(), "\x1b[48;5;235m");

  EXPECT_TRUE(IsLightTheme(LightTheme()));
  EXPECT_FALSE(IsLightTheme(DarkTheme()));
  Theme light = LightTheme();
  // Accent and Error have no say in whether a theme counts as light, but SelectionFG does.
  light.Accent = 1;
  light.Error = 2;
  EXPECT_TRUE(isLightTheme(light));
  light.SelectionFG = 0;
  EXPECT_FALSE(isLightTheme(light));

  const Theme& d = DarkTheme();
  EXPECT_EQ(d.SpinnerFrames.size(), 10u);
  EXPECT_EQ(d.SpinnerFrames.front(), "⠋");
  EXPECT_EQ(d.SpinnerMessages.size(), 25u);
  EXPECT_EQ(d.SpinnerMessages.back(), "every correction serves the work");
  EXPECT_EQ(d.SpinnerIntervalMS, 80);
  EXPECT_EQ(d.SyntaxBaseStyle, "monokai");
  EXPECT_EQ(d.Syntax.Comment, "#616e88 italic");
  EXPECT_EQ(LightTheme().Syntax, d.Syntax);
  EXPECT_EQ(d.UserBubbleBG, (TerminalColor{colorModeRGB, 0, 66, 69, 75}));
  EXPECT_EQ(LightTheme().UserBubbleBG, (TerminalColor{colorMode256, 254}));
}

TEST(InputLayout, Normalising) {
  struct Case {
    const char* in;
    const char* style;
    const char* position;
  } cases[] = {
      {"  Bubble ", "block", "above_input"}, {"box", "block", "above_input"},
      {"boxed", "block", "above_input"},     {"LINE", "lines", "above_input"},
      {"lines", "lines", "above_input"},     {"plain", "plain", "above_input"},
      {"", "plain", "above_input"},          {"BOTTOM", "plain", "below_input"},
      {" below ", "plain", "below_input"},   {"below_input", "plain", "below_input"},
      {"sideways", "plain", "above_input"},
  };
  // One word runs through all three normalisers, so what one understands must fall back in the
  // others: "BOTTOM" is below_input as a position but plain as a style.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeInputStyle(c.in), c.style) << c.in;
    EXPECT_EQ(NormalizeStatusPosition(c.in), c.position) << c.in;
    EXPECT_EQ(NormalizeWorkingPosition(c.in), c.position) << c.in;
  }
}

TEST(InputLayout, FramedRows) {
  const Theme& t = DarkTheme();
  const std::string rule1 = "\x1b[38;5;244m─\x1b[0m";
  EXPECT_EQ(InputLines({"a"}, 0, t), (std::vector<std::string>{rule1, "a", rule1}));
  EXPECT_EQ(InputLines({}, 3, t)[0], "\x1b[38;5;244m───\x1b[0m");

  const std::string bg = "\x1b[48;2;66;69;75m";
  const std::string bar = "\x1b[38;5;111m▌ \x1b[0m";
  const auto empty_block = InputBlock({}, 2, t);
  ASSERT_EQ(empty_block.size(), 2u);
  EXPECT_EQ(empty_block[0], bg + bar + bg + " " + "\x1b[0m");
  const auto block = InputBlock({"\x1b[1mx\x1b[0my"}, 6, t);
  ASSERT_EQ(block.size(), 3u);
  // The reset inside the text would also end the background, so it is set again straight after.
  // Width 6 is the two-column bar, "xy" and two spaces.
  EXPECT_EQ(block[1], bg + bar + bg + "\x1b[1mx\x1b[0m" + bg + "y  " + "\x1b[0m");
}

TEST(InputLayout, CursorColour) {
  EXPECT_EQ(CursorColor256(15), "\x1b]12;rgb:ff/ff/ff\x07");
  EXPECT_EQ(CursorColor256(16), "\x1b]12;rgb:00/00/00\x07");
  EXPECT_EQ(CursorColor256(196), "\x1b]12;rgb:ff/00/00\x07");
  // Out-of-range numbers are clamped: 300 becomes 255, a grey of 8 + 23 * 10 = 238, or ee, and -5
  // becomes 0.
  EXPECT_EQ(CursorColor256(300), "\x1b]12;rgb:ee/ee/ee\x07");
  EXPECT_EQ(CursorColor256(-5), "\x1b]12;rgb:00/00/00\x07");
  EXPECT_EQ(xterm256RGB(7), std::make_tuple(192, 192, 192));
  // In the colour cube, 110 - 16 = 94 = 2 * 36 + 3 * 6 + 4, so the levels are 2, 3 and 4, giving
  // 135, 175 and 215.
  EXPECT_EQ(xterm256RGB(110), std::make_tuple(135, 175, 215));
  EXPECT_EQ(xterm256RGB(232), std::make_tuple(8, 8, 8));
}

}  // namespace
}  // namespace pellix::tui
