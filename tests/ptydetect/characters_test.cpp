// Characters as the CLIs measure them: a prompt's command is read with its grapheme clusters whole,
// a character whose width the CLI's drawing does not settle refuses the prompt, codex's box and
// option row must show a command's blanks alike, and the flag of a character that takes no cell
// goes with its cell. Each screen is drawn from the bytes a CLI would write for the command named
// beside it.
#include "ptydetect/characters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "vteterm/terminal.h"

namespace talmo::ptydetect {
namespace {

const std::string kThumbTone = "\U0001F44D\U0001F3FD", kFlag = "\U0001F1E9\U0001F1EA", kLoneLetter = "\U0001F1E6",
                  kHeart = "\u2764\uFE0F", kKeycap = "1\uFE0F\u20E3", kCafe = "cafe\u0301",
                  kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

std::string Rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u254C";
  return out;
}

// claude's Bash box for a one-line command at 80 columns, as rows, with the key hint it waits at.
std::vector<std::string> ClaudeBox(const std::string& command) {
  return {" Bash command", " Run it",  Rule(80), " " + command, Rule(80), " Do you want to proceed?",
          " \u276F 1. Yes", "   2. No", "", " tab to amend \u00B7 esc to cancel"};
}

// The rows written on an emulator, one after another from the top; `before` is written first.
std::unique_ptr<vteterm::VirtualTerminal> Drawn(const std::vector<std::string>& rows, const std::string& before = "") {
  auto t = std::make_unique<vteterm::VirtualTerminal>(80, 24);
  t->Write(before);
  std::string bytes = "\x1b[1;1H";
  for (size_t i = 0; i < rows.size(); ++i) bytes += (i > 0 ? "\r\n" : "") + rows[i];
  t->Write(bytes);
  return t;
}

// A prompt read as `command`, or, where that is empty, refused for a reason holding `why`.
void ExpectReadAs(PromptAction& p, const std::string& command, std::string_view why) {
  if (command.empty()) {
    EXPECT_NE(p.Refusal.find(why), std::string::npos) << p.Refusal;
    EXPECT_FALSE(p.Context.contains("command"));
  } else {
    EXPECT_EQ(p.Refusal, "");
    EXPECT_EQ(p.Context["command"], command);
  }
}

TEST(Characters, ClaudesBoxIsReadWithItsClustersWhole) {
  struct Case {
    std::string command;
    bool asked;
  } cases[] = {
      // A lone regional-indicator letter: recorded drawn narrower than measured at some sizes.
      {"echo " + kThumbTone, true}, {"echo " + kFlag, true},     {"echo " + kLoneLetter + " x", false},
      // The heart written as if one column: its cell after it past the row's text, read as skipped.
      {"echo " + kCafe, true},      {"echo " + kHeart, true},     {"echo " + kKeycap, false},
      {"echo " + kFamily, false},   {"echo a\U0001F3FD", false},
  };
  auto adapter = AdapterFor("claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto term = Drawn(ClaudeBox(c.command));
    auto p = WaitingPrompt(*adapter, TerminalScreen(*term));
    ASSERT_TRUE(p);
    if (c.asked) {
      EXPECT_EQ(p->Refusal, "");
      EXPECT_EQ(p->Context["command"], c.command);
      EXPECT_EQ(p->YesKeys, "1");
    } else {
      EXPECT_NE(p->Refusal.find("whose width this CLI's drawing does not settle"), std::string::npos) << p->Refusal;
      EXPECT_FALSE(p->Context.contains("command"));
      EXPECT_EQ(p->YesKeys, "");
    }
  }
}

// claude stops a tab at the next multiple of 8 columns as drawn (a letter of two bytes takes one),
// and 2.1.292 to 2.1.337 drop U+FE0F after a pictograph: the command claude runs is among the
// readings asked. Each box is drawn here from the command beside it.
TEST(Characters, ClaudesTabStopsAndDroppedSelectorsAreAmongTheReadings) {
  struct Case {
    const char* name;
    std::string drawn, ran;
  } cases[] = {
      // ": 'ñ" takes four columns: the tab draws four blanks.
      {"a tab after a letter of two bytes", ": '\u00F1    x'", ": '\u00F1\tx'"},
      // `echo "naïve` takes eleven: five.
      {"a tab in double quotes after a letter of two bytes", "echo \"na\u00EFve     value\"",
       "echo \"na\u00EFve\tvalue\""},
      // `echo '日x` takes nine: seven.
      {"a tab after a wide character", "echo '\u65E5x       y'", "echo '\u65E5x\ty'"},
      {"a heart whose selector an older release dropped", "echo \u2764 && touch ok.txt",
       "echo \u2764\uFE0F && touch ok.txt"},
  };
  auto adapter = AdapterFor("claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto term = Drawn(ClaudeBox(c.drawn));
    auto p = WaitingPrompt(*adapter, TerminalScreen(*term));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Refusal, "");
    EXPECT_NE(std::find(p->Readings.begin(), p->Readings.end(), c.ran), p->Readings.end())
        << p->Readings.size() << " readings, the first " << (p->Readings.empty() ? "" : p->Readings.front());
    EXPECT_LE(p->Readings.size(), kMaxReadings);
  }
}

