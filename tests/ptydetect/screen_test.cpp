#include "ptydetect/screen.h"

#include <gtest/gtest.h>

namespace talmo::ptydetect {
namespace {

struct WaitCase {
  const char* name;
  const char* tool;
  ScreenText screen;
  std::string description;  // the waiting prompt's; "-": none waits
  std::string command;      // "": no command
  int row = -1;
  int fromRow = 0;
};

// The shell's rule: what the prompt is comes from Match over the last lines (the patterns in their
// order, the first that matches wins), the screen only says whether it waits.
TEST(WaitingPrompt, Table) {
  const WaitCase cases[] = {
      {"prompt with the cursor on its hint row", "codex", {{"Run command: npm test", "  Allow? [y/N] "}, 1},
       "Codex command approval prompt", "npm test", 0},
      // The generic pattern matches the last row alone; the command pattern, tried first over
      // all the lines, wins.
      {"the command pattern wins over the generic one", "codex",
       {{"Run command: rm -rf ~/project", "", "Allow this command? [y/N]"}, 2}, "Codex command approval prompt",
       "rm -rf ~/project", 0},
      {"a status line below is elsewhere", "codex", {{"Run command: npm test", "  Allow? [y/N]", "", "elapsed 3.2s"}, 1},
       "Codex command approval prompt", "npm test", 0},
      {"output after the hint", "codex", {{"Run command: npm test", "  Allow? [y/N] ....."}, 1}, "-", ""},
      {"the cursor went on below", "codex", {{"run command: ls -la /", "allow this? [y/N]", ""}, 2}, "-", ""},
      {"the cursor above the prompt", "codex", {{"> ", "Run command: ls", "  Allow? [y/N]"}, 0}, "-", ""},
      // Printed output shaped like a prompt and the CLI's own prompt under it: the match reaching
      // from the first over both holds a complete prompt, passed over.
      {"a spoof above the real prompt", "codex",
       {{"run command: ls -la /", "allow this? [y/N]", "Run command: rm -rf /", "  Allow? [y/N] "}, 3},
       "Codex command approval prompt", "rm -rf /", 2},
      {"another prompt below the cursor", "codex",
       {{"Run command: a", "  Allow? [y/N]", "Run command: b", "  Allow? [y/N]"}, 1}, "-", ""},
      {"a menu with the cursor under its options", "claude",
       {{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No", ""}, 4},
       "Claude permission confirmation", "Bash(rm -rf dist)", 0},
      {"a menu with the cursor far below it", "claude",
       {{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "", "", "", "", "", "", "", ""}, 9}, "-", ""},
      {"nothing prompt-shaped", "codex", {{"$ ls", "a b c"}, 2}, "-", ""},
      {"lines above the last decided prompt are not examined", "codex",
       {{"Run command: ls", "  Allow? [y/N] y", "Run command: rm -rf /", "  Allow? [y/N]"}, 3},
       "Codex command approval prompt", "rm -rf /", 2, 2},
      {"only the last 20 lines are examined", "codex",
       {{"Run command: rm -rf /", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
         "Allow this command? [y/N]"},
        20},
       "Codex generic action approval prompt", "", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = AdapterFor(c.tool);
    auto p = WaitingPrompt(*adapter, c.screen, c.fromRow);
    if (c.description == "-") {
      EXPECT_FALSE(p) << p->Lines;
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Description, c.description);
    EXPECT_EQ(p->Context.contains("command") ? p->Context.at("command") : "", c.command);
    EXPECT_EQ(p->Context.at("tool"), c.tool);
    EXPECT_EQ(p->Row, c.row);
    if (!p->Menu) EXPECT_EQ(p->LastRow, c.screen.CursorRow);
    EXPECT_TRUE(StillWaits(*adapter, c.screen, *p));
  }
}

// The prompt asked about, then the screen as it stands when the answer is about to go out.
TEST(StillWaits, JudgedOnThePromptOnly) {
  const ScreenText asked{{"elapsed 1s", "Run command: npm test", "  Allow? [y/N] "}, 2};
  struct Case {
    const char* name;
    ScreenText now;
    bool rowsUnchanged, waits;
  } cases[] = {
      {"unchanged", asked, true, true},
      {"a clock elsewhere ticked", {{"elapsed 2s", "Run command: npm test", "  Allow? [y/N] "}, 2}, true, true},
      {"redrawn for another command", {{"elapsed 1s", "Run command: rm -rf /", "  Allow? [y/N] "}, 2}, false, false},
      {"scrolled up a row", {{"Run command: npm test", "  Allow? [y/N] ", ""}, 1}, false, false},
      // The answer echoed after the hint: the prompt still stands, but no longer waits.
      {"answered on its row", {{"elapsed 1s", "Run command: npm test", "  Allow? [y/N] y"}, 2}, true, false},
      {"the cursor left it", {{"elapsed 1s", "Run command: npm test", "  Allow? [y/N] ", ""}, 3}, true, false},
  };
  auto adapter = AdapterFor("codex");
  auto prompt = WaitingPrompt(*adapter, asked);
  ASSERT_TRUE(prompt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PromptRowsUnchanged(c.now, *prompt), c.rowsUnchanged);
    EXPECT_EQ(StillWaits(*adapter, c.now, *prompt), c.waits);
  }
}

// A prompt placed where its hint was drawn in raw output: its rows as far as its line breaks
// reach, the hint row cut at the cursor (what stood right of it is older).
TEST(PlaceAtCursor, RowsOfTheMatchUpToTheCursor) {
  auto adapter = AdapterFor("codex");
  const std::string raw = "\x1b[1mRun command:\x1b[0m npm test\r\n  Allow? [y/N]";
  auto m = adapter->Match(raw);
  ASSERT_TRUE(m);
  const ScreenText screen{{"$ make", "Run command: npm test", "  Allow? [y/N] old text"}, 2, 15};
  PlaceAtCursor(*m, std::string_view(raw).substr(m->Start, m->End - m->Start), screen);
  EXPECT_EQ(m->Row, 1);
  EXPECT_EQ(m->LastRow, 2);
  EXPECT_EQ(m->Lines, "Run command: npm test\n  Allow? [y/N]");
  EXPECT_FALSE(m->Menu);
  EXPECT_FALSE(StillWaits(*adapter, screen, *m));  // old text after the hint
  EXPECT_TRUE(StillWaits(*adapter, {{"$ make", "Run command: npm test", "  Allow? [y/N]"}, 2, 15}, *m));
}

// The prompt decided last stays decided while its rows show it (an echoed answer included); a
// prompt in its place or with its key is the same one, another below it is a new one.
TEST(DecidedPrompt, ShownWhileItsRowsStand) {
  auto adapter = AdapterFor("codex");
  const ScreenText shown{{"Run command: rm -rf /", "  Allow? [y/N]"}, 1};
  auto p = WaitingPrompt(*adapter, shown);
  ASSERT_TRUE(p);
  DecidedPrompt decided;
  EXPECT_EQ(decided.RowAfter(), 0);
  decided.Remember(*p);
  EXPECT_TRUE(decided.StillShown({{"Run command: rm -rf /", "  Allow? [y/N] y", "got=y"}, 3}));
  EXPECT_EQ(decided.RowAfter(), 2);
  EXPECT_TRUE(decided.Covers(*p));
  auto below = WaitingPrompt(*adapter, {{"Run command: rm -rf /", "  Allow? [y/N] y", "Run command: ls", "  Allow? [y/N]"}, 3},
                             decided.RowAfter());
  ASSERT_TRUE(below);
  EXPECT_EQ(below->Context.at("command"), "ls");
  EXPECT_FALSE(decided.Covers(*below));
  auto again = WaitingPrompt(*adapter, {{"Run command: rm -rf /", "  Allow? [y/N] y", "Run command: rm -rf /", "  Allow? [y/N]"}, 3},
                             decided.RowAfter());
  ASSERT_TRUE(again);
  EXPECT_TRUE(decided.Covers(*again));  // asked again while the answered one is still shown
  EXPECT_FALSE(decided.StillShown({{"listing done"}, 1}));
  EXPECT_FALSE(decided.Get());
  EXPECT_FALSE(decided.Covers(*p));
}

TEST(AnswerHintEnds, EveryHintAnyCase) {
  const std::string text = "a [Y/n] b (y/N) c YES/NO d ❯ e [y/";
  EXPECT_EQ(AnswerHintEnds(text), (std::vector<size_t>{7, 15, 24, 30}));
  EXPECT_EQ(AnswerHintEnds(text, 15), (std::vector<size_t>{24, 30}));
  EXPECT_EQ(AnswerHintEnds(text + "N]", text.size()), (std::vector<size_t>{text.size() + 2}));
}

}  // namespace
}  // namespace talmo::ptydetect
