/*
 * Checks the Markdown renderer from its table helpers up to whole documents. Column fitting is
 * compared with fixed examples and with a slow reference version on pseudo-random widths;
 * splitting, separator and alignment helpers are tested directly, then renderTable, then
 * RenderMarkdown. Expected output is assembled from the theme's own colour functions and the bold
 * and italic helpers below, so the comparisons are exact down to the escape sequences.
 */
#include "pellix/tui/markdown.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pellix/tui/styled.h"

namespace pellix::tui {
namespace {

// Expected strings take their colours from this same theme, so changing a colour does not break
// the tests.
const Theme& T() { return DarkTheme(); }
std::string acc(std::string_view s) { return T().FG256(T().Accent, s); }
std::string mut(std::string_view s) { return T().FG256(T().Muted, s); }
// Code 22 ends only the weight, and 23 below only the italics, so a colour wrapped around or
// inside the text is not reset.
std::string bold(std::string_view s) { return "\x1b[1m" + std::string(s) + "\x1b[22m"; }
std::string ital(std::string_view s) { return "\x1b[3m" + std::string(s) + "\x1b[23m"; }

TEST(FitTableWidths, Examples) {
  struct Case {
    std::vector<int> widths;
    int width;
    std::vector<int> want;
  };
  // A row costs three cells per column plus one for the last bar. Three columns at width 20 leave
  // 20 - 10 = 10 cells, so 8, 8, 8 shrinks to 3, 3, 4; two columns at 40 leave 33, so only the 30
  // is cut, to 23.
  const Case cases[] = {
      {{8, 8, 8}, 20, {3, 3, 4}},
      {{10, 30}, 40, {10, 23}},
      {{20, 3}, 10, {3, 3}},  // cannot fit: the table is drawn wider
      {{5, 5}, 0, {5, 5}},    // no width: unchanged
      {{5, 5}, -3, {5, 5}},
      {{4, 9, 9}, 100, {4, 9, 9}},
      {{}, 20, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> w = c.widths;
    fitTableWidths(w, c.width);
    EXPECT_EQ(w, c.want) << c.width;
  }
}

// One cell at a time off the leftmost widest column: the fitting's definition.
void fitOneByOne(std::vector<int>& widths, int width) {
  const int n = static_cast<int>(widths.size());
  if (n == 0 || width <= 0) return;
  // The budget never falls below three cells per column, so a sum above it means that some column
  // is still wider than 3. Columns that start narrower are left as they are.
  const int budget = std::max(width - 3 * n - 1, 3 * n);
  for (;;) {
    int sum = 0;
    for (int w : widths) sum += w;
    if (sum <= budget) return;
    // max_element returns the first of equal maxima, which gives the leftmost column on ties. The
    // fast version must break ties the same way.
    auto widest = std::max_element(widths.begin(), widths.end());
    if (*widest <= 3) return;
    --*widest;
  }
}

TEST(FitTableWidths, SameAsOneCellAtATime) {
  // A fixed seed gives the same 3000 rounds on each run, so the round number printed on failure is
  // enough to find the case again.
  uint32_t seed = 12345;
  auto next = [&](int mod) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(mod));
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<int> widths(static_cast<size_t>(next(7)));
    // About a quarter of the columns get 0 to 3 cells. The others get 3 to 14 in odd rounds, where
    // ties are frequent, and 3 to 62 in even ones.
    for (int& w : widths) w = next(4) == 0 ? next(4) : 3 + next(round % 2 ? 12 : 60);
    // The range is -5 to 114, so widths of zero and below, which must change nothing, are covered
    // too.
    const int width = next(120) - 5;
    std::vector<int> want = widths, got = widths;
    fitOneByOne(want, width);
    fitTableWidths(got, width);
    ASSERT_EQ(got, want) << round;
  }
}

TEST(TableParts, SplittingAndSeparators) {
  EXPECT_EQ(splitUnescapedPipes(""), std::vector<std::string>{""});
  // Only a backslash before a bar is an escape and disappears; one before another character or at
  // the end stays.
  EXPECT_EQ(splitUnescapedPipes("a\\|b|c\\"), (std::vector<std::string>{"a|b", "c\\"}));
  EXPECT_EQ(splitUnescapedPipes("\\n|x"), (std::vector<std::string>{"\\n", "x"}));
  EXPECT_EQ(splitUnescapedPipes("a\xff|b"), (std::vector<std::string>{"a\xEF\xBF\xBD", "b"}));
  // A line without a bar has no cells at all, while splitUnescapedPipes gives one cell even for
  // empty text.
  EXPECT_EQ(splitTableRow("no bars"), std::vector<std::string>{});
  EXPECT_EQ(splitTableRow("  | a | b \\| c |  "), (std::vector<std::string>{"a", "b | c"}));
  EXPECT_EQ(splitTableRow("a|b"), (std::vector<std::string>{"a", "b"}));

  auto sep = parseTableSeparator("|:---|---:|:-:-|");
  EXPECT_FALSE(sep);  // ":-:-" is no rule
  sep = parseTableSeparator("| :---: | --- : | :--- | ---- |");
  ASSERT_TRUE(sep);
  EXPECT_EQ(*sep, (std::vector<tableAlign>{alignCenter, alignRight, alignLeft, alignLeft}));
  EXPECT_FALSE(parseTableSeparator("| -- | --- |"));
  EXPECT_FALSE(parseTableSeparator("| --- |"));

  EXPECT_TRUE(looksLikeTableHeader("a | b", "--- | ---:"));
  EXPECT_FALSE(looksLikeTableHeader("| a |", "| --- |"));          // one column
  EXPECT_FALSE(looksLikeTableHeader("a | b | c", "--- | ---"));     // counts differ
  // Five blanks are split 2 and 3: when centring is uneven, the extra one goes to the right.
  EXPECT_EQ(alignCell("ab", 7, alignCenter), "  ab   ");
  EXPECT_EQ(alignCell("ab", 5, alignRight), "   ab");
  EXPECT_EQ(alignCell("ab", 4, static_cast<tableAlign>(9)), "ab  ");
  // A cell wider than its column is returned whole; alignCell does not cut.
  EXPECT_EQ(alignCell("abcdef", 4, alignRight), "abcdef");
}

TEST(RenderTable, ColumnsFittedAndWrapped) {
  const std::vector<std::string> lines = {"Name | Size", "--- | ---:", "`a` | 12345678",
                                          "b | 1 | extra", "just one", "c |"};
  // "just one" has no bar: no cells, skipped; "c |" is one cell, filled up with an empty one.
  const auto out = renderTable(lines, 80, T());
  const std::string bar = mut("|");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], bar + " " + bold("Name") + " " + bar + "     " + bold("Size") + " " + bar);
  // The separator is redrawn to the column width: 12345678 needs eight cells, so seven dashes and
  // the colon.
  EXPECT_EQ(out[1], bar + " " + mut("----") + " " + bar + " " + mut("-------:") + " " + bar);
  // Cells are measured as displayed, without the backticks, so a takes one cell and gets three
  // blanks up to the width of Name.
  EXPECT_EQ(out[2], bar + " " + acc("a") + "    " + bar + " 12345678 " + bar);
  // The third cell is dropped because the header fixes the number of columns.
  EXPECT_EQ(out[3], bar + " b    " + bar + "        1 " + bar);
  EXPECT_EQ(out[4], bar + " c    " + bar + "          " + bar);

  // At width 12 the budget is 12 - 7 = 5, raised to 6: both columns shrink to 3 and wrap.
  const auto narrow = renderTable({"| a | bbbbbb |", "|:---:|---|", "| x | yy yy |"}, 12, T());
  ASSERT_EQ(narrow.size(), 5u);
  // Header lines are bold before they are aligned; a column out of lines gets plain blanks.
  EXPECT_EQ(narrow[0], bar + "  " + bold("a") + "  " + bar + " " + bold("bbb") + " " + bar);
  EXPECT_EQ(narrow[1], bar + "     " + bar + " " + bold("bbb") + " " + bar);
  EXPECT_EQ(narrow[2], bar + " " + mut(":-:") + " " + bar + " " + mut("---") + " " + bar);
  EXPECT_EQ(narrow[3], bar + "  x  " + bar + " yy  " + bar);
  EXPECT_EQ(narrow[4], bar + "     " + bar + " yy  " + bar);
  // 3 + 3 cells plus 7 for bars and padding make 13, one more than asked, because columns do not
  // shrink below 3.
  for (const auto& l : narrow) EXPECT_EQ(visibleWidth(l), 13);

  EXPECT_EQ(renderTable({"a | b"}, 80, T()), std::vector<std::string>{"a | b"});
  // Without a valid separator as second line, the input lines come back unchanged.
  EXPECT_EQ(renderTable({"a | b", "no"}, 80, T()), (std::vector<std::string>{"a | b", "no"}));
}

