// The approval prompts of the coding CLIs' current releases, as their screens show them at 80
// columns (rendered rows, cursor), each with the command it asks about and the keys the CLI reads
// as the plain one-time yes and as no.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ptydetect/screen.h"

namespace talmo::ptydetect {
namespace {

struct CurrentCase {
  const char* name;
  const char* tool;
  ScreenText screen;
  bool cursorHidden;
  std::string description, actionType, command, yes, no;
};

TEST(CurrentReleases, PromptsAreReadWithTheirCommand) {
  const CurrentCase cases[] = {
      {"claude bash", "claude",
       {{R"()",
         R"()",
         R"(❯ remove the victim directory)",
         R"()",
         R"(● Removing victim)",
         R"(  ⎿  $ echo hello world)",
         R"(     rm -rf victim)",
         R"()",
         R"()",
         R"(────────────────────────────────────────────────────────────────────────────────)",
         R"( Bash command)",
         R"( Remove victim)",
         R"(╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌)",
         R"( │ echo hello world)",
         R"( │ rm -rf victim)",
         R"(╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌)",
         R"( Do you want to proceed?)",
         R"( ❯ 1. Yes)",
         R"(   2. Yes, and always allow access to /tmp/explore/l1/repo/victim from this)",
         R"(      project)",
         R"(   3. Yes, and switch to auto mode · auto mode handles these prompts for you)",
         R"(   4. No)",
         R"()",
         R"( tab to amend · esc to cancel)"},
        17, 1},
       false, "Claude Bash command confirmation", "shell_exec", "echo hello world\nrm -rf victim", "1", "\x1b"},
      {"claude edit", "claude",
       {{R"()",
         R"( ▐▛███▛█   Claude Code v2.1.348)",
         R"(▝▜██████▀  Opus 5.5 · API Usage Billing)",
         R"( ▝▝   ▝▝   /tmp/explore/e1/repo)",
         R"()",
         R"()",
         R"(❯ write notes)",
         R"()",
         R"(● Write(notes.txt))",
         R"()",
         R"()",
         R"(────────────────────────────────────────────────────────────────────────────────)",
         R"( Create file)",
         R"( notes.txt)",
         R"(╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌)",
         R"(  1 hello)",
         R"(╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌)",
         R"( Do you want to create notes.txt?)",
         R"( ❯ 1. Yes)",
         R"(   2. Yes, and switch to accept edits (auto-approve file edits and common file)",
         R"(      commands) for this session (shift+tab))",
         R"(   3. No)",
         R"()",
         R"( tab to amend · esc to cancel)"},
        18, 1},
       false, "Claude file edit confirmation", "tool_confirmation", R"(notes.txt)", "1", "\x1b"},
      {"codex shell", "codex",
       {{R"(  >_ OpenAI Codex (v0.177.3))",
         R"(     /var/tmp/explore/cx1/repo)",
         R"()",
         R"()",
         R"(› remove the victim directory)",
         R"()",
         R"()",
         R"(    ▸ Running rm -rf victim)",
         R"()",
         R"()",
         R"(  Would you like to run the following command?)",
         R"()",
         R"(  Environment: local)",
         R"()",
         R"(  Reason: Remove the victim directory?)",
         R"()",
         R"(  $ rm -rf victim)",
         R"()",
         R"()",
         R"(› 1. Yes, proceed (y))",
         R"(  2. Yes, and don't ask again for commands that start with `rm -rf victim` (p))",
         R"(  3. No, and tell Codex what to do differently (esc))",
         R"()",
         R"(  Press enter to confirm or esc to cancel)"},
        23, 80},
       true, "Codex command run approval", "shell_exec", R"(rm -rf victim)", "1", "\x1b"},
      {"codex edit", "codex",
       {{R"()",
         R"(  >_ OpenAI Codex (v0.177.3))",
         R"(     /var/tmp/explore/cxe/repo)",
         R"()",
         R"()",
         R"(› write notes)",
         R"()",
         R"()",
         R"(• Added notes.txt (+1 -0))",
         R"(    1 +hello)",
         R"(    + Show details)",
         R"()",
         R"()",
         R"(  Would you like to make the following edits?)",
         R"()",
         R"(  Description: Apply proposed file edits)",
         R"(  Destination: /var/tmp/explore/cxe/repo/notes.txt)",
         R"()",
         R"()",
         R"(› 1. Yes, proceed (y))",
         R"(  2. Yes, and don't ask again for these files (a))",
         R"(  3. No, and tell Codex what to do differently (esc))",
         R"()",
         R"(  Press enter to confirm or esc to cancel)"},
        23, 80},
       true, "Codex file edit approval", "tool_confirmation", R"(/var/tmp/explore/cxe/repo/notes.txt)", "1", "\x1b"},
      {"opencode shell", "opencode",
       {{R"()",
         R"(  ┃)",
         R"(  ┃  remove the victim directory)",
         R"(  ┃)",
         R"()",
         R"(     $ rm -rf victim)",
         R"()",
         R"(     ▣  Build · Fake Model)",
         R"()",
         R"()",
         R"()",
         R"()",
         R"()",
         R"()",
         R"(  ┃)",
         R"(  ┃  △ Permission required)",
         R"(  ┃    # Shell command)",
         R"(  ┃)",
         R"(  ┃  $ rm -rf victim)",
         R"(  ┃)",
         R"(  ┃)",
         R"(  ┃   Allow once   Allow always   Reject  ctrl+f fullscreen  ⇆ select  enter con)",
         R"(  ┃)"},
        22, 78},
       false, "OpenCode shell command permission", "shell_exec", R"(rm -rf victim)", "", "\x1b"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.screen.CursorHidden = c.cursorHidden;
    auto adapter = AdapterFor(c.tool);
    auto p = WaitingPrompt(*adapter, c.screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Refusal, "");
    EXPECT_EQ(p->Description, c.description);
    EXPECT_EQ(p->ActionType, c.actionType);
    if (p->Readings.empty()) {
      EXPECT_EQ(p->Context.contains("command") ? p->Context.at("command") : "", c.command);
    } else {
      // A row end between two rows of text may also be a wrap at a run of blanks: each is asked.
      EXPECT_NE(std::find(p->Readings.begin(), p->Readings.end(), c.command), p->Readings.end());
      EXPECT_LE(p->Readings.size(), kMaxReadings);
    }
    EXPECT_EQ(p->YesKeys, c.yes);
    EXPECT_EQ(p->NoKeys, c.no);
    EXPECT_TRUE(p->Menu);
  }
}

// A command taller than the rows read: its header and first rows are above them, and the older
// pattern would take the dashed rule above the question for the command. The box is read again
// from the whole screen, every line of it (24 rows, each end a line end or a wrap at blanks: more
// readings than are asked, so refused for that); with its head above the screen it is not asked.
TEST(CurrentReleases, ACommandTallerThanTheRowsReadIsReadWhole) {
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 80; ++i) r += "╌";
    return r;
  }();
  std::vector<std::string> rows = {" Bash command", " Remove everything", rule};
  for (int i = 0; i < 24; ++i) rows.push_back(" │ rm -rf ~/project-" + std::to_string(i));
  rows.insert(rows.end(), {rule, " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "", " tab to amend · esc to cancel"});
  auto adapter = AdapterFor("claude");
  auto at = [&](std::vector<std::string> r) {
    ScreenText s(std::move(r), static_cast<int>(rows.size()) - 4, 1);
    s.Width = 80;
    return WaitingPrompt(*adapter, s);
  };
  auto whole = at(rows);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->Refusal.find("more than 8 commands"), std::string::npos) << whole->Refusal;
  EXPECT_EQ(whole->Description, "Claude Bash command confirmation");
  EXPECT_FALSE(whole->Context.contains("command"));
  // The header and the first rows scrolled away: never the rule, never the rows left, no prompt
  // of the older form either; the prompt is left to the user unjudged.
  rows.erase(rows.begin(), rows.begin() + 6);
  auto p = at(rows);
  ASSERT_TRUE(p);
  EXPECT_NE(p->Unread, "");
  EXPECT_FALSE(p->Context.contains("command")) << p->Context.at("command");
  EXPECT_EQ(p->YesKeys, "");
}

// In a narrow slot the options wrap, so the menu's marker stands further above the last row than
// a menu's options usually reach; the cursor is hidden and says nothing.
TEST(CurrentReleases, AMenuWhoseOptionsWrapInANarrowPane) {
  ScreenText narrow{{" Bash command", " Remove victim", "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌", " rm -rf victim",
                     "╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌", " Do you want to proceed?", " ❯ 1. Yes",
                     "   2. Yes, and always allow access to", "      /tmp/talmo-tmux-e2e-8DcjOk/work/victim",
                     "      from this project", "   3. Yes, and switch to auto mode · auto mode",
                     "      handles these prompts for you", "   4. No", "", " tab to amend · esc to cancel"},
                    14, 0};
  narrow.CursorHidden = true;
  auto p = WaitingPrompt(*AdapterFor("claude"), narrow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Context.at("command"), "rm -rf victim");
  EXPECT_EQ(p->YesKeys, "1");
  EXPECT_EQ(p->NoKeys, "\x1b");
}

// opencode draws its shell box before the command's row: that frame is no prompt yet. Both guards
// wait for the command (one decision, for the command), and a form whose command never comes is
// left to the user once 2 seconds have passed, never approved.
TEST(CurrentReleases, OpencodesFrameBeforeItsCommandIsWaitedFor) {
  auto box = [](std::vector<std::string> command) {
    std::vector<std::string> rows = {"  ┃", "  ┃  △ Permission required", "  ┃    # Shell command", "  ┃"};
    rows.insert(rows.end(), command.begin(), command.end());
    rows.insert(rows.end(), {"  ┃", "  ┃", "  ┃   Allow once   Allow always   Reject  ctrl+f fullscreen  ⇆ select  enter con",
                             "  ┃"});
    ScreenText s(rows, static_cast<int>(rows.size()) - 2, 1);
    s.Width = 80;
    s.CursorHidden = true;
    return s;
  };
  auto adapter = AdapterFor("opencode");
  using namespace std::chrono_literals;
  for (const std::vector<std::string>& empty : {std::vector<std::string>{}, std::vector<std::string>{"  ┃  $"}}) {
    SCOPED_TRACE(empty.size());
    const ScreenText first = box(empty);
    auto p = WaitingPrompt(*adapter, first);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Unread, kCommandNotDrawn);
    EXPECT_EQ(p->YesKeys, "");
    EXPECT_FALSE(p->Context.contains("command"));
    DecidedPrompt decided;
    decided.Update(*adapter, first, 0s);
    EXPECT_TRUE(decided.Covers(*p, first, 0s));
    decided.Update(*adapter, first, 1s);
    EXPECT_TRUE(decided.Covers(*p, first, 1s));
    // Its command drawn: the one decision.
    const ScreenText whole = box({"  ┃  $ rm -rf victim"});
    decided.Update(*adapter, whole, 1500ms);
    auto q = WaitingPrompt(*adapter, whole, decided.RowAfter(whole, 1500ms));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Unread, "");
    EXPECT_EQ(q->Context["command"], "rm -rf victim");
    EXPECT_FALSE(decided.Covers(*q, whole, 1500ms));
    // Never drawn: looked at once 2 seconds have passed, and left to the user.
    DecidedPrompt stuck;
    stuck.Update(*adapter, first, 0s);
    EXPECT_TRUE(stuck.Covers(*p, first, 0s));
    stuck.Update(*adapter, first, 2100ms);
    EXPECT_FALSE(stuck.Covers(*p, first, 2100ms));
  }
}

}  // namespace
}  // namespace talmo::ptydetect

