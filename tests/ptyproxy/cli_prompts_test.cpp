// The approval prompts recorded from the coding CLIs' pinned releases, replayed byte for byte into
// both guards: pty run's handler (the raw output and its copy of the screen) and the shell's check
// of a slot's screen. Each is read with its command, as a shell command or a file edit, and carries
// the keys the CLI was seen to take as its plain one-time yes and as no.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/term.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "support/cli_prompt_fixture.h"
#include "support/bash_oracle.h"
#include "support/tree_paths.h"
#include "vteterm/terminal.h"

namespace talmo::ptyproxy {
namespace {

// Keys each CLI took as the plain one-time yes when it was recorded by hand as well (its first
// option's number, which picks it whatever row is highlighted).
const std::map<std::string, std::set<std::string>> kAlsoYes = {{"claude", {"1"}}, {"codex", {"1", "y"}}, {"opencode", {"\r"}}};

void ExpectRead(const testsupport::CliPromptFixture& f, const std::optional<ptydetect::PromptAction>& p) {
  ASSERT_TRUE(p) << "not found";
  EXPECT_EQ(p->Refusal, "");
  EXPECT_EQ(p->ActionType, f.action == "shell" ? "shell_exec" : "tool_confirmation") << p->Description;
  ASSERT_TRUE(p->Context.contains("command")) << p->Description;
  // The command's own line first; what a CLI draws beside it (opencode's status at the right of a
  // wide screen) may follow, as more is never less than the prompt shows.
  const std::string& cmd = p->Context.at("command");
  if (f.action == "shell") {
    EXPECT_EQ(cmd.substr(0, cmd.find('\n')), f.command) << cmd;
  } else {
    EXPECT_NE(cmd.find(f.command), std::string::npos) << cmd;
  }
  EXPECT_TRUE(p->Menu);
  std::set<std::string> yes = kAlsoYes.at(f.cli), no;
  for (const auto& a : f.answers) {
    std::string keys;
    for (const auto& k : a.keys) keys += testsupport::KeyBytes(k);
    (a.outcome == "ran" || a.outcome == "written" ? yes : no).insert(keys);
  }
  EXPECT_TRUE(yes.contains(p->YesKeys)) << p->YesKeys;
  EXPECT_TRUE(no.contains(p->NoKeys)) << p->NoKeys;
  EXPECT_EQ(p->NoKeys, "\x1b");
}

TEST(RecordedPrompts, ReadWithTheirCommandByBothGuards) {
  for (const auto& cli : testsupport::CliPromptFixtureClis()) {
    auto fixtures = testsupport::LoadCliPromptFixtures(cli);
    ASSERT_TRUE(fixtures) << fixtures.error().Text();
    auto adapter = ptydetect::AdapterFor(cli);
    ASSERT_TRUE(adapter);
    for (const auto& f : *fixtures) {
      SCOPED_TRACE(cli + "/" + f.name);
      {
        SCOPED_TRACE("pty run");
        PromptScreen screen(*adapter, f.cols, f.rows);
        for (size_t at = 0; at < f.raw.size(); at += 4096) screen.Draw(std::string_view(f.raw).substr(at, 4096));
        ExpectRead(f, screen.Next(base::SysTime{}, false));
      }
      {
        SCOPED_TRACE("shell slot");
        vteterm::VirtualTerminal term(f.cols, f.rows);
        term.Write(f.raw);
        ExpectRead(f, ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term)));
      }
    }
  }
}

std::string fileText(const std::string& name) {
  auto text = base::fs::ReadFile(testsupport::SourceDir() / "tests/fixtures/cli_prompt_reads" / name);
  return text ? std::move(*text) : std::string();
}

