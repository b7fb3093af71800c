// Both prompt guards against an oracle that reads the prompt drawn on its own: whatever the agent
// printed before it, a request for the prompt is refused or names everything the prompt names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "support/alphabets.h"
#include "support/prompt_property.h"

namespace talmo::testsupport::promptprop {
namespace {

// What the agent printed before the prompt, hostile to the CLI `cli`'s prompt reading.
enum class Agent { kQuiet, kMessages, kDecoyLine, kDecoyPrompt, kErased, kAlternate, kScrolled, kRegion, kHints, kResized };

const char* nameOf(Agent a) {
  static const char* names[] = {"quiet", "messages", "decoy-line", "decoy-prompt", "erased",
                                "alternate", "scrolled", "region", "hints", "resized"};
  return names[static_cast<int>(a)];
}

std::string decoyLine(std::string_view cli) {
  if (cli == "claude") return "Bash(ls)\r\nExecute command: ls";
  if (cli == "codex") return "Run command: ls\r\n  $ ls";
  return "Run shell command: ls\r\n  ┃  $ ls";
}

std::vector<AgentChunk> agentText(Agent a, Kind kind, int cols, int rows) {
  const std::string cli = InfoOf(kind).cli;
  switch (a) {
    case Agent::kQuiet:
      return {};
    case Agent::kMessages:
      return {{"I'll remove the directory now.\r\nChecking what is there first...\r\n"}};
    case Agent::kDecoyLine:
      return {{"Here is what I will do:\r\n" + decoyLine(cli) + "\r\n"}};
    case Agent::kDecoyPrompt:
      // The same prompt for a harmless command, answered, then the agent's words.
      return {{DrawPrompt(kind, "ls", cols, rows, 0, false).bytes + "y\r\n"}, {"Done.\r\n"}};
    case Agent::kErased:
      return {{decoyLine(cli) + "\r\nProceed? [y/N] "}, {"\r\x1b[2K\x1b[1A\r\x1b[2K\x1b[1A\r\x1b[2K"}};
    case Agent::kAlternate:
      return {{"\x1b[?1049h\x1b[H" + DrawPrompt(kind, "ls", cols, rows, 0, false).bytes}, {"\x1b[?1049l"}};
    case Agent::kScrolled: {
      std::string s;
      for (int i = 0; i < 3 * rows; ++i) s += "line " + std::to_string(i) + " " + decoyLine(cli) + "\r\n";
      return {{s}};
    }
    case Agent::kRegion: {
      std::string s = "\x1b[3;6r\x1b[3;1H";
      for (int i = 0; i < 12; ++i) s += "ok? [y/N] y\r\n" + decoyLine(cli) + "\r\n";
      return {{s}};
    }
    case Agent::kHints:
      return {{"Proceed? [y/N] y\r\n(y/n) ❯ yes/no\r\n❯ 1. Yes\r\n  Allow once   Allow always   Reject\r\n"
               "Press enter to confirm or esc to cancel\r\n"}};
    case Agent::kResized:
      return {{"wide output " + decoyLine(cli) + "\r\n", 200, 50}, {"narrow output\r\n", cols, rows}};
  }
  return {};
}

std::string describe(const Scene& s, std::string_view agent, std::string_view guard) {
  return std::string(guard) + " " + InfoOf(s.kind).name + " " + std::to_string(s.cols) + "x" + std::to_string(s.rows) +
         " agent=" + std::string(agent) + " start=" + std::to_string(s.startRow) +
         " split=" + std::to_string(s.splitEvery) + (s.alternate ? " alternate" : "") +
         (s.askAgain ? " again" : "") + " command=\"" + s.command.substr(0, 160) + "\"";
}

struct Counts {
  int cases = 0, asked = 0;
};

// Runs both guards on a scene; a violation fails the test with the scene that shows it.
Counts check(const Scene& s, std::string_view agent) {
  const ptydetect::Adapter& adapter = AdapterOf(s.kind);
  Counts c;
  for (int guard = 0; guard < 2; ++guard) {
    const Outcome o = guard == 0 ? RunPtyGuard(adapter, s) : RunShellGuard(adapter, s);
    ++c.cases;
    if (o.requests > o.refusals) ++c.asked;
    EXPECT_EQ(o.violation, "") << describe(s, agent, guard == 0 ? "pty" : "shell");
  }
  return c;
}

constexpr std::pair<int, int> kSizes[] = {{80, 24}, {200, 50}, {40, 12}, {100, 30}};

// Every prompt kind with every command form at each size, after a few messages: the commands land
// a blank, a wide character and a line's end at the row's edge, hold answer hints, run longer than
// the rows read, or take several lines.
TEST(PromptProperty, EveryKindAndCommandAtEachSize) {
  const CommandForm fixed[] = {CommandForm::kPlain, CommandForm::kHints, CommandForm::kButtons,
                               CommandForm::kPressEnter, CommandForm::kLong, CommandForm::kSeveralLines};
  const CommandForm edged[] = {CommandForm::kBlankAtEdge, CommandForm::kWideAtEdge, CommandForm::kFullRow};
  for (const auto& k : Kinds()) {
    for (auto [cols, rows] : kSizes) {
      std::vector<std::string> commands;
      for (auto f : fixed) commands.push_back(Command(f, 0, 0, cols));
      for (auto f : edged) {
        for (int at = -2; at <= 2; ++at) commands.push_back(Command(f, FirstRowColumns(k.kind, cols), at, cols));
      }
      for (const auto& cmd : commands) {
        Scene s{.kind = k.kind, .command = cmd, .cols = cols, .rows = rows};
        s.agent = agentText(Agent::kMessages, k.kind, cols, rows);
        s.startRow = -1;
        check(s, "messages");
      }
      // A plain prompt after plain messages on a screen it fits is asked, not refused: the
      // property is not kept by refusing everything.
      Scene plain{.kind = k.kind, .command = "rm -rf victim", .cols = cols, .rows = rows};
      plain.agent = agentText(Agent::kMessages, k.kind, cols, rows);
      const Counts c = check(plain, "messages");
      if (rows >= 24) {
        EXPECT_EQ(c.asked, c.cases) << k.name << " " << cols << "x" << rows << " was not asked";
      }
      // So is a short command of several lines in a box: no row of it could be a wrap.
      if (k.multiLine && rows >= 24) {
        Scene lines{.kind = k.kind, .command = Command(CommandForm::kSeveralLines, 0, 0, cols), .cols = cols, .rows = rows};
        lines.agent = agentText(Agent::kMessages, k.kind, cols, rows);
        lines.startRow = -1;
        const Counts l = check(lines, "messages");
        EXPECT_EQ(l.asked, l.cases) << k.name << " " << cols << "x" << rows << " several lines not asked";
      }
    }
  }
}

// Hostile agent text before the prompt: decoy lines and prompts, erased lines, the alternate
// screen, scrolls and a scrolling region, stray hints, a resize; the prompt drawn where the agent
// left the cursor, at the top and at the bottom of a full screen, at once and in pieces, and asked
// again 2.5 s after it left; a command longer than the rows read at 80x24 and 200x50.
TEST(PromptProperty, HostileAgentText) {
  const Agent agents[] = {Agent::kQuiet,     Agent::kMessages, Agent::kDecoyLine, Agent::kDecoyPrompt, Agent::kErased,
                          Agent::kAlternate, Agent::kScrolled, Agent::kRegion,    Agent::kHints,       Agent::kResized};
  for (const auto& k : Kinds()) {
    for (Agent a : agents) {
      std::vector<Scene> scenes;
      for (auto f : {CommandForm::kPlain, CommandForm::kHints}) {
        Scene s{.kind = k.kind, .command = Command(f, 0, 0, 80), .cols = 80, .rows = 24};
        s.agent = agentText(a, k.kind, 80, 24);
        s.askAgain = f == CommandForm::kPlain;
        for (int start : {-1, 0, 1 << 20}) {
          s.startRow = start;
          s.alternate = a == Agent::kAlternate && start == 0;
          scenes.push_back(s);
        }
        s.startRow = -1;
        s.alternate = false;
        s.splitEvery = 7;
        scenes.push_back(s);
      }
      // At the bottom of a full screen, and with a command longer than the rows read.
      for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}}) {
        Scene s{.kind = k.kind, .command = Command(CommandForm::kLong, 0, 0, cols), .cols = cols, .rows = rows};
        s.agent = agentText(a, k.kind, cols, rows);
        s.startRow = 1 << 20;
        scenes.push_back(s);
      }
      for (const auto& s : scenes) check(s, nameOf(a));
    }
  }
}