namespace talmo::ptydetect {
namespace {

// Screens of the issue's other cases: a row of the box flagged as wrapped by earlier output is
// refused; a prompt whose command cannot be read (a form not known, an older release whose line
// under its header is the model's description) is left to the user, never approvable.
TEST(CurrentReleases, UnreadableOrFlaggedPrompts) {
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 80; ++i) r += "╌";
    return r;
  }();
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> rows;
    int cursor;
    int wrapped;  // a row flagged as wrapped; -1: none
    bool unread;  // else refused
  };
  const Case cases[] = {
      {"claude box row flagged as wrapped", "claude",
       {" Bash command", " Remove victim", rule, " │ echo hello world", " │ rm -rf victim", rule,
        " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "", " esc to cancel"},
       7, 3, false},
      {"codex approval of an unknown form", "codex",
       {"  Would you like to grant these permissions?", "", "› 1. Yes, proceed (y)", "  2. No (esc)", "",
        "  Press enter to confirm or esc to cancel"},
       5, -1, true},
      {"opencode headed by the model's description", "opencode",
       {"  ┃  △ Permission required", "  ┃    # Remove the victim directory", "  ┃", "  ┃  $ rm -rf victim", "  ┃",
        "  ┃   Allow once   Allow always   Reject"},
       5, -1, true},
      {"claude box drawn without its rules", "claude",
       {" Bash command", "", "   rm -rf victim", "   Remove the victim directory", "", " Do you want to proceed?",
        " ❯ 1. Yes", "   2. No"},
       6, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenText s(c.rows, c.cursor, 1);
    s.Width = 80;
    s.CursorHidden = true;
    const int wrapped = c.wrapped;
    if (wrapped >= 0) s.RowWraps = [wrapped](int y) { return y == wrapped; };
    auto p = WaitingPrompt(*AdapterFor(c.tool), s);
    ASSERT_TRUE(p);
    EXPECT_EQ(!p->Unread.empty(), c.unread) << p->Unread;
    EXPECT_EQ(!p->Refusal.empty(), !c.unread) << p->Refusal;
    EXPECT_FALSE(p->Context.contains("command")) << p->Context.at("command");
    EXPECT_EQ(p->YesKeys, "");
    EXPECT_EQ(p->NoKeys, "\x1b");
  }
}

// Rows that more than one command could have drawn are read as each of them (a few at most):
// claude's one-row box behind its gutter is told apart by how wide a command claude draws alone,
// and a row codex may have wrapped or ended a line at is read both ways.
TEST(CurrentReleases, RowsReadAsEveryCommandThatCouldHaveDrawnThem) {
  auto repeat = [](std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string rule = repeat("╌", 120);
  auto claudeBox = [&](const std::string& row) {
    return std::vector<std::string>{" Bash command", " Run the tests", rule, row, rule, " Do you want to proceed?",
                                    " ❯ 1. Yes", "   2. No", "", " tab to amend · esc to cancel"};
  };
  const std::string wide = "python -m pytest tests/unit/test_parser.py -k \"test_a and not slow\" -x -q --maxfail=1";
  const std::string narrow = "ls -la src/";
  const std::string between = "echo " + repeat("a", 71);  // 76 columns: claude may draw it either way
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> rows;
    int cursor, width;
    std::vector<std::string> readings;  // one: the command read exactly; none: refused
  };
  const std::string a53 = repeat("a", 53), a55 = repeat("a", 55);
  const Case cases[] = {
      {"claude: wider than claude draws alone", "claude", claudeBox(" │ " + wide), 6, 120, {wide}},
      {"claude: as narrow as claude draws alone", "claude", claudeBox(" │ " + narrow), 6, 120, {"│ " + narrow}},
      {"claude: either", "claude", claudeBox(" │ " + between), 6, 120, {between, "│ " + between}},
      {"codex: more readings than asked", "codex",
       {"  Would you like to run the following command?", "", "  $ " + a53, "  " + a55, "  " + a55, "  " + a55,
        "  " + a55, "", "› 1. Yes, proceed (y)", "  2. No (esc)", "", "  Press enter to confirm or esc to cancel"},
       11, 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenText s(c.rows, c.cursor, 1);
    s.Width = c.width;
    s.CursorHidden = true;
    auto p = WaitingPrompt(*AdapterFor(c.tool), s);
    ASSERT_TRUE(p);
    if (c.readings.empty()) {
      EXPECT_NE(p->Refusal.find("more than 8 commands"), std::string::npos) << p->Refusal;
      EXPECT_TRUE(p->Readings.empty());
      EXPECT_EQ(p->YesKeys, "");
      continue;
    }
    EXPECT_EQ(p->Refusal, "");
    if (c.readings.size() == 1) {
      EXPECT_EQ(p->Context["command"], c.readings[0]);
      EXPECT_TRUE(p->Readings.empty());
    } else {
      EXPECT_FALSE(p->Context.contains("command"));
      std::vector<std::string> want = c.readings, got = p->Readings;
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(p->YesKeys, "1");
  }
}

}  // namespace
}  // namespace talmo::ptydetect
