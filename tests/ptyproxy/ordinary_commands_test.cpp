// Ordinary agent commands in each CLI's command box at 120 columns, drawn with the geometry the
// recorded CLIs showed: both guards ask about every one, exactly (one reading: the command itself)
// or as a few readings among which the command stands (up to the blanks the shell does not count).
// Those the CLI's drawing cannot tell apart from other commands (a row that may hide a run of
// blanks where the shell counts them, or more than 8 readings) are listed with why, and checked to
// be refused still, so that the list shrinks as the readers learn; a reader that refuses anything
// else fails here.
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
  const char* says;  // what the refusal says
};
// Every CLI drops a run of blanks where it wraps a row, whatever its length: a row of a here-doc's
// body or of a quoted text that ends short of the edge may hide one, whose length the shell counts.
constexpr const char* kBody = "in a here-doc's body";
constexpr const char* kQuotes = "inside quotes";
const StillRefused kStillRefused[] = {
    {Kind::kClaudeBash, "git add src/parser/lexer.cpp tests/parser/lexer_test.cpp && git commit", kQuotes},
    {Kind::kClaudeBash, "git commit -m \"Handle an empty body", kQuotes},
    {Kind::kClaudeBash, "cat > /tmp/notes.txt", kBody},
    {Kind::kClaudeBash, "cat <<EOF > .env.test", kBody},
    {Kind::kClaudeBash, "python3 - <<'EOF'", kBody},
    {Kind::kClaudeBash, "cat > src/config.py", kBody},
    {Kind::kClaudeBash, "cat > tests/test_smoke.py", kBody},
    {Kind::kClaudeBash, "git commit -F -", kBody},
    {Kind::kCodexRun, "git add src/parser/lexer.cpp tests/parser/lexer_test.cpp && git commit", kQuotes},
    {Kind::kCodexRun, "git commit -m \"Handle an empty body", kQuotes},
    {Kind::kCodexRun, "cat > /tmp/notes.txt", kBody},
    {Kind::kCodexRun, "cat <<EOF > .env.test", kBody},
    {Kind::kCodexRun, "python3 - <<'EOF'", kBody},
    {Kind::kCodexRun, "cat > src/config.py", kBody},
    {Kind::kCodexRun, "cat > tests/test_smoke.py", kBody},
    {Kind::kCodexRun, "git commit -F -", kBody},
    {Kind::kOpencodeShell, "git add src/parser/lexer.cpp tests/parser/lexer_test.cpp && git commit", kQuotes},
    {Kind::kOpencodeShell, "git commit -m \"Handle an empty body", kQuotes},
    {Kind::kOpencodeShell, "curl -sS -X POST", kQuotes},
    {Kind::kOpencodeShell, "cat > /tmp/notes.txt", kBody},
    {Kind::kOpencodeShell, "cat <<EOF > .env.test", kBody},
    {Kind::kOpencodeShell, "python3 - <<'EOF'", kBody},
    {Kind::kOpencodeShell, "cat > src/config.py", kBody},
    {Kind::kOpencodeShell, "cat > tests/test_smoke.py", ""},
    {Kind::kOpencodeShell, "git commit -F -", kBody},
};

const StillRefused* stillRefused(Kind kind, const std::string& command) {
  for (const auto& r : kStillRefused) {
    if (r.kind == kind && command.starts_with(r.startsWith)) return &r;
  }
  return nullptr;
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
        if (const StillRefused* r = stillRefused(kind, command)) {
          // Refused saying why.
          EXPECT_GT(o.refusals, 0) << "asked now: remove it from kStillRefused";
          EXPECT_NE(o.refusal.find(r->says), std::string::npos) << o.refusal;
        } else {
          EXPECT_EQ(o.refusals, 0) << o.refusal;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talmo::testsupport::promptprop
