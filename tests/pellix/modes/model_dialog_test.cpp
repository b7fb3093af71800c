// The model and logout pickers: sort, query normalisation, filtering, the scrolling window and
// the rows' exact text.
#include <gtest/gtest.h>

#include "active_models.h"
#include "pellix/modes/logout_dialog.h"
#include "pellix/modes/model_dialog.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using testing::ActiveModels;
using testing::modelRow;

tui::Key runeModelDialog(char32_t r, bool alt = false, bool ctrl = false) {
  return tui::Key{.Kind = tui::KeyRune, .Rune = r, .Ctrl = ctrl, .Alt = alt};
}
tui::Key keyModelDialog(tui::KeyKind k) { return tui::Key{.Kind = k}; }

// Escape sequences are stripped so that the checks below compare visible text and do not depend on
// the theme's colours.
std::vector<std::string> plainModelDialog(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

// Sends one key per byte. The cast to unsigned char keeps a byte above 0x7F from being
// sign-extended into a huge rune where char is signed; a multi-byte character would still arrive
// as several runes, so pass ASCII only.
void type(ModelDialog& d, std::string_view s) {
  for (char c : s) d.HandleKey(runeModelDialog(static_cast<unsigned char>(c)));
}

TEST(ModelQuery, NormalisationKeepsLowerCaseLettersAndDigitsOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"GPT-4.1 Mini", "gpt41mini"}, {"claude sonnet", "claudesonnet"}, {"-. _/", ""},
      {"Ünï-Code9", "ncode9"},       {"", ""},                          {"ABCxyz019", "abcxyz019"},
  };
  // Letters outside ASCII are dropped, not folded to a base letter: "Ünï-Code9" loses Ü, ï and the
  // dash and becomes "ncode9".
  for (const auto& c : cases) EXPECT_EQ(normalizeModelQuery(c.in), c.want) << c.in;
}

TEST(ModelDialog, SortsByProviderThenIdStablyAndMarksTheCurrentModelEverywhere) {
  ActiveModels models({modelRow("zeta", "b"), modelRow("alpha", "m2", "first"), modelRow("alpha", "m1"),
                       modelRow("alpha", "m2", "second"), modelRow("other", "m1"), modelRow("hidden", "x")});
  ModelDialog d;
  // "hidden" is not in the provider list, so its row is left out. The two alpha/m2 rows compare
  // equal and must keep their registration order, "first" before "second".
  d.Open("m1", {"alpha", "zeta", "other"});
  std::vector<std::string> order;
  for (const auto& m : d.all()) order.push_back(m.provider + "/" + m.id + "/" + m.display_name);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/m1/m1", "alpha/m2/first", "alpha/m2/second", "other/m1/m1",
                                             "zeta/b/b"}));
  // Two rows have the id m1; the cursor starts on the first of them in sorted order.
  EXPECT_EQ(d.cursor(), 0);
  // The longest provider offered has 5 characters and the longest id 2, so 6 and 12 are the
  // minimum column widths.
  EXPECT_EQ(d.provW(), 6);
  EXPECT_EQ(d.idW(), 12);
  const auto rows = plainModelDialog(d.Render(60, tui::DarkTheme()));
  // Header, hint, five models and the closing rule. The list fits the window, so there are no
  // counter lines.
  ASSERT_EQ(rows.size(), 8u);
  // " %s%s   %s %s  %s%s": mark, provider padded to 6, model padded to 12, reasoning mark, tag, name.
  EXPECT_EQ(rows[2], " ● alpha    m1              m1" + std::string(60 - 30, ' '));
  // The second m1 also carries the mark, but its text ends at the name: only the cursor's row,
  // checked above, is padded to the full width of 60.
  EXPECT_EQ(rows[5], " ● other    m1              m1");
  EXPECT_EQ(rows[3], "   alpha    m2              first");
}