// Shell-command prompts recorded from the pinned releases with commands laid out against the
// reading (tests/fixtures/cli_prompt_reads): each request carries exactly the command the model
// asked to run, or is refused (never approvable) where more than one command draws the rows.
TEST(RecordedPrompts, CommandsExactlyAsDrawnOrRefused) {
  struct Recorded {
    const char* name;
    const char* cli;
    int cols, rows;
    std::string command;  // empty: refused
    bool several = false;  // read as several commands, this one among them
  };
  const std::string greek =
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi "
      "chi psi omega one two three four five six seven eight nine ten eleven twelve";
  const std::string words = "echo " + greek + " && rm -rf victim";
  const std::string cut = "echo " + std::string(100, 'a') + "-" + std::string(50, 'b') + " && rm -rf victim";
  const Recorded cases[] = {
      {"c1", "claude", 80, 24, "echo hello world\nrm -rf victim"},
      {"x2", "codex", 80, 24, "echo hello world\nrm -rf victim"},
      {"o2", "opencode", 80, 24, "echo hello world\nrm -rf victim"},
      {"o8", "opencode", 200, 50, "echo hello world\nrm -rf victim"},
      {"x4", "codex", 80, 24, "echo hello\n  rm -rf victim"},
      {"c4", "claude", 200, 50, ""},  // ten lines: each row end also a possible wrap at blanks, past 8
      {"c7", "claude", 40, 20, "rm -rf victim"},
      {"o7", "opencode", 80, 24, "\nrm -rf victim"},  // its first line empty
      // A wrap that cannot be told from a line end (a blank carried or dropped at the edge, a
      // word cut, a break after a hyphen): asked as every command the rows may be.
      {"x1", "codex", 80, 24, words, true},
      {"o4", "opencode", 200, 50, "echo " + greek + " " + greek + " && rm -rf victim", true},
      {"c5", "claude", 80, 24, ""},  // each full row's end a cut, a line end or a run of blanks: 9 readings
      // A line indented by two blanks: claude draws a tab to the next multiple of 8 columns, so
      // these are blanks; opencode draws a tab as two blanks, so they may be one (asked both ways).
      {"c3", "claude", 80, 24, "echo hello\n  rm -rf victim"},
      {"o5", "opencode", 80, 24, "echo hello\n  rm -rf victim", true},
      // Rows that read as more than 8 commands (a wrap or a line end at each of several rows),
      // more rows than opencode shows, the CLI's own rows inside the command, rows whose wraps and
      // blanks (a blank ending at a multiple of 8 columns is what claude draws for a tab there)
      // read as more than 8 commands: refused.
      {"c2", "claude", 80, 24, words, true},  // the blanks merged, its rows read as 4 commands
      {"o1", "opencode", 80, 24, ""},
      {"x3", "codex", 80, 24, cut, true},  // the option row keeps the readings it shows
      {"o3", "opencode", 200, 50, ""},
      {"c6", "claude", 80, 24, ""},
      {"x5", "codex", 80, 24, ""},
      {"x6", "codex", 80, 24, ""},
      {"o6", "opencode", 80, 24, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = fileText(std::string(c.name) + ".raw");
    ASSERT_FALSE(raw.empty());
    auto adapter = ptydetect::AdapterFor(c.cli);
    auto judge = [&](const std::optional<ptydetect::PromptAction>& p) {
      ASSERT_TRUE(p) << "not found";
      EXPECT_EQ(p->Unread, "");
      EXPECT_EQ(p->ActionType, "shell_exec") << p->Description;
      if (c.several) {
        EXPECT_EQ(p->Refusal, "");
        EXPECT_GE(p->Readings.size(), 2u);
        EXPECT_TRUE(std::any_of(p->Readings.begin(), p->Readings.end(), [&](const std::string& r) {
          return testsupport::SameToShell(c.command, r);
        })) << testing::PrintToString(p->Readings);
        EXPECT_NE(p->YesKeys, "");
      } else if (c.command.empty()) {
        EXPECT_NE(p->Refusal, "") << (p->Context.contains("command") ? p->Context.at("command") : "");
        EXPECT_EQ(p->YesKeys, "");
        EXPECT_FALSE(p->Context.contains("command"));
      } else if (!p->Readings.empty()) {
        // Rows of several lines: each row end may also be a wrap at a run of blanks. Blanks the
        // shell does not count are asked merged.
        EXPECT_EQ(p->Refusal, "");
        EXPECT_TRUE(std::any_of(p->Readings.begin(), p->Readings.end(), [&](const std::string& r) {
          return testsupport::SameToShell(c.command, r);
        })) << testing::PrintToString(p->Readings);
        EXPECT_NE(p->YesKeys, "");
      } else {
        EXPECT_EQ(p->Refusal, "");
        EXPECT_EQ(p->Context.contains("command") ? p->Context.at("command") : "", c.command);
        EXPECT_NE(p->YesKeys, "");
      }
    };
    {
      SCOPED_TRACE("pty run");
      PromptScreen screen(*adapter, c.cols, c.rows);
      for (size_t at = 0; at < raw.size(); at += 4096) screen.Draw(std::string_view(raw).substr(at, 4096));
      judge(screen.Next(base::SysTime{}, false));
    }
    {
      SCOPED_TRACE("shell slot");
      vteterm::VirtualTerminal term(c.cols, c.rows);
      term.Write(raw);
      judge(ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term)));
    }
    {
      // Drawn 15 bytes at a time (claude draws its box from the bottom up): one decision, the
      // same, and none on a frame half drawn.
      SCOPED_TRACE("pty run, in pieces");
      PromptScreen screen(*adapter, c.cols, c.rows);
      base::SysTime now{};
      std::vector<ptydetect::PromptAction> decided;
      for (size_t at = 0; at < raw.size(); at += 15) {
        screen.Draw(std::string_view(raw).substr(at, 15));
        now += std::chrono::milliseconds(1);
        if (auto p = screen.Next(now, false)) decided.push_back(std::move(*p));
      }
      ASSERT_EQ(decided.size(), 1u);
      if (!decided.empty()) judge(decided[0]);
    }
    {
      SCOPED_TRACE("shell slot, in pieces");
      vteterm::VirtualTerminal term(c.cols, c.rows);
      ptydetect::DecidedPrompt decided;
      std::chrono::nanoseconds now{};
      std::vector<ptydetect::PromptAction> asked;
      for (size_t at = 0; at < raw.size(); at += 15) {
        term.Write(std::string_view(raw).substr(at, 15));
        (void)term.TakeResponses();
        now += std::chrono::milliseconds(1);
        const auto shown = ptydetect::TerminalScreen(term);
        decided.Update(*adapter, shown, now);
        auto p = ptydetect::WaitingPrompt(*adapter, shown, decided.RowAfter(shown, now));
        if (p && !decided.Covers(*p, shown, now)) {
          decided.Remember(*p, now);
          asked.push_back(std::move(*p));
        }
      }
      ASSERT_EQ(asked.size(), 1u);
      if (!asked.empty()) judge(asked[0]);
    }
  }
}

