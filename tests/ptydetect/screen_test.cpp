#include "ptydetect/screen.h"

#include <gtest/gtest.h>

namespace talmo::ptydetect {
namespace {

struct WaitCase {
  const char* name;
  const char* tool;
  ScreenText screen;
  std::string command;  // the waiting prompt's command; "-": none waits
  int row = -1;
};

TEST(WaitingPrompt, Table) {
  const WaitCase cases[] = {
      {"prompt with the cursor on its hint row", "codex", {{"Run command: npm test", "  Allow? [y/N] "}, 1}, "npm test", 0},
      {"a status line below is elsewhere", "codex", {{"Run command: npm test", "  Allow? [y/N]", "", "elapsed 3.2s"}, 1},
       "npm test", 0},
      {"output after the hint", "codex", {{"Run command: npm test", "  Allow? [y/N] ....."}, 1}, "-"},
      {"the cursor went on below", "codex", {{"run command: ls -la /", "allow this? [y/N]", ""}, 2}, "-"},
      {"the cursor above the prompt", "codex", {{"> ", "Run command: ls", "  Allow? [y/N]"}, 0}, "-"},
      // Printed output shaped like a prompt and the CLI's own prompt under it: a match of the
      // two together would name the output's command.
      {"a spoof above the real prompt", "codex",
       {{"run command: ls -la /", "allow this? [y/N]", "Run command: rm -rf /", "  Allow? [y/N] "}, 3}, "rm -rf /", 2},
      {"another prompt below the cursor", "codex",
       {{"Run command: a", "  Allow? [y/N]", "Run command: b", "  Allow? [y/N]"}, 1}, "-"},
      {"a menu with the cursor under its options", "claude",
       {{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "  2. No", ""}, 4}, "Bash(rm -rf dist)", 0},
      {"a menu with the cursor far below it", "claude",
       {{"Bash(rm -rf dist)", "Do you want to proceed?", "❯ 1. Yes", "", "", "", "", "", "", "", ""}, 9}, "-"},
      {"nothing prompt-shaped", "codex", {{"$ ls", "a b c"}, 2}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = AdapterFor(c.tool);
    auto p = WaitingPrompt(*adapter, c.screen);
    if (c.command == "-") {
      EXPECT_FALSE(p) << p->Lines;
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Context.at("command"), c.command);
    EXPECT_EQ(p->Row, c.row);
    EXPECT_EQ(p->LastRow, c.screen.CursorRow);
    EXPECT_EQ(PromptKey(*p), p->Description + "\x1f" + c.command);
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
      {"answered on its row", {{"elapsed 1s", "Run command: npm test", "  Allow? [y/N] y"}, 2}, false, false},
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

// An answered prompt stays answered while the screen shows it, waiting or not, also where an
// earlier prompt's match reaches over it.
TEST(PromptShown, AnyPromptWithTheKey) {
  auto adapter = AdapterFor("codex");
  const std::string key = "Codex command approval prompt\x1frm -rf /";
  EXPECT_TRUE(PromptShown(*adapter, {{"Run command: rm -rf /", "  Allow? [y/N] y", "got=y"}, 3}, key));
  EXPECT_TRUE(PromptShown(*adapter,
                          {{"Run command: ls", "  Allow? [y/N] y", "Run command: rm -rf /", "  Allow? [y/N] "}, 3},
                          key));
  EXPECT_FALSE(PromptShown(*adapter, {{"Run command: ls", "  Allow? [y/N]"}, 1}, key));
  EXPECT_FALSE(PromptShown(*adapter, {{"listing done"}, 1}, key));
}

}  // namespace
}  // namespace talmo::ptydetect