TEST(ModelDialog, QueryFiltersByNormalisedTextAndReportsTheCount) {
  ActiveModels models({modelRow("openai", "gpt-4.1-mini", "GPT 4.1 Mini"), modelRow("openai", "gpt-5", "GPT 5"),
                       modelRow("anthropic", "claude-sonnet-4", "Claude Sonnet 4")});
  ModelDialog d;
  d.Open("", {"openai", "anthropic"});
  const tui::Theme& th = tui::DarkTheme();

  // The query becomes "gpt41", which is found in "gpt41mini" but not in "gpt5". The filter line
  // shows the query as typed.
  type(d, "GPT 4.1");
  ASSERT_EQ(d.view().size(), 1u);
  EXPECT_EQ(d.view()[0].id, "gpt-4.1-mini");
  EXPECT_EQ(plainModelDialog(d.Render(80, th))[1], "filter: GPT 4.1 (1 match)");

  // Seven backspaces, one for each character of "GPT 4.1", empty the query again.
  for (int i = 0; i < 7; ++i) d.HandleKey(keyModelDialog(tui::KeyBackspace));
  type(d, ".-");  // nothing left after normalising: every row, raw query still shown
  EXPECT_EQ(d.view().size(), 3u);
  EXPECT_EQ(plainModelDialog(d.Render(80, th))[1], "filter: .- (3 matches)");

  // The query is now .-zz" and normalises to "zz", which no model contains. The message prints the
  // query quoted, so the typed quote mark appears there with a backslash, while the filter line
  // shows it bare.
  type(d, "zz\"");
  const auto rows = plainModelDialog(d.Render(80, th));
  EXPECT_EQ(rows[1], "filter: .-zz\" (0 matches)");
  EXPECT_EQ(rows[2], "  no models match \".-zz\\\"\"");
  EXPECT_EQ(rows.size(), 4u);

  // Alt or Ctrl with a letter, and runes outside the printable ASCII range, change nothing.
  d.HandleKey(runeModelDialog(U'a', true));
  d.HandleKey(runeModelDialog(U'a', false, true));
  d.HandleKey(runeModelDialog(U'é'));
  EXPECT_EQ(d.query(), ".-zz\"");
}

TEST(ModelDialog, NoCredentialsLineAndEnterWithoutRowsCloses) {
  ActiveModels models({modelRow("openai", "gpt-5")});
  ModelDialog d;
  // No model belongs to this provider, so the list is empty before any filtering and the login
  // hint replaces the "no models match" line.
  d.Open("gpt-5", {"nobody"});
  const auto rows = plainModelDialog(d.Render(80, tui::DarkTheme()));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], "  no credentials found - run /login to add an api key or subscription");
  const auto act = d.HandleKey(keyModelDialog(tui::KeyEnter));
  EXPECT_TRUE(act.Close);
  EXPECT_FALSE(act.Select);
  EXPECT_FALSE(d.Active());
}

TEST(ModelDialog, WindowOfFourteenAroundTheCursorWithCountersBelow) {
  std::vector<provider::Model> rows;
  for (int i = 0; i < 30; ++i) {
    char id[8];
    // The zero padding makes text order equal to number order, so the row at index 20 is m20 and
    // the cursor checks below can use the numbers directly.
    std::snprintf(id, sizeof id, "m%02d", i);
    rows.push_back(modelRow("p", id));
  }
  ActiveModels models(rows);
  ModelDialog d;
  d.Open("m20", {"p"});
  EXPECT_EQ(d.cursor(), 20);
  const auto out = plainModelDialog(d.Render(40, tui::DarkTheme()));
  // header, hint, 14 rows, above, below, counter, rule
  ASSERT_EQ(out.size(), 20u);
  // The window starts 7 rows before the cursor: 20 - 7 = 13, so it shows m13 to m26. That leaves
  // 13 rows above and 30 - 27 = 3 below.
  EXPECT_NE(out[2].find("m13"), std::string::npos);
  EXPECT_NE(out[15].find("m26"), std::string::npos);
  EXPECT_EQ(out[16], "   ... 13 more above");
  EXPECT_EQ(out[17], "   ... 3 more below");
  EXPECT_EQ(out[18], "   (21/30)");

  // A page is 14 rows and the cursor stops at both ends: 20 + 14 is held at 29, two pages up give
  // 29 - 28 = 1, and a third stops at 0.
  d.HandleKey(keyModelDialog(tui::KeyPageDown));
  EXPECT_EQ(d.cursor(), 29);
  d.HandleKey(keyModelDialog(tui::KeyDown));
  EXPECT_EQ(d.cursor(), 29);
  d.HandleKey(keyModelDialog(tui::KeyPageUp));
  d.HandleKey(keyModelDialog(tui::KeyPageUp));
  EXPECT_EQ(d.cursor(), 1);
  d.HandleKey(keyModelDialog(tui::KeyPageUp));
  d.HandleKey(keyModelDialog(tui::KeyUp));
  EXPECT_EQ(d.cursor(), 0);
  const auto act = d.HandleKey(keyModelDialog(tui::KeyEnter));
  EXPECT_TRUE(act.Select);
  EXPECT_EQ(act.Provider, "p");
  EXPECT_EQ(act.Model, "m00");
}