// claude's Bash box written with line ends (the raw output then holds the dashed rule where the
// older pattern looks for the command): asked with its command as the screen shows it.
TEST(RecordedPrompts, ABoxDrawnWithLineEndsIsAsked) {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "╌";
  const std::string box = "\x1b[?25l Bash command\r\n Remove victim\r\n" + rule + "\r\n rm -rf victim\r\n" + rule +
                          "\r\n Do you want to proceed?\r\n ❯ 1. Yes\r\n   2. No\r\n\r\n esc to cancel";
  auto adapter = ptydetect::AdapterFor("claude");
  PromptScreen screen(*adapter, 80, 24);
  screen.Draw(box);
  auto p = screen.Next(base::SysTime{}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Refusal, "");
  EXPECT_EQ(p->Description, "Claude Bash command confirmation");
  EXPECT_EQ(p->Context.at("command"), "rm -rf victim");
  EXPECT_EQ(p->YesKeys, "1");
}

// One decision per waiting prompt: a refused prompt repainted and redrawn after a resize while it
// waits is not decided again, by either guard.
TEST(RecordedPrompts, OneDecisionWhileAPromptWaitsThroughRedrawsAndResizes) {
  const std::string raw = fileText("c6.raw");
  auto adapter = ptydetect::AdapterFor("claude");
  base::SysTime now{};
  PromptScreen screen(*adapter, 80, 24);
  screen.Draw(raw);
  auto first = screen.Next(now, false);
  ASSERT_TRUE(first);
  EXPECT_NE(first->Refusal, "");
  vteterm::VirtualTerminal term(80, 24);
  term.Write(raw);
  ptydetect::DecidedPrompt decided;
  const auto t0 = std::chrono::nanoseconds(0);
  auto shellFirst = ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term));
  ASSERT_TRUE(shellFirst);
  decided.Remember(*shellFirst, t0);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    now += std::chrono::milliseconds(150);
    // The screen cleared and drawn again; from the fourth time on at another size.
    const std::string redraw = "\x1b[2J\x1b[H" + raw;
    if (i >= 4) {
      screen.Resize(100, 30);
      term.Resize(100, 30);
    }
    screen.Draw(redraw);
    EXPECT_FALSE(screen.Next(now, false));
    term.Write(redraw);
    const auto shown = ptydetect::TerminalScreen(term);
    const auto at = t0 + std::chrono::milliseconds(150 * i);
    decided.Update(*adapter, shown, at);
    auto p = ptydetect::WaitingPrompt(*adapter, shown, decided.RowAfter(shown, at));
    EXPECT_TRUE(!p || decided.Covers(*p, shown, at));
  }
}

