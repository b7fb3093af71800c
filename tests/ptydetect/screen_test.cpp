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
  bool refused = false;  // the request could not carry the prompt whole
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
      // The command stands above the lines read: read again from the whole screen, never asked
      // as a generic confirmation.
      {"the prompt starts above the last 20 lines", "codex",
       {{"Run command: rm -rf /", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
         "Allow this command? [y/N]"},
        20},
       "Codex command approval prompt", "rm -rf /", 0},
      // Under more output than the lines read (claude's menu at 80x40): asked, not refused.
      {"a menu under 30 lines of output", "claude",
       {{"output 0", "output 1", "output 2", "output 3", "output 4", "output 5", "output 6", "output 7", "output 8",
         "output 9", "output 10", "output 11", "output 12", "output 13", "output 14", "output 15", "output 16",
         "output 17", "output 18", "output 19", "output 20", "output 21", "output 22", "output 23", "output 24",
         "output 25", "output 26", "output 27", "output 28", "output 29", "Bash(rm -rf dist)",
         "Do you want to proceed?", "❯ 1. Yes", "  2. No"},
        32},
       "Claude permission confirmation", "Bash(rm -rf dist)", 30},
      // claude drawing its next frame over the rows above the last prompt's question (seen in
      // recordings drawn in pieces): its own rows are never a command, a box row neither.
      {"claude's transcript mark over an old question", "claude",
       {{"  ⎿  Interrupted · What should Claude do instead?", "", "❯ go on", "", " Do you want to proceed?",
         " ❯ 1. Yes", "   2. No"},
        5},
       "-", ""},
      {"claude's rule cut by a frame in flight", "claude",
       {{"Did not run 1 call ╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌", " Do you want to proceed?", " ❯ 1. Yes", "   2. No"}, 2},
       "-", ""},
      {"claude's note under its box's rule", "claude",
       {{"╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌", "", " Contains Unicode whitespace", "", " Do you want to proceed?",
         " ❯ 1. Yes", "   2. No"},
        5},
       "-", ""},
      {"a generic prompt under output that is no command", "codex",
       {{"build output", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
         "", "", "", "", "", "", "", "", "", "", "", "", "", "", "Allow the agent to run this action? [y/N]"},
        35},
       "Codex generic action approval prompt", "", 35},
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
    EXPECT_EQ(!p->Refusal.empty(), c.refused) << p->Refusal;
    if (!p->Menu) {
      EXPECT_EQ(p->LastRow, c.screen.CursorRow);
    }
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

// The prompt decided last stays decided while its rows show it (an echoed answer included) and
// for 2 seconds after it stopped waiting; asked again after that, below or in its place, it is new.
TEST(DecidedPrompt, RedrawnOrRepeatedWithinTwoSeconds) {
  using std::chrono::milliseconds;
  auto adapter = AdapterFor("codex");
  const ScreenText shown{{"Run command: rm -rf /", "  Allow? [y/N]"}, 1};
  auto p = WaitingPrompt(*adapter, shown);
  ASSERT_TRUE(p);
  DecidedPrompt decided;
  const DecidedPrompt::Time t0 = milliseconds(10'000);
  EXPECT_EQ(decided.RowAfter(shown, t0), 0);
  decided.Remember(*p, t0);
  // Still waiting: a redraw of the prompt being decided, however late.
  EXPECT_TRUE(decided.Update(*adapter, shown, t0 + milliseconds(5000)));
  EXPECT_FALSE(decided.Left());
  EXPECT_TRUE(decided.Covers(*p, shown, t0 + milliseconds(5000)));
  // Answered: the answer echoed on its row, output below.
  const ScreenText answered{{"Run command: rm -rf /", "  Allow? [y/N] y", "got=y"}, 3};
  EXPECT_TRUE(decided.Update(*adapter, answered, t0 + milliseconds(6000)));
  EXPECT_TRUE(decided.Left());
  EXPECT_EQ(decided.RowAfter(answered, t0 + milliseconds(6000)), 2);
  const ScreenText again{{"Run command: rm -rf /", "  Allow? [y/N] y", "Run command: rm -rf /", "  Allow? [y/N]"}, 3};
  auto below = WaitingPrompt(*adapter, again, decided.RowAfter(again, t0 + milliseconds(7000)));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->Row, 2);
  EXPECT_TRUE(decided.Covers(*below, again, t0 + milliseconds(7000)));   // within 2 s of the answer
  EXPECT_FALSE(decided.Covers(*below, again, t0 + milliseconds(8500)));  // asked again after it
  // After 2 s the lines of the answered prompt are read again: only the waiting one is found.
  auto later = WaitingPrompt(*adapter, again, decided.RowAfter(again, t0 + milliseconds(8500)));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Row, 2);
  EXPECT_FALSE(decided.Update(*adapter, {{"listing done"}, 1}, t0 + milliseconds(9000)));
  EXPECT_FALSE(decided.Get());
}

