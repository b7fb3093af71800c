/*
 * Checks the header and rule that frame a dialog, the functions that recognise those rows again,
 * and the padding and text wrapping inside the frame. The builders and recognisers have to agree,
 * because padDialogFrame finds the edges by looking at finished, coloured rows. Expected rows are
 * built with the same theme, so only layout is spelled out here.
 */
#include "pellix/modes/dialog_frame.h"

#include <gtest/gtest.h>

#include "pellix/modes/text.h"

namespace pellix::modes {
namespace {

const tui::Theme& theme() { return tui::DarkTheme(); }

std::string muted(const std::string& s) { return theme().FG256(theme().Muted, s); }

TEST(FrameHeader, FillsToWidthAndNeverCuts) {
  // Six columns go to the lead, the title and its spaces, which leaves four for the fill.
  EXPECT_EQ(frameHeader("hi", 10, theme()), muted("── hi ────"));
  // Wide characters count two columns.
  EXPECT_EQ(frameHeader("日本", 10, theme()), muted("── 日本 ──"));
  // A title wider than the frame is kept whole with no fill, so a header can exceed the requested
  // width.
  EXPECT_EQ(frameHeader("a long title", 5, theme()), muted("── a long title "));
  EXPECT_EQ(frameHeader("t", 0, theme()), muted("── t "));
  EXPECT_EQ(frameHeaderColor("t", 6, 214, theme()), theme().FG256(214, "── t ─"));
}

TEST(FrameRule, WidthRulesAtLeastOne) {
  EXPECT_EQ(frameRule(3, theme()), muted("───"));
  EXPECT_EQ(frameRule(0, theme()), muted("─"));
  EXPECT_EQ(frameRule(-4, theme()), muted("─"));
  EXPECT_EQ(frameRuleColor(2, 9, theme()), theme().FG256(9, "──"));
}

TEST(FrameRecognisers, LookThroughColour) {
  EXPECT_TRUE(isFrameHeaderLine(frameHeader("x", 20, theme())));
  EXPECT_TRUE(isFrameHeaderLine("── ab "));
  EXPECT_TRUE(isFrameHeaderLine("── "));  // exactly 7 bytes
  // Also seven bytes long, but the space after the two dashes is missing.
  EXPECT_FALSE(isFrameHeaderLine("──x"));
  EXPECT_FALSE(isFrameHeaderLine("  ── x"));
  EXPECT_TRUE(isFrameRuleLine(frameRule(5, theme())));
  EXPECT_FALSE(isFrameRuleLine("─── "));
  EXPECT_FALSE(isFrameRuleLine(""));
  // Colour codes around nothing leave an empty text, and that is not a rule.
  EXPECT_FALSE(isFrameRuleLine("\x1b[2m\x1b[0m"));
}

TEST(PadDialogFrame, OneBlankRowInsideEachEdge) {
  const std::string h = frameHeader("t", 20, theme());
  const std::string r = frameRule(20, theme());
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // A blank goes below a header and above a closing rule unless one is there already. With nothing
  // between header and rule a single blank serves both edges, and a rule alone gets none. A
  // trailing space stops the last row from counting as a rule.
  const Case cases[] = {
      {"empty", {}, {}},
      {"bare", {h, "body", r}, {h, "", "body", "", r}},
      {"already padded", {h, "", "body", "", r}, {h, "", "body", "", r}},
      {"blank with colour counts as blank", {h, "\x1b[0m  ", "body", " ", r}, {h, "\x1b[0m  ", "body", " ", r}},
      {"header only", {h}, {h, ""}},
      {"header and rule", {h, r}, {h, "", r}},
      {"no header", {"body", r}, {"body", "", r}},
      {"no rule", {h, "body"}, {h, "", "body"}},
      {"rule alone", {r}, {r}},
      {"last row not a rule", {h, "body", "─── "}, {h, "", "body", "─── "}},
  };
  for (const auto& c : cases) EXPECT_EQ(padDialogFrame(c.in), c.want) << c.name;
}

TEST(DialogText, WrapsIndentedAtWidthLessFour) {
  EXPECT_EQ(wrapDialogTextRows("", 40), (std::vector<std::string>{"    "}));
  // The leading control byte is dropped, and an empty line keeps its indent.
  EXPECT_EQ(wrapDialogTextRows("\x1c" "head\n\nbody", 40),
            (std::vector<std::string>{"    head", "    ", "    body"}));
  // Four columns of indent leave three for text, so each word gets its own row.
  EXPECT_EQ(wrapDialogTextRows("aaa bbb", 7), (std::vector<std::string>{"    aaa", "    bbb"}));
  // A width of 4 or less wraps at one column.
  EXPECT_EQ(wrapDialogTextRows("ab", 3), (std::vector<std::string>{"    a", "    b"}));
  EXPECT_EQ(dialogTextWidth(2), 1);

  const auto rows = renderDialogMarkdownRows("**bold** text", 40, theme());
  ASSERT_EQ(rows.size(), 1u);
  // The markdown markers turn into styling, so only the indented words remain once that is
  // stripped.
  EXPECT_EQ(stripANSIBytes(rows[0]), "    bold text");
}

}  // namespace
}  // namespace pellix::modes