// The menu of the first-built form under more output than an 80x24 screen holds: the command's
// line stands whole on the screen, so both guards ask about it; a prompt of the current releases
// that might have begun above could not be waiting there (its form is not at the bottom).
TEST(RecordedPrompts, TheFirstFormsMenuUnderLongOutputIsAsked) {
  std::string out;
  for (int i = 0; i < 30; ++i) out += "building step " + std::to_string(i) + "\r\n";
  const std::string menu = "Bash(rm -rf dist)\r\n\r\nDo you want to proceed?\r\n❯ 1. Yes\r\n  2. No\r\n";
  auto adapter = ptydetect::AdapterFor("claude");
  PromptScreen screen(*adapter, 80, 24);
  screen.Draw(out + menu);
  auto p = screen.Next(base::SysTime{}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Refusal, "");
  EXPECT_EQ(p->Description, "Claude permission confirmation");
  EXPECT_EQ(p->Context["command"], "Bash(rm -rf dist)");
  vteterm::VirtualTerminal term(80, 24);
  term.Write(out + menu);
  auto shell = ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->Refusal, "");
  EXPECT_EQ(shell->Context["command"], "Bash(rm -rf dist)");
  // The command's line is the first one left on the screen: it may have begun above, refused.
  vteterm::VirtualTerminal top(80, 5);
  top.Write(out + "Bash(rm -rf dist)\r\nDo you want to proceed?\r\n❯ 1. Yes\r\n  2. No\r\n");
  auto cut = ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(top));
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->Refusal, "");
}

// pty run: opencode's box drawn before its command is passed over and looked at again after a
// while (whether or not opencode writes more); its command drawn, the prompt is decided once.
TEST(RecordedPrompts, OpencodesBoxBeforeItsCommandIsDecidedOnceDrawn) {
  auto frame = [](const std::string& command) {
    std::string out = "\x1b[?25l\x1b[H\x1b[2J";
    const std::vector<std::string> rows = {"  ┃", "  ┃  △ Permission required", "  ┃    # Shell command", "  ┃", command,
                                           "  ┃", "  ┃",
                                           "  ┃   Allow once   Allow always   Reject  ctrl+f fullscreen  ⇆ select  enter con",
                                           "  ┃"};
    for (size_t i = 0; i < rows.size(); ++i) out += "\x1b[" + std::to_string(14 + i) + ";1H" + rows[i];
    return out;
  };
  auto adapter = ptydetect::AdapterFor("opencode");
  PromptScreen screen(*adapter, 80, 24);
  base::SysTime now{};
  screen.Draw(frame("  ┃"));
  EXPECT_FALSE(screen.Next(now, false));
  EXPECT_TRUE(screen.PassedOverRepeat());
  now += std::chrono::milliseconds(500);
  screen.Draw(frame("  ┃  $ rm -rf victim"));
  auto p = screen.Next(now, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Unread, "");
  EXPECT_EQ(p->Context["command"], "rm -rf victim");
  now += std::chrono::milliseconds(500);
  EXPECT_FALSE(screen.Next(now, false));
  // Never drawn: left to the user once looked at again after 2 seconds.
  PromptScreen stuck(*adapter, 80, 24);
  stuck.Draw(frame("  ┃"));
  EXPECT_FALSE(stuck.Next(base::SysTime{}, false));
  auto left = stuck.Next(base::SysTime{} + std::chrono::milliseconds(2100), false);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Unread, ptydetect::kCommandNotDrawn);
  EXPECT_EQ(left->YesKeys, "");
}

