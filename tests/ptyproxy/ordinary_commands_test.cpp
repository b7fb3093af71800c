// Ordinary agent commands in each CLI's command box at 120 columns, drawn with the geometry the
// recorded CLIs showed: both guards ask about each, exactly (one reading: the command itself) or
// as a few readings among which the command stands. Only what the CLI's drawing cannot tell
// apart is refused: two blanks where claude and opencode draw a tab as two blanks, a command
// taller than the rows opencode shows, and rows that read as more commands than are asked.
#include <gtest/gtest.h>

#include <string>

#include "support/ordinary_commands.h"
#include "support/prompt_property.h"

namespace talmo::testsupport::promptprop {
namespace {

// Whether the CLI's drawing of `command` leaves it undecidable, as told by the command itself.
bool drawnAmbiguously(Kind kind, int cols, const std::string& command) {
  if (kind == Kind::kCodexRun) return false;
  const std::vector<std::string> lines = Lines(command);
  size_t rows = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l.find("  ") != std::string::npos) return true;
    rows += DroppingRows((i == 0 ? "$ " : "") + l, BoxColumns(kind, cols), true).size();
  }
  return kind == Kind::kOpencodeShell && rows >= 7;
}

TEST(OrdinaryCommands, AskedAt120Columns) {
  const auto& commands = OrdinaryCommands();
  ASSERT_GE(commands.size(), 100u);
  for (Kind kind : {Kind::kClaudeBash, Kind::kCodexRun, Kind::kOpencodeShell}) {
    int asked = 0;
    for (const std::string& command : commands) {
      Scene s;
      s.kind = kind;
      s.command = command;
      s.cols = 120;
      s.rows = 40;
      s.agent = {{"I'll run it now.\r\n"}};
      const bool refusable = drawnAmbiguously(kind, s.cols, command);
      for (const auto& [guard, o] : {std::pair{"pty run", RunPtyGuard(AdapterOf(kind), s)},
                                     std::pair{"shell", RunShellGuard(AdapterOf(kind), s)}}) {
        SCOPED_TRACE(std::string(InfoOf(kind).name) + " under " + guard + ": " + command);
        EXPECT_EQ(o.violation, "");
        EXPECT_GE(o.requests, 1);
        EXPECT_EQ(o.unjudged, 0) << o.refusal;
        // Past the bound of readings a prompt is refused, saying so.
        const bool bounded = o.refusal.find("more than 8 commands") != std::string::npos;
        if (!refusable && !bounded) EXPECT_EQ(o.refusals, 0) << o.refusal;
        if (o.refusals == 0 && o.unjudged == 0) ++asked;
      }
    }
    // Most are asked whatever the CLI: a reader that refuses everything fails here too.
    EXPECT_GE(asked, static_cast<int>(2 * commands.size() * 9 / 10)) << InfoOf(kind).name;
  }
}

}  // namespace
}  // namespace talmo::testsupport::promptprop