// A prompt left to the user stays one decision while it waits, however often the CLI draws it
// again elsewhere (a resize moves and re-spaces its box): it is never recorded a second time.
TEST(DecidedPrompt, APromptLeftToTheUserIsFollowedThroughAResize) {
  using std::chrono::milliseconds;
  auto adapter = AdapterFor("opencode");
  const ScreenText wide{{"  ┃  △ Permission required", "  ┃    # Remove the victim directory", "  ┃",
                         "  ┃  $ rm -rf victim", "  ┃", "  ┃   Allow once   Allow always   Reject"},
                        5};
  auto p = WaitingPrompt(*adapter, wide);
  ASSERT_TRUE(p);
  ASSERT_NE(p->Unread, "");
  DecidedPrompt decided;
  const DecidedPrompt::Time t0 = milliseconds(10'000);
  decided.Remember(*p, t0);
  const ScreenText narrow{{"", "", "", "  ┃ △ Permission required", "  ┃  # Remove the victim directory", "  ┃",
                           "  ┃ $ rm -rf victim", "  ┃", "  ┃  Allow once  Allow always  Reject"},
                          8};
  decided.Update(*adapter, narrow, t0 + milliseconds(100));
  auto moved = WaitingPrompt(*adapter, narrow, decided.RowAfter(narrow, t0 + milliseconds(100)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(PromptKey(*moved), PromptKey(*p));
  EXPECT_TRUE(decided.Covers(*moved, narrow, t0 + milliseconds(100)));
  // Long after the resize it still waits where it now stands: the same decision.
  EXPECT_TRUE(decided.Update(*adapter, narrow, t0 + milliseconds(60'000)));
  EXPECT_TRUE(decided.Covers(*moved, narrow, t0 + milliseconds(60'000)));
  // Another unreadable prompt is not this one.
  const ScreenText other{{"  ┃  △ Permission required", "  ┃    # Remove the build directory", "  ┃",
                          "  ┃  $ rm -rf build", "  ┃", "  ┃   Allow once   Allow always   Reject"},
                         5};
  auto next = WaitingPrompt(*adapter, other);
  ASSERT_TRUE(next);
  EXPECT_NE(PromptKey(*next), PromptKey(*p));
}

// A placed prompt moves with the screen as it scrolls, while its rows stay in view, however long
// the scrollback has grown.
TEST(StillWaits, FollowsScrolling) {
  auto adapter = AdapterFor("claude");
  const ScreenText drawn{{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No"}, 2, 1};
  auto p = WaitingPrompt(*adapter, drawn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->YesKeys, "1");
  EXPECT_EQ(p->NoKeys, "\x1b");
  ScreenText scrolled{{"Do you want to proceed?", "❯ 1. Yes", "  2. No", "  3. No, tell it why"}, 1, 1};
  scrolled.Scrolled = 1;
  EXPECT_FALSE(StillWaits(*adapter, scrolled, *p));  // its first row scrolled away
  ScreenText moved{{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No", ""}, 2, 1};
  auto q = WaitingPrompt(*adapter, moved);
  ASSERT_TRUE(q);
  ScreenText up{{"Do you want to proceed?", "❯ 1. Yes", "  2. No", ""}, 1, 1};
  up.Scrolled = 0;
  ScreenText upScrolled{{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No", "  3. more"}, 2, 1};
  upScrolled.Scrolled = 0;
  EXPECT_TRUE(StillWaits(*adapter, upScrolled, *q));
  q->Scrolled = 100'000;  // placed after a very long scrollback
  ScreenText far{{"Do you want to proceed?", "❯ 1. Yes", "  2. No"}, 1, 1};
  far.Scrolled = 100'000;
  EXPECT_FALSE(StillWaits(*adapter, far, *q));
  q->Row = 1;
  q->LastRow = 3;
  ScreenText farMoved{{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No"}, 2, 1};
  farMoved.Scrolled = 100'001;
  EXPECT_TRUE(PromptRowsUnchanged(farMoved, *q));
}

TEST(HintEnds, EveryHintAnyCase) {
  auto adapter = AdapterFor("codex");
  const std::string text = "a [Y/n] b (y/N) c YES/NO d ❯ e [y/";
  EXPECT_EQ(adapter->HintEnds(text), (std::vector<size_t>{7, 15, 24, 30}));
  EXPECT_EQ(adapter->HintEnds(text, 15), (std::vector<size_t>{24, 30}));
  EXPECT_EQ(adapter->HintEnds(text + "N]", text.size()), (std::vector<size_t>{text.size() + 2}));
}

}  // namespace
}  // namespace talmo::ptydetect