TEST(Characters, WidthsEachCliSettles) {
  struct Case {
    std::string text;
    bool claude, codex, opencode;
  } cases[] = {
      {"rm -rf victim", true, true, true},
      {"\u6F22\u5B57", true, true, true},
      {kCafe, true, true, true},
      {"a\u200D\u200Cb", true, true, true},
      {kThumbTone, true, true, false},
      {kFlag, true, true, false},
      {kLoneLetter, false, true, false},
      {kHeart, true, true, true},
      {"\u2764\uFE0E", false, true, true},
      {"a\uFE0F", false, true, true},
      {"x\uFE0E", false, false, false},
      {"\u263A\uFE0F", true, true, true},
      {"\U0001F600\uFE0F", false, false, false},
      {"#\uFE0F", false, false, false},
      {kKeycap, false, false, false},
      {kFamily, false, false, false},
      {"a\U0001F3FD", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UnsettledCharacter("claude", c.text).empty(), c.claude);
    EXPECT_EQ(UnsettledCharacter("codex", c.text).empty(), c.codex);
    EXPECT_EQ(UnsettledCharacter("opencode", c.text).empty(), c.opencode);
  }
  EXPECT_EQ(UnsettledCharacter("opencode", "echo " + kFlag),
            "the prompt holds a character (U+1F1E9 U+1F1EA) whose width this CLI's drawing does not settle");
}

// Every release draws an emoji with U+FE0F two columns wide and the terminal one: the CLI moves the
// cursor past the second (claude writes a blank there first). That cell is no part of the command.
TEST(Characters, TheCellLeftAfterAnEmojiDrawnWiderIsNotTheCommands) {
  const std::string skip = "\x1b[C";
  struct Case {
    const char* name;
    std::string row;     // the command's row as claude writes it
    std::string before;  // written on the screen before the box
    std::string command;  // empty: refused
  } cases[] = {
      {"before a semicolon", "echo " + kHeart + skip + "; rm -rf victim", "", "echo " + kHeart + "; rm -rf victim"},
      {"inside a word", "touch " + kHeart + skip + ".txt", "", "touch " + kHeart + ".txt"},
      {"before a blank", "echo " + kHeart + skip + " && touch ok.txt", "", "echo " + kHeart + " && touch ok.txt"},
      {"ending the row", "echo " + kHeart, "", "echo " + kHeart},
      // The cell left holds what an earlier frame drew there: no command draws it.
      {"a stale character in the cell", "echo " + kHeart + skip + "; rm -rf victim", "\x1b[4;8Hx", ""},
  };
  auto adapter = AdapterFor("claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto term = Drawn(ClaudeBox(c.row), c.before);
    auto p = WaitingPrompt(*adapter, TerminalScreen(*term));
    ASSERT_TRUE(p);
    ExpectReadAs(*p, c.command, "holds a character it did not draw there");
  }
}

