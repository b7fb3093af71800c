/*
 * Pins the themes and the styles built from them. Theme lookup is checked by exact name.
 * DefaultStyles() then gets a named theme where rendered bytes or layout matter, and a made-up
 * theme with no two colours alike where the question is which theme member a style reads. Stored
 * properties are read through Get(), while other checks compare rendered output, with or without
 * its escape codes. The last test covers styles that must not depend on the theme at all.
 */
#include "ui/styles.h"

#include <gtest/gtest.h>

#include <array>

#include "pellix/tui/styled.h"

namespace talmo::ui {
namespace {

using tuiapp::RoundedBorder;
using tuiapp::SideLeft;
using tuiapp::SideTop;

TEST(Theme, ByNameExactlyElseTheDefault) {
  EXPECT_EQ(GetThemeByName("dark").Primary, "#BB86FC");
  EXPECT_EQ(GetThemeByName("brux").Background, "#131313");
  EXPECT_EQ(GetThemeByName("light").Error, "#B00020");
  EXPECT_EQ(GetThemeByName("high-contrast").HighlightHi, "#999999");
  // Kept for the loop below, where a name that matches nothing must give a theme equal to this one
  // in each member.
  const Theme def = GetThemeByName("default");
  EXPECT_EQ(def, (Theme{"#8AB4F8", "#2D79C7", "#00B4D8", "#73F59F", "#F2C94C", "#F25757", "#9B9B9B", "#3B3B3B",
                        "#5C5C5C", "#7D7D7D", "#1E1E1E", "#FFFFFF"}));
  // Case and blanks count: "Dark" and " light" are close to real names but miss, since the lookup
  // neither folds case nor trims. The empty name falls back in the same way.
  for (const char* name : {"", "Dark", "BRUX", " light", "high-contrast ", "highcontrast", "solarized"}) {
    EXPECT_EQ(GetThemeByName(name), def) << '"' << name << '"';
  }
  // The five are distinct.
  const std::array<std::string, 5> primaries = {GetThemeByName("dark").Primary, GetThemeByName("brux").Primary,
                                                GetThemeByName("light").Primary,
                                                GetThemeByName("high-contrast").Primary, def.Primary};
  // j starts after i, so each pair is compared once, ten pairs for five themes. One differing
  // colour is enough to tell two themes apart.
  for (size_t i = 0; i < primaries.size(); ++i) {
    for (size_t j = i + 1; j < primaries.size(); ++j) EXPECT_NE(primaries[i], primaries[j]);
  }
}

TEST(Styles, FocusIndicatorOnBruxAsBytes) {
  const Styles s = DefaultStyles(GetThemeByName("brux"));
  // #131313 text on #00B4D8, bold, one blank on each side.
  EXPECT_EQ(s.FocusIndicator(true).Render("PTY 01"),
            "\x1b[48;2;0;180;216m \x1b[0m"
            "\x1b[1;38;2;19;19;19;48;2;0;180;216mPTY 01\x1b[0m"
            "\x1b[48;2;0;180;216m \x1b[0m");
  // Without focus the blanks are plain, but the width is still 6 + 2 = 8 columns, so the text does
  // not shift when the focus changes.
  EXPECT_EQ(s.FocusIndicator(false).Render("PTY 01"), " \x1b[38;2;110;110;110mPTY 01\x1b[0m ");
}

// A theme whose every colour is different, so a style that takes the wrong one shows.
Theme distinct() {
  // The values are in the order of Theme's members. A member left without a value would be empty,
  // and would then match the "" that the table uses for an unset colour.
  return Theme{"#000001", "#000002", "#000003", "#000004", "#000005", "#000006",
               "#000007", "#000008", "#000009", "#00000A", "#00000B", "#00000C"};
}

TEST(Styles, EachStyleTakesItsColours) {
  const Theme t = distinct();
  const Styles s = DefaultStyles(t);
  EXPECT_EQ(s.Theme, t);
  // An empty fg, bg or border means that the style must leave that colour unset, so a stray colour
  // fails as well as a wrong one. bold is written only in the rows where it is true.
  struct Case {
    const char* name;
    Style style;
    std::string fg, bg, border;
    bool bold = false;
  } cases[] = {
      {"App", s.App, t.Text, t.Background, ""},
      {"Title", s.Title, t.Primary, "", "", true},
      {"Subtitle", s.Subtitle, t.Secondary, "", ""},
      {"Header", s.Header, t.Primary, "", "", true},
      {"Text", s.Text, t.Text, "", ""},
      {"Bold", s.Bold, t.Text, "", "", true},
      {"Italic", s.Italic, t.Text, "", ""},
      {"Subtle", s.Subtle, t.Subtle, "", ""},
      {"Error", s.Error, t.Error, "", ""},
      {"Success", s.Success, t.Success, "", ""},
      {"Warning", s.Warning, t.Warning, "", ""},
      {"Info", s.Info, t.Secondary, "", ""},
      {"Panel", s.Panel, "", "", t.HighlightMed},
      {"Dialog", s.Dialog, "", "", t.Primary},
      {"DialogTitle", s.DialogTitle, t.Primary, "", "", true},
      {"DialogContent", s.DialogContent, "", "", ""},
      {"DialogFooter", s.DialogFooter, "", "", ""},
      {"Input", s.Input, "", "", t.HighlightMed},
      {"InputFocused", s.InputFocused, "", "", t.Primary},
      {"InputError", s.InputError, "", "", t.Error},
      {"Label", s.Label, t.Text, "", "", true},
      {"Button", s.Button, t.Text, t.HighlightMed, "", true},
      {"ButtonPrimary", s.ButtonPrimary, t.Text, t.Primary, "", true},
      {"ButtonSecondary", s.ButtonSecondary, t.Text, t.Secondary, "", true},
      {"ButtonDisabled", s.ButtonDisabled, t.Subtle, t.HighlightLow, ""},
      {"List", s.List, "", "", t.HighlightMed},
      {"ListItem", s.ListItem, "", "", ""},
      {"ListItemSelected", s.ListItemSelected, t.Text, t.Primary, ""},
      {"ListTitle", s.ListTitle, t.Text, "", "", true},
      {"ListDescription", s.ListDescription, t.Subtle, "", ""},
      {"Table", s.Table, "", "", ""},
      {"TableHeader", s.TableHeader, t.Primary, "", "", true},
      {"TableCell", s.TableCell, "", "", ""},
      {"TableRow", s.TableRow, "", "", ""},
      {"TableRowAlt", s.TableRowAlt, "", t.HighlightLow, ""},
      {"TableBorder", s.TableBorder, t.HighlightMed, "", ""},
      {"HelpText", s.HelpText, t.Subtle, "", ""},
      {"KeyBinding", s.KeyBinding, t.Secondary, "", "", true},
      {"GlowText", s.GlowText(), t.Primary, "", "", true},
      {"CardActive", s.CardActive(), "", "", t.HighlightHi},
      {"CardInactive", s.CardInactive(), "", "", t.Tertiary},
      {"ActiveTab", s.ActiveTab(), t.Primary, "", "", true},
      {"InactiveTab", s.InactiveTab(), t.Subtle, "", ""},
      {"FocusIndicator(true)", s.FocusIndicator(true), t.Background, t.Primary, "", true},
      {"FocusIndicator(false)", s.FocusIndicator(false), t.Subtle, "", ""},
  };
  for (const auto& c : cases) {
    const auto& p = c.style.Get();
    EXPECT_EQ(p.Foreground, c.fg) << c.name;
    EXPECT_EQ(p.Background, c.bg) << c.name;
    // Reading two sides catches a border colour that was set on the top alone.
    EXPECT_EQ(p.BorderColor[SideTop], c.border) << c.name;
    EXPECT_EQ(p.BorderColor[SideLeft], c.border) << c.name;
    EXPECT_EQ(p.Bold, c.bold) << c.name;
    // The row named Italic is the one that expects italics, so its name stands in for another
    // column in the table.
    EXPECT_EQ(p.Italic, std::string(c.name) == "Italic") << c.name;
    // Tertiary and HighlightHi belong to the cards alone.
    if (std::string(c.name).starts_with("Card")) continue;
    // Guards the table as well as the styles: a row that wrongly expected one of these two colours
    // would pass the comparisons above and fail here.
    for (const std::string& col : {p.Foreground, p.Background, p.BorderColor[SideTop]}) {
      EXPECT_NE(col, t.Tertiary) << c.name;
      EXPECT_NE(col, t.HighlightHi) << c.name;
    }
  }
}

TEST(Styles, LayoutOfTheStyles) {
  const Styles s = DefaultStyles(GetThemeByName("dark"));
  using P = std::array<int, 4>;  // top, right, bottom, left
  EXPECT_EQ(s.App.Get().Padding, (P{1, 1, 1, 1}));
  EXPECT_EQ(s.Title.Get().Padding, (P{0, 1, 0, 1}));
  EXPECT_EQ(s.Title.Get().Margin, (P{0, 0, 1, 0}));
  // Header's blank row below is padding, while Title's is margin. Both sit at index 2, the bottom.
  EXPECT_EQ(s.Header.Get().Padding, (P{0, 0, 1, 0}));
  EXPECT_EQ(s.Panel.Get().Margin, (P{0, 2, 0, 0}));
  EXPECT_EQ(s.DialogTitle.Get().Width, 50);
  EXPECT_EQ(s.DialogContent.Get().Padding, (P{1, 0, 1, 0}));
  EXPECT_EQ(s.Button.Get().Padding, (P{0, 3, 0, 3}));
  EXPECT_EQ(s.Button.Get().Margin, (P{0, 1, 0, 0}));
  EXPECT_EQ(s.ListItem.Get().Padding, (P{0, 2, 0, 2}));
  EXPECT_EQ(s.Table.Get().Border, RoundedBorder());
  EXPECT_EQ(s.CardActive().Get().Border, tuiapp::NormalBorder());
  EXPECT_EQ(s.Panel.Get().Border, RoundedBorder());
  // A style without a border holds no value here, which differs from holding a border of blanks.
  EXPECT_FALSE(s.Text.Get().Border.has_value());
  // A panel as drawn: rounded border, one blank inside, two columns of margin on the right.
  EXPECT_EQ(pellix::tui::stripANSI(s.Panel.Render("hi")), "╭────╮  \n│    │  \n│ hi │  \n│    │  \n╰────╯  ");
}

TEST(Styles, ThemeFreeStylesLookTheSameUnderEveryTheme) {
  // The reference for the comparison, which is why dark is missing from the loop's names.
  const Styles first = DefaultStyles(GetThemeByName("dark"));
  for (const char* name : {"brux", "light", "high-contrast", "default"}) {
    const Styles s = DefaultStyles(GetThemeByName(name));
    EXPECT_EQ(s.BannerTalmo(), first.BannerTalmo()) << name;
    EXPECT_EQ(s.BannerCli(), first.BannerCli()) << name;
    EXPECT_EQ(s.DialogContent, first.DialogContent) << name;
    EXPECT_EQ(s.DialogFooter, first.DialogFooter) << name;
    EXPECT_EQ(s.ListItem, first.ListItem) << name;
    EXPECT_EQ(s.Table, first.Table) << name;
    EXPECT_EQ(s.TableCell, first.TableCell) << name;
    EXPECT_EQ(s.TableRow, first.TableRow) << name;
  }
  // The loop would also pass if the banners had no colour in any theme, so the bytes are pinned
  // too: #1E3A8A is 30;58;138, and CLI is white.
  EXPECT_EQ(first.BannerTalmo().Render("TALMO"), "\x1b[1;38;2;30;58;138mTALMO\x1b[0m");
  EXPECT_EQ(first.BannerCli().Render("CLI"), "\x1b[1;38;2;255;255;255mCLI\x1b[0m");
}

}  // namespace
}  // namespace talmo::ui
