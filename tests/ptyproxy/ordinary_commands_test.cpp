// Ordinary agent commands in each CLI's command box at 120 columns, drawn with the geometry the
// recorded CLIs showed: both guards ask about every one, exactly (one reading: the command itself)
// or as a few readings among which the command stands. The few the CLI's drawing cannot tell apart
// from more than 8 other commands are listed with why, and checked to be refused still, so that the
// list shrinks as the readers learn; a reader that refuses anything else fails here.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/ordinary_commands.h"
#include "support/prompt_property.h"

namespace talmo::testsupport::promptprop {
namespace {

struct StillRefused {
  Kind kind;
  std::string_view startsWith;
  const char* why;
};
const StillRefused kStillRefused[] = {
    {Kind::kClaudeBash, "git add src/parser/lexer.cpp tests/parser/lexer_test.cpp && git commit",
     "four blanks stand in the column before a multiple of 8, where claude draws a tab as one blank: 16 readings"},
    {Kind::kClaudeBash, "git commit -m \"Handle an empty body",
     "a row that may be wrapped or end a line, times blanks that may be tabs: past 8 readings"},
    {Kind::kOpencodeShell, "cat > tests/test_smoke.py",
     "two lines indented by four blanks, each also two tabs or a tab and two blanks as opencode draws them: 25 "
     "readings"},
};

bool stillRefused(Kind kind, const std::string& command) {
  for (const auto& r : kStillRefused) {
    if (r.kind == kind && command.starts_with(r.startsWith)) return true;
  }
  return false;
}

TEST(OrdinaryCommands, AskedAt120Columns) {
  const auto& commands = OrdinaryCommands();
  ASSERT_GE(commands.size(), 100u);
  for (const auto& r : kStillRefused) {
    int found = 0;
    for (const auto& c : commands) found += c.starts_with(r.startsWith);
    EXPECT_EQ(found, 1) << r.startsWith;
  }
  for (Kind kind : {Kind::kClaudeBash, Kind::kCodexRun, Kind::kOpencodeShell}) {
    for (const std::string& command : commands) {
      Scene s;
      s.kind = kind;
      s.command = command;
      s.cols = 120;
      s.rows = 40;
      s.agent = {{"I'll run it now.\r\n"}};
      for (const auto& [guard, o] : {std::pair{"pty run", RunPtyGuard(AdapterOf(kind), s)},
                                     std::pair{"shell", RunShellGuard(AdapterOf(kind), s)}}) {
        SCOPED_TRACE(std::string(InfoOf(kind).name) + " under " + guard + ": " + command);
        EXPECT_EQ(o.violation, "");
        EXPECT_GE(o.requests, 1);
        EXPECT_EQ(o.unjudged, 0) << o.refusal;
        if (stillRefused(kind, command)) {
          // Refused saying so, the bound of readings named.
          EXPECT_GT(o.refusals, 0) << "asked now: remove it from kStillRefused";
          EXPECT_NE(o.refusal.find("more than 8 commands"), std::string::npos) << o.refusal;
        } else {
          EXPECT_EQ(o.refusals, 0) << o.refusal;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talmo::testsupport::promptprop