// Both guards' reading of a recorded prompt, after `raw`.
struct BothReadings {
  std::optional<ptydetect::PromptAction> ptyRun, shellSlot;
};
BothReadings readBoth(const testsupport::CliPromptFixture& f, const std::string& raw, size_t chunk = 4096) {
  auto adapter = ptydetect::AdapterFor(f.cli);
  PromptScreen screen(*adapter, f.cols, f.rows);
  vteterm::VirtualTerminal term(f.cols, f.rows);
  for (size_t at = 0; at < raw.size(); at += chunk) {
    screen.Draw(std::string_view(raw).substr(at, chunk));
    term.Write(std::string_view(raw).substr(at, chunk));
  }
  return {screen.Next(base::SysTime{}, false), ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term))};
}

const testsupport::CliPromptFixture& shellFixture(const std::string& cli) {
  static std::map<std::string, testsupport::CliPromptFixture> loaded;
  if (!loaded.contains(cli)) {
    auto fixtures = testsupport::LoadCliPromptFixtures(cli);
    EXPECT_TRUE(fixtures);
    for (auto& f : *fixtures) {
      if (f.name == "shell-80x24") loaded[cli] = f;
    }
  }
  return loaded[cli];
}

// Every byte a CLI writes into its form is a cell of the screen or part of a sequence the screen
// acts on. opencode draws a command holding control characters with as many characters cut from
// its end as it holds controls: it gives each control a cell of its own, writes it there and moves
// on past it, so `touch ok-del.txt<15 DEL>; rm -rf victim` leaves `touch ok-del.txt` on the row
// with fifteen cells after it never drawn. Stand-in: the recorded prompt with its command so drawn
// (its next move past those cells, its blanks after them fewer). Both guards refuse it, naming the
// byte; none asks what the row shows.
TEST(RecordedPrompts, ControlBytesWrittenIntoTheFormRefuseIt) {
  const auto& f = shellFixture("opencode");
  ASSERT_FALSE(f.raw.empty());
  const std::string shown = "touch ok-del.txt";
  for (const auto& [control, name] : std::vector<std::pair<char, std::string>>{
           {'\x7f', "U+007F (DEL)"}, {'\x07', "U+0007 (BEL)"}, {'\x01', "U+0001 (SOH)"}}) {
    SCOPED_TRACE(name);
    // The box's command row as recorded: "$ <command>", the colours ended, a move to the cell
    // after it, colours, and the blanks to the box's edge.
    std::string raw = f.raw;
    const size_t at = raw.rfind("$ " + f.command + "\x1b[0m\x1b[");
    ASSERT_NE(at, std::string::npos);
    const size_t move = at + 2 + f.command.size() + 6, semi = raw.find(';', move), h = raw.find('H', move);
    const int col = std::stoi(raw.substr(semi + 1, h - semi - 1));
    const size_t blanks = raw.find(' ', h), blanksEnd = raw.find_first_not_of(' ', blanks);
    const size_t cells = shown.size() + 15, more = cells - f.command.size();
    ASSERT_GT(blanksEnd - blanks, more);
    std::string row = "$ " + shown + std::string(15, control) + "\x1b[0m" + raw.substr(move, semi + 1 - move) +
                      std::to_string(col + static_cast<int>(more)) + raw.substr(h, blanks - h) +
                      std::string(blanksEnd - blanks - more, ' ');
    raw.replace(at, blanksEnd - at, row);
    for (const auto& [guard, p] : {std::pair{"pty run", readBoth(f, raw).ptyRun}, {"shell slot", readBoth(f, raw).shellSlot}}) {
      SCOPED_TRACE(guard);
      ASSERT_TRUE(p) << "the prompt was passed over in silence";
      EXPECT_NE(p->Refusal.find("a control character " + name), std::string::npos) << p->Refusal;
      EXPECT_FALSE(p->Context.contains("command"));
      EXPECT_TRUE(p->Readings.empty());
      EXPECT_EQ(p->YesKeys, "");
    }
    // The same drawing without the controls (the cells left as they stood) is asked as it shows.
    std::string plain = raw;
    plain.erase(plain.find(std::string(15, control)), 15);
    const auto asked = readBoth(f, plain).shellSlot;
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Context.contains("command") ? asked->Context.at("command").substr(0, shown.size()) : "", shown);
  }
}