// Rows as the recordings show them (tests/fixtures/cli_recordings/*-vs16), with the cell each CLI
// left after an emoji it draws wider marked '#'.
TEST(Characters, SkippedCellsAreThoseEachCliLeaves) {
  struct Case {
    const char* tool;
    std::string row, marked;  // marked empty: refused
  } cases[] = {
      {"claude", "echo " + kHeart + " ; rm -rf victim", "echo " + kHeart + "#; rm -rf victim"},
      {"codex", "echo \u2600\uFE0F \u2708\uFE0F ;", "echo \u2600\uFE0F#\u2708\uFE0F#;"},
      {"codex", "touch " + kHeart, "touch " + kHeart + "#"},
      {"codex", "echo \u2764\uFE0E; rm", "echo \u2764\uFE0E; rm"},
      {"codex", "echo " + kHeart + "x", ""},
      // opencode widens ❤ and ‼ whatever follows them, the other pictographs never.
      {"opencode", "echo \u2764  \u203C x; rm", "echo \u2764# \u203C#x; rm"},
      {"opencode", "echo \u2764\uFE0E ; rm", "echo \u2764\uFE0E#; rm"},
      {"opencode", "echo \u263A\uFE0F && touch", "echo \u263A\uFE0F && touch"},
      {"opencode", "echo " + kHeart + "l && touch ok.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.row);
    std::string row = c.row;
    const std::string why = MarkSkippedCells(c.tool, row, '#');
    if (c.marked.empty()) {
      EXPECT_NE(why, "");
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(row, c.marked);
    }
  }
}

// codex's approval at 80 columns: the box shows the command as codex draws it there, the option
// row its start as codex draws it there.
ScreenText CodexPrompt(const std::string& box, const std::vector<std::string>& option) {
  std::vector<std::string> rows = {"  Would you like to run the following command?",
                                   "",
                                   "  Reason: Run it?",
                                   "",
                                   "  $ " + box,
                                   "",
                                   "\u203A 1. Yes, proceed (y)"};
  for (const auto& o : option) rows.push_back(o);
  rows.push_back("  3. No, and tell Codex what to do differently (esc)");
  rows.push_back("");
  rows.push_back("  Press enter to confirm or esc to cancel");
  ScreenText s(rows, static_cast<int>(rows.size()) - 1, 41);
  s.CursorHidden = true;
  s.Width = 80;
  return s;
}

// codex's option row repeats the start of the command shlex-quoted: where it and the box disagree
// (a tab, a control character, any other character) or it quotes a word that shows nothing to
// quote, the command holds what one of them draws as nothing, and the prompt is refused.
TEST(Characters, CodexsBoxAndOptionRowMustShowTheCommandAlike) {
  constexpr const char* kBlanks = "show its blanks differently";
  constexpr const char* kOther = "with different characters";
  constexpr const char* kQuoted = "quotes a word of the command that shows nothing to quote";
  struct Case {
    const char* name;
    std::string box;
    std::vector<std::string> option;
    std::string command;  // empty: refused for `why`
    const char* why = "";
  } cases[] = {
      // `echo a<TAB>b; rm -rf victim`: the box draws the tab as nothing, the option as a blank.
      {"a tab", "echo ab; rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `echo a b` (p)"}, "", kBlanks},
      {"alike", "echo a b; rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `echo a b` (p)"}, "echo a b; rm -rf victim"},
      // `rm -rf vic<U+200B>tim` as recorded: both draw the zero-width space as nothing, the option quotes the word.
      {"a plain word quoted", "rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `rm -rf 'victim'` (p)"}, "", kQuoted},
      // `touch ran-b<SOH>c.txt`: the control drawn as nothing in both, the word quoted for it.
      {"a control character drawn as nothing in both", "touch ran-bc.txt",
       {"  2. Yes, and don't ask again for commands that start with `touch 'ran-bc.txt'` (p)"}, "", kQuoted},
      // ... or drawn in the option as something the box does not show.
      {"a control character drawn in the option only", "touch ran-bc.txt",
       {"  2. Yes, and don't ask again for commands that start with `touch ran-b\u2401c.txt` (p)"}, "", kOther},
      // A word quoted for a character that needs it, as recorded (`echo caf\u00e9`).
      {"a word quoted for its letter", "echo caf\u00e9; rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `echo 'caf\u00e9'` (p)"},
       "echo caf\u00e9; rm -rf victim"},
      // A row of wide characters wraps inside a word: no blank is said to stand there.
      {"wrapped inside a word", "echo \u65E5\u672C\u8A9E; rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `echo '\u65E5\u672C", "     \u8A9E'` (p)"},
       "echo \u65E5\u672C\u8A9E; rm -rf victim"},
      // Two blanks in a row, the option wrapped at them: runs are compared, not blank by blank.
      {"a run of blanks", "echo a  b; rm -rf victim",
       {"  2. Yes, and don't ask again for commands that start with `echo a  b; rm -rf", "     victim` (p)"},
       "echo a b; rm -rf victim"},
      // Words the option shows otherwise than the box: it does not settle the command.
      {"other words", "for d in w1 w2 w3; do echo $d; done",
       {"  2. Yes, and don't ask again for commands that start with `for d in w1", "     w3; do` (p)"}, "", kOther},
  };
  auto adapter = AdapterFor("codex");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = WaitingPrompt(*adapter, CodexPrompt(c.box, c.option));
    ASSERT_TRUE(p);
    ExpectReadAs(*p, c.command, c.why);
  }
}

// A mark with no character to join flags the cell it stands in, not its row: a prompt drawn later
// over that cell is asked; one beside a cell still holding it is refused.
TEST(Characters, ANoCellCharacterBelongsToItsCell) {
  auto adapter = AdapterFor("claude");
  const auto box = ClaudeBox("rm -rf victim");
  {
    // Row 3, column 4, a blank before it; the box's rule is drawn over it later.
    auto term = Drawn(box, "\x1b[4;5H\u0301");
    auto p = WaitingPrompt(*adapter, TerminalScreen(*term));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Refusal, "");
    EXPECT_EQ(p->Context["command"], "rm -rf victim");
  }
  {
    // Row 3, column 60: the command's row does not reach it, and the box's rows hold it.
    auto term = Drawn(box, "\x1b[4;61H\u0301");
    auto p = WaitingPrompt(*adapter, TerminalScreen(*term));
    ASSERT_TRUE(p);
    EXPECT_NE(p->Refusal.find("takes no cell"), std::string::npos) << p->Refusal;
  }
}

}  // namespace
}  // namespace talmo::ptydetect