TEST(ModelDialog, TagsReasoningMarkAndLongColumns) {
  ActiveModels models({modelRow("openrouter-long", "model-with-a-long-id", "Spec", true, true, "live"),
                       modelRow("openrouter-long", "live-one", "Live", false, false, "live")});
  ModelDialog d;
  d.Open("", {"openrouter-long"});
  // Here the columns grow to the longest entries, 15 characters for the provider and 20 for the
  // id.
  EXPECT_EQ(d.provW(), 15);
  EXPECT_EQ(d.idW(), 20);
  const auto rows = plainModelDialog(d.Render(100, tui::DarkTheme()));
  // Sorting puts live-one first although it was registered second. The 16 blanks are 12 that pad
  // the id to 20, the separator, the empty reasoning mark and two more.
  EXPECT_EQ(rows[2].substr(0, 50), "   openrouter-long   live-one" + std::string(16, ' ') + "[live");
  // This row is also built with "live", yet [speculative] is the one tag in front of its name.
  EXPECT_NE(rows[3].find("model-with-a-long-id ✦  [speculative] Spec"), std::string::npos);
  // The ellipsis counts as one column, so three letters remain in a width of 4.
  EXPECT_EQ(padRightCut("abcdef", 4), "abc…");
  EXPECT_EQ(padRightCut("ab", 4), "ab  ");
}

TEST(LogoutDialog, OpensOnlyWithItemsAndReturnsTheTarget) {
  LogoutDialog d;
  // With nothing to log out of, Open returns false and the dialog stays inactive.
  EXPECT_FALSE(d.Open({}));
  EXPECT_FALSE(d.Active());
  ASSERT_TRUE(d.Open({{"OpenAI", "openai", "api key"}, {"all", "all", ""}}));
  const auto rows = plainModelDialog(d.Render(50, tui::DarkTheme()));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], "choose what to log out of (↑/↓, enter, esc to cancel):");
  // The text takes 19 columns (2 + 6 + 2 + 9), and the cursor's row is padded to 50. The next row
  // has an empty detail and so gets no parentheses.
  EXPECT_EQ(rows[2], "  OpenAI  (api key)" + std::string(50 - 19, ' '));
  EXPECT_EQ(rows[3], "  all");
  d.HandleKey(keyModelDialog(tui::KeyDown));
  // The cursor is already on the last item and must stay there; wrapping round would select
  // OpenAI.
  d.HandleKey(keyModelDialog(tui::KeyDown));
  const auto act = d.HandleKey(keyModelDialog(tui::KeyEnter));
  EXPECT_TRUE(act.Select);
  EXPECT_EQ(act.Target, "all");
  EXPECT_FALSE(d.Active());
  ASSERT_TRUE(d.Open({{"OpenAI", "openai", "api key"}}));
  EXPECT_FALSE(d.HandleKey(keyModelDialog(tui::KeyEscape)).Select);
  EXPECT_FALSE(d.Active());
}

}  // namespace
}  // namespace pellix::modes