TEST(RenderMarkdown, Blocks) {
  struct Case {
    std::string in, want;
  };
  // Markers count only with a space after them, so #tag, >word and -word stay text. A fence
  // removes its own indentation from lines that have it: under a two-space fence, four spaces
  // become two, but a line with one space keeps it. A fence left open still renders its code.
  const Case cases[] = {
      {"", ""},
      {"\n\n\n", ""},
      {"\n\nx", "\n\nx"},
      {"## Two  words ", bold(acc("## Two  words"))},
      {"# One", bold(acc("# One"))},
      {"####### seven", "####### seven"},
      {"#tag", "#tag"},
      {"  # indented", "  # indented"},
      {"> quoted **b**", mut("┃ ") + "quoted " + bold("b")},
      {"   > indented quote", mut("┃ ") + "indented quote"},
      {">word", ">word"},
      {"- ", acc("• ")},
      {"-word", "-word"},
      {"---", "---"},
      {"  * item `c`", "  " + acc("• ") + "item " + acc("c")},
      {"12. twelve", acc("12. ") + "twelve"},
      {"a **b** and *c*", "a " + bold("b") + " and " + ital("c")},
      {"`*x*`", acc(ital("x"))},
      {"snake_case and [l](u) <b>", "snake_case and [l](u) <b>"},
      {"```\nplain\n  code\n```", acc("plain") + "\n" + acc("  code")},
      {"```\n```", ""},
      {"```\n```\nafter", "after"},
      {"```unknownlang\nx *y*\n```", "x *y*"},
      {"```go\nunterminated", T().HighlightCode("unterminated", "go")[0]},
      {"  ```\n  two\n one\n    four\n  ```", acc("two") + "\n" + acc(" one") + "\n" + acc("  four")},
      {"```\nx\n``` anything", acc("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderMarkdown(c.in, 80, T()), c.want) << c.in;
}

TEST(RenderMarkdown, CodeWithLanguageGoesToHighlighter) {
  const std::string out = RenderMarkdown("text\n```python\ndef f():\n    pass\n\n```\nend", 80, T());
  // The highlighter gets the code without the blank line before the closing fence, which must not
  // show up in the output either.
  const auto lines = T().HighlightCode("def f():\n    pass", "python");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(out, "text\n" + lines[0] + "\n" + lines[1] + "\nend");
}

TEST(RenderMarkdown, Tables) {
  const std::string bar = mut("|");
  // A header without outer bars; the right column from a trailing colon; a single-cell line
  // ends the table and is ordinary text.
  const std::string out =
      RenderMarkdown("x\nkey | value\n--- | ---:\na | 1\nb\\|c | 2 | 3\n|| |\nnot | \nend", 0, T());
  // The escaped bar belongs to the cell b|c, the surplus 3 is dropped, and the line of bare bars
  // has two empty cells, so it is still a row.
  const std::vector<std::string> want_rows = {
      bar + " " + bold("key") + " " + bar + " " + bold("value") + " " + bar,
      bar + " " + mut("---") + " " + bar + " " + mut("----:") + " " + bar,
      bar + " a   " + bar + "     1 " + bar,
      bar + " b|c " + bar + "     2 " + bar,
      bar + "     " + bar + "       " + bar,
  };
  std::string want = "x\n";
  for (const auto& r : want_rows) want += r + "\n";
  want += "not | \nend";
  EXPECT_EQ(out, want);

  // A width of 0 or less means 80: a wide table is fitted to 80 cells.
  const std::string wide(100, 'w');
  const std::string fitted = RenderMarkdown("a | b\n--- | ---\n" + wide + " | " + wide, -1, T());
  size_t start = 0;
  while (start < fitted.size()) {
    size_t nl = fitted.find('\n', start);
    if (nl == std::string::npos) nl = fitted.size();
    EXPECT_LE(visibleWidth(std::string_view(fitted).substr(start, nl - start)), 80);
    // For the last line nl is the size of the text, so start moves past the end and the loop
    // stops.
    start = nl + 1;
  }
  // Two dashes make no separator; one-column tables are never recognised.
  EXPECT_EQ(RenderMarkdown("a | b\n-- | --", 80, T()), "a | b\n-- | --");
  EXPECT_EQ(RenderMarkdown("| a |\n| --- |", 80, T()), "| a |\n| --- |");
}

}  // namespace
}  // namespace pellix::tui