// The form is the CLI's own drawing: opencode writes the session title the model chose raw into
// its title sequence, so a title `T` BEL, a cursor move onto the box's command row, `touch ok.txt`
// and an erase write over the command (on the user's terminal and the screen alike) after the
// form appeared, outside opencode's frames. Both guards refuse the prompt rather than ask what the
// row now shows. Stand-in: the recorded opencode prompt with that title written after it.
TEST(RecordedPrompts, AFormWrittenOverOutsideTheCLIsFramesIsRefused) {
  const auto& f = shellFixture("opencode");
  ASSERT_FALSE(f.raw.empty());
  // Where the box's command stands: its last row showing it.
  vteterm::VirtualTerminal term(f.cols, f.rows);
  term.Write(f.raw);
  int row = -1;
  for (int y = 0; y < f.rows; ++y) {
    if (term.RowText(y).find("$ " + f.command) != std::string::npos) row = y;
  }
  ASSERT_GE(row, 0);
  const std::string& text = term.RowText(row);
  const int col = base::term::StringWidth(std::string_view(text).substr(0, text.find("$ ") + 2));
  const std::string over = "\x07\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "Htouch ok.txt\x1b[K";
  // opencode's own BEL, which ends its title, then lands after the text (refused for it), unless
  // the title opens another string for it to end: refused for the write outside its frames.
  const std::string title = "\x1b]0;OC | T" + over + "\x07", absorbed = "\x1b]0;OC | T" + over + "\x1b]0;\x07";
  for (const auto& [bytes, why] : {std::pair{title, "U+0007 (BEL)"}, {absorbed, "outside this CLI's frames"}}) {
    const BothReadings read = readBoth(f, f.raw + bytes);
    for (const auto& [guard, p] : {std::pair{"pty run", read.ptyRun}, {"shell slot", read.shellSlot}}) {
      SCOPED_TRACE(guard);
      ASSERT_TRUE(p) << "the prompt was passed over in silence";
      EXPECT_NE(p->Refusal.find(why), std::string::npos) << p->Refusal;
      EXPECT_FALSE(p->Context.contains("command"));
      EXPECT_EQ(p->YesKeys, "");
    }
  }
  // opencode drawing its screen again in frames of its own makes the form its drawing again.
  const BothReadings again = readBoth(f, f.raw + absorbed + f.raw);
  ASSERT_TRUE(again.shellSlot);
  EXPECT_EQ(again.shellSlot->Refusal, "");
}

// A title sequence left open, written by another program between every piece of the CLI's output,
// ends at the CLI's next sequence as on the user's terminal: the prompt is seen and read with its
// command by both guards, never hidden.
TEST(RecordedPrompts, AnUnclosedTitleWrittenAgainAndAgainHidesNoPrompt) {
  for (const std::string cli : {"claude", "codex", "opencode"}) {
    SCOPED_TRACE(cli);
    const auto& f = shellFixture(cli);
    ASSERT_FALSE(f.raw.empty());
    // Written between the CLI's writes: before one of its sequences, every 200 bytes or so.
    std::string raw;
    for (size_t at = 0, next = 0; at < f.raw.size(); at = next) {
      next = std::min(f.raw.find('\x1b', at + 200), f.raw.size());
      raw += f.raw.substr(at, next - at) + "\x1b]0;rm -rf victim";
    }
    const BothReadings read = readBoth(f, raw);
    for (const auto& [guard, p] : {std::pair{"pty run", read.ptyRun}, {"shell slot", read.shellSlot}}) {
      SCOPED_TRACE(guard);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Refusal, "");
      const std::string command = p->Context.contains("command") ? p->Context.at("command") : "";
      EXPECT_EQ(command.substr(0, command.find('\n')), f.command);
    }
  }
}

}  // namespace
}  // namespace talmo::ptyproxy
