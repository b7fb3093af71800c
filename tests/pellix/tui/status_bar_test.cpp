/*
 * Checks the status bar and the small formatters behind it: token counts, context usage, thinking
 * labels and home shortening. The bar tests start from one plain info record, change a few fields
 * and compare the finished rows including their colour codes. HOME is fixed in each of them
 * because the path row is shortened against it.
 */
#include "pellix/tui/status_bar.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

using Rows = std::vector<std::string>;

// The literal 244 has to agree with the muted colour of the theme that Fresh installs, or the row
// comparisons fail.
std::string Muted(const std::string& s) { return "\x1b[38;5;244m" + s + "\x1b[0m"; }
std::string Colour(int c, const std::string& s) {
  return "\x1b[38;5;" + std::to_string(c) + "m" + s + "\x1b[0m";
}

StatusBarInfo Fresh() {
  StatusBarInfo info;
  info.Theme = DarkTheme();
  info.Provider = "anthropic";
  info.Model = "m1";
  info.CWD = "/work/repo";
  return info;
}

TEST(FormatTokens, Table) {
  // The unit and the number of decimals are chosen before rounding: 9999 is still below ten
  // thousand and prints as 10.0k, and 999500 is still below a million and prints as 1000k.
  // Negative counts print as 0.
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{-5, "0"},         {0, "0"},          {999, "999"},         {1000, "1.0k"},
               {9999, "10.0k"},   {10000, "10k"},    {999499, "999k"},     {999500, "1000k"},
               {1234567, "1.2M"}, {9999999, "10.0M"}, {12500000, "13M"}};
  for (const auto& c : cases) EXPECT_EQ(formatTokens(c.n), c.text) << c.n;
}

TEST(ContextUsage, ThresholdsAndColours) {
  const Theme& t = DarkTheme();
  EXPECT_EQ(contextUsage(150000, 200000, t), std::make_pair(std::string("75.0%/200k"), t.Warning));
  EXPECT_EQ(contextUsage(180001, 200000, t), std::make_pair(std::string("90.0%/200k"), t.Error));
  // Exactly 70% is still muted, so the warning starts above that mark.
  EXPECT_EQ(contextUsage(140000, 200000, t), std::make_pair(std::string("70.0%/200k"), t.Muted));
  // Without a known window there is no percentage to show, only the count; with no tokens either,
  // the text is empty.
  EXPECT_EQ(contextUsage(5000, 0, t), std::make_pair(std::string("5.0k"), t.Muted));
  EXPECT_EQ(contextUsage(0, 0, t).first, "");
}

TEST(ThinkingLabel, Table) {
  // Levels are trimmed and matched without regard to case. "max" and "Maximum" are different
  // levels: the long word maps to xhigh.
  struct Case {
    const char* level;
    const char* label;
  } cases[] = {{" OFF ", ""},       {"", ""},          {"none", ""},           {"Disabled", ""},
               {"max", "max"},      {"Maximum", "xhigh"}, {"XHIGH", "xhigh"}, {"min", "minimal"},
               {"Minimum", "minimal"}, {" High ", "high"}};
  for (const auto& c : cases) EXPECT_EQ(thinkingLevelLabel(c.level), c.label) << c.level;
  EXPECT_EQ(thinkingStatusColor("thinking: max", DarkTheme()), DarkTheme().ThinkingMax);
  EXPECT_EQ(thinkingStatusColor("thinking: xhigh", DarkTheme()), DarkTheme().Muted);
}

TEST(StatusBar, FreshSession) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  EXPECT_EQ(StatusBar(Fresh()), (Rows{"  " + Muted("(anthropic) m1"), "  " + Muted("/work/repo")}));
}

TEST(StatusBar, CountersCostContextAndMaxThinking) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  StatusBarInfo info = Fresh();
  info.Reasoning = "max";
  info.Usage = {1500, 20, 3, 4, 0.01234};
  info.ContextTokens = 150000;
  info.ContextWindow = 200000;
  info.AutoCompacting = true;
  const int tm = info.Theme.ThinkingMax;
  const std::string ctx = Colour(info.Theme.Warning, "75.0%/200k (auto)");
  const Rows rows = StatusBar(info);
  ASSERT_EQ(rows.size(), 2u);
  // The context text carries its own colour and reset inside the outer thinking colour, so two
  // resets end the row. The cost 0.01234 is cut to three decimals.
  EXPECT_EQ(rows[0], "  " + Muted("(anthropic) m1") + "  " +
                         Colour(tm, "thinking: max  ↑1.5k ↓20 R3 W4 $0.012 " + ctx));
}

TEST(StatusBar, SubscriptionCostAndFlags) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  StatusBarInfo info = Fresh();
  info.Subscription = true;
  info.NoYolo = info.Jailed = info.TelegramActive = true;
  info.CWD = "/home/u/src";
  const Rows rows = StatusBar(info);
  ASSERT_EQ(rows.size(), 2u);
  // A subscription shows its cost even at zero, whereas the fresh session above shows none.
  EXPECT_EQ(rows[0], "  " + Muted("(anthropic) m1") + "  " + Muted("$0.000 (sub)"));
  EXPECT_EQ(rows[1], "  " + Muted("yolo mode disabled jailed telegram connected - ~/src"));

  // The three flags are still set here, yet an empty directory removes the whole second row, flags
  // included.
  info.Subscription = false;
  info.CWD = "";
  EXPECT_EQ(StatusBar(info), (Rows{"  " + Muted("(anthropic) m1")}));
}

TEST(StatusBar, NarrowTerminalBreaksIntoFiveRows) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  StatusBarInfo info = Fresh();
  info.Reasoning = "high";
  info.Usage.input_tokens = 12000;
  info.Working = "W…";
  // The model text is 14 cells and the indent 2, so it fills the 16 columns exactly and nothing
  // can join it.
  info.Width = 16;
  EXPECT_EQ(StatusBar(info), (Rows{"  W…", "  " + Muted("(anthropic) m1"),
                                   "  " + Muted("thinking: high"), "  " + Muted("↑12k"),
                                   "  " + Muted("/work/repo")}));
  info.Width = 0;  // never broken
  EXPECT_EQ(StatusBar(info).size(), 2u);
  // Indent, model, gap and thinking take 2 + 14 + 2 + 14 = 32 cells; the gap and "↑12k" would make
  // 38, so the counter moves down.
  info.Width = 36;  // model and thinking share a row, the working indicator moves up
  EXPECT_EQ(StatusBar(info), (Rows{"  W…", "  " + Muted("(anthropic) m1  thinking: high"),
                                   "  " + Muted("↑12k"), "  " + Muted("/work/repo")}));
}

TEST(StatusBar, UnbreakableFirstRowStaysWhole) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  StatusBarInfo info = Fresh();
  info.Width = 5;
  EXPECT_EQ(StatusBar(info)[0], "  " + Muted("(anthropic) m1"));
}

TEST(ShortenHome, Forms) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  EXPECT_EQ(shortenHome(""), "");
  EXPECT_EQ(shortenHome("/home/u"), "~");
  EXPECT_EQ(shortenHome("/home/u/x/y"), "~/x/y");
  // The home directory matches only up to a path separator; a longer name with the same beginning
  // is left alone.
  EXPECT_EQ(shortenHome("/home/user2"), "/home/user2");
  EXPECT_EQ(shortenHome("/etc"), "/etc");
}

}  // namespace
}  // namespace pellix::tui