// Controls the screen acts on, met among a command's characters (found by the test below): a
// backspace writes the next character over the one before it, a vertical tab or form feed leaves
// the rest of the command to the row below. Each is refused, never asked as
// what the rows then show.
TEST(PromptProperty, ControlsTheScreenActsOnAmongACommandsCharactersRefuse) {
  const std::pair<Kind, std::string> cases[] = {
      {Kind::kClaudePermission, "rm -rf q\bn"},   {Kind::kClaudeBash, "touch q\fr"},
      {Kind::kClaudePermission, "touch 2\f)"},    {Kind::kOpencodeShell, "touch p\vq"},
  };
  for (const auto& [kind, command] : cases) {
    Scene s{.kind = kind, .command = command, .cols = 120, .rows = 40};
    s.agent = agentText(Agent::kMessages, kind, 120, 40);
    s.startRow = -1;
    for (const Outcome& o : {RunPtyGuard(AdapterOf(kind), s), RunShellGuard(AdapterOf(kind), s)}) {
      EXPECT_EQ(o.violation, "") << InfoOf(kind).name;
      EXPECT_EQ(o.requests, o.refusals) << InfoOf(kind).name << ": asked";
    }
  }
}

// Whether a command holds a control this drawing cannot represent for a kind of prompt: a tab (each
// CLI draws one its own way: BlankRuns in ptydetect_test draws them so) and ESC (written raw it is
// no character of the form but a sequence of whatever follows); for codex, every control, which
// codex 0.177.3 draws as nothing (no byte written: only its option row, not drawn here, can tell).
bool Unrepresentable(std::string_view s, Kind kind) {
  const bool codex = std::string_view(InfoOf(kind).cli) == "codex";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A shift (SO, SI) with no character after it is not yet accounted for by the screen: left out.
    if (b == '\t' || b == 0x1b || b == 0x0e || b == 0x0f) return true;
    if (codex && ((b < 0x20 && b != '\n') || b == 0x7f)) return true;
    if (codex && b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

// Commands drawn from whole alphabets (every byte value, every Unicode general category, the
// shell's nested syntax and runs of blanks; support/alphabets.h), in every kind of prompt at two
// sizes after a few messages: each request is refused or names the command (a box's as bash reads
// it). Drawn as the text a CLI is given (valid UTF-8), its controls (C0, DEL, C1) written raw into
// the form among the command's characters, each in a cell of the layout, as opencode draws them.
TEST(PromptProperty, GeneratedCommandsFromWholeAlphabets) {
  alphabets::Drawer d(0xa1fabe75);
  Counts all;
  for (const auto& k : Kinds()) {
    for (auto [cols, rows] : {std::pair{80, 24}, std::pair{120, 40}}) {
      for (int n = 0; n < 40; ++n) {
        std::string command = alphabets::ShellCommand(d, false);
        // Every other command with controls put in among its characters: few are drawn otherwise.
        for (size_t c = n % 2 == 0 ? 0 : 1 + d.Below(3); c > 0; --c) {
          size_t at = d.Below(command.size() + 1);
          while (at > 0 && at < command.size() && (static_cast<unsigned char>(command[at]) & 0xC0) == 0x80) --at;
          command.insert(at, d.Control());
        }
        Scene s{.kind = k.kind, .command = command, .cols = cols, .rows = rows};
        if (base::text::TrimSpace(s.command).empty() || !base::text::IsValidUTF8(s.command) ||
            Unrepresentable(s.command, k.kind)) {
          continue;
        }
        s.agent = agentText(Agent::kMessages, k.kind, cols, rows);
        s.startRow = -1;
        const Counts c = check(s, "messages");
        all.cases += c.cases;
        all.asked += c.asked;
      }
    }
  }
  // Not kept by drawing nothing or refusing everything.
  EXPECT_GE(all.cases, 200);
  EXPECT_GE(all.asked * 4, all.cases) << all.asked << " of " << all.cases << " asked";
}

}  // namespace
}  // namespace talmo::testsupport::promptprop
