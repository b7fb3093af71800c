// The side dialogs on their own: the jump and skills dialogs' key tables and rows, the extension
// panel's and release notes' rows, and the text helpers they share.
#include <gtest/gtest.h>

#include "harness.h"
#include "pellix/modes/ext_panel_dialog.h"
#include "pellix/modes/jump_dialog.h"
#include "pellix/modes/side_text.h"
#include "pellix/modes/skills_dialog.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using testing::textMessage;

tui::Key key(tui::KeyKind k) { return tui::Key{.Kind = k}; }
tui::Key runeSideDialogs(char32_t r) { return tui::Key{.Kind = tui::KeyRune, .Rune = r}; }

// Drops the colour codes so that a test can compare visible text; where the styling itself
// matters, the tests compare the unstripped rows instead.
std::vector<std::string> plain(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

TEST(SideText, Cuts) {
  // The three dots count towards the limit: 25 letters against 20 leave 17 letters plus "...".
  EXPECT_EQ(truncateLineSafe("abcdefghijklmnopqrstuvwxy", 20), "abcdefghijklmnopq...");
  EXPECT_EQ(truncateLineSafe("héllo wörld", 20), "héllo wörld");
  // The limit counts characters, not bytes: one "é" plus three dots makes 4. Counted in bytes, a
  // single byte would be left for text, which is not enough for a whole "é".
  EXPECT_EQ(truncateLineSafe("ééééé", 4), "é...");
  // With a limit below three, the dots themselves are cut down to it and no text is kept.
  EXPECT_EQ(truncateLineSafe("abcdef", 2), "..");
  // Byte cut: "é" is two bytes; cutting at 5 - 3 = 2 falls inside the second one and backs off.
  EXPECT_EQ(cutBytesSafe("aéé", 5), "aéé");
  // This input has 7 bytes and must be cut, while the one above has exactly 5 and stays whole.
  // Backing off leaves a result of 4 bytes, so a cut string may end up shorter than the limit.
  EXPECT_EQ(cutBytesSafe("aééé", 5), "a...");
  EXPECT_EQ(cutBytesSafe(std::string(60, 'x'), 49), std::string(46, 'x') + "...");
}

TEST(SideText, BubbleRows) {
  const tui::Theme th = tui::DarkTheme();
  const auto normal = btwUserBubbleRows("why?\nbecause", 20, false, th);
  ASSERT_EQ(normal.size(), 4u);  // margins around two pieces
  EXPECT_EQ(plain(normal)[1], "  ▌ why?              ");
  // The margin rows are filled too: two columns of indent plus the width of 20.
  EXPECT_EQ(tui::visibleWidth(normal[0]), 22);
  const auto compact = btwUserBubbleRows("why?", 20, true, th);
  // Compact mode drops both margins and the fill behind the text, leaving one row of coloured
  // text.
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(compact[0], "  " + th.FG256(th.Accent, "▌ ") + th.FG256(th.Muted, "why?"));
}

provider::Message imageMessage() {
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  // The 42 bytes of data are what the preview reports as "42 bytes". The text block after the
  // image must not replace the image label in the preview.
  m.content = {provider::ImageBlock{"image/png", std::string(42, 'x')}, provider::TextBlock{"look"}};
  return m;
}

// Builds one assistant message holding n tool calls, so a test can spread a turn's calls over
// several messages.
provider::Message toolCalls(int n) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  std::vector<provider::Content> c;
  for (int i = 0; i < n; ++i) c.emplace_back(provider::ToolCallBlock{std::to_string(i), "read", "{}"});
  m.content = std::move(c);
  return m;
}

TEST(JumpDialog, TargetsPreviewsAndBadges) {
  std::vector<provider::Message> msgs{
      textMessage(provider::kRoleUser, "\n  first line  \nsecond"),
      toolCalls(120),
      textMessage(provider::kRoleUser, "  \n \n"),
      textMessage(provider::kRoleAssistant, "ok"),
      imageMessage(),
      toolCalls(3),
      toolCalls(2),
  };
  // Only the user messages, at indexes 0, 2 and 4, become targets; the assistant messages between
  // them add their tool calls to the target before them.
  const auto t = buildJumpTargets(msgs);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Preview, "first line");
  EXPECT_EQ(t[0].ToolCount, 120);
  // A user message of nothing but blanks still gets a target, with a placeholder as its preview,
  // so the turn numbers stay in step with the user messages.
  EXPECT_EQ(t[1].Preview, "(empty)");
  EXPECT_EQ(t[1].MessageIdx, 2);
  EXPECT_EQ(t[1].ToolCount, 0);
  EXPECT_EQ(t[2].Preview, "[image - image/png - 42 bytes]");
  EXPECT_EQ(t[2].TurnNo, 3);
  // The calls of both assistant messages that follow are added up: 3 + 2.
  EXPECT_EQ(t[2].ToolCount, 5);
  EXPECT_EQ(toolBadge(0), "      ");
  // The badge is six columns wide whether it is blank, small or capped at "99+", which keeps the
  // previews in one column.
  EXPECT_EQ(toolBadge(7), "  7t  ");
  EXPECT_EQ(toolBadge(120), " 99+t ");
  EXPECT_EQ(formatJumpRowPlain(t[0], 40), "#1     99+t   first line");
  // A long multi-byte preview is cut without splitting a character.
  jumpTarget longOne{.MessageIdx = 0, .TurnNo = 2, .Preview = std::string(30, 'a') + "ééééééééééé", .ToolCount = 0};
  const std::string row = formatJumpRowPlain(longOne, 40);
  // The number and badge take 14 columns, so a width of 40 leaves 26 for the preview: 23 letters
  // and three dots.
  EXPECT_EQ(row, "#2            " + std::string(23, 'a') + "...");
  // Room for the preview is counted in bytes, so accented text is cut early: this row ends up 27
  // columns wide (14 + 10 + 3) although 38 were asked for.
  jumpTarget wide{.MessageIdx = 0, .TurnNo = 2, .Preview = "ééééééééééééééééééé", .ToolCount = 0};
  // Room 24: the cut at 21 bytes falls inside the eleventh character and backs off to 20.
  EXPECT_EQ(formatJumpRowPlain(wide, 38), "#2            éééééééééé...");
}

// Each turn is a question and an answer, so turn i has its user message at index 2 * (i - 1).
std::vector<provider::Message> turns(int n) {
  std::vector<provider::Message> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(textMessage(provider::kRoleUser, "Question " + std::to_string(i)));
    out.push_back(textMessage(provider::kRoleAssistant, "answer"));
  }
  return out;
}

TEST(JumpDialog, KeysAndWindow) {
  const tui::Theme th = tui::DarkTheme();
  jumpDialog d;
  d.Open(turns(20), "");
  // More presses than there are turns, to show that the cursor stops on the last one instead of
  // wrapping round.
  for (int i = 0; i < 25; ++i) (void)d.HandleKey(key(tui::KeyDown));
  auto rows = plain(d.Render(60, th));
  // Twelve of the 20 rows fit; with the cursor on the last, the window covers #9 to #20 and 8 stay
  // above.
  EXPECT_EQ(rows[2], "  ↑ 8 more above");
  EXPECT_NE(rows[3].find("#9 "), std::string::npos);
  EXPECT_NE(rows[14].find("#20"), std::string::npos);
  EXPECT_EQ(rows.size(), 16u);  // header, hint, above, 12 rows, rule: nothing below
  // Compared with its styling, because only the highlight shows where the cursor is. The row text
  // gets 58 of the 60 columns, as the indent takes two.
  EXPECT_EQ(d.Render(60, th)[14], th.PadHighlight("  " + formatJumpRowPlain(d.Targets()[19], 58), 60));

  (void)d.HandleKey(key(tui::KeyPageUp));
  jumpDialogAction a = d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(a.Select);
  // Page up moves five rows, from #20 to #15, whose user message sits at index 2 * 14 = 28.
  EXPECT_EQ(a.TurnNo, 15);
  EXPECT_EQ(a.MessageIdx, 28);
  EXPECT_FALSE(d.Active());

  // Typing filters case-insensitively (modifiers ignored); a filter that matches nothing keeps
  // the hint with its count and Enter does nothing; Backspace widens again.
  d.Open(turns(12), "");
  for (char32_t r : std::u32string(U"QUESTION 1")) {
    tui::Key k = runeSideDialogs(r);
    k.Alt = r == U'Q';
    (void)d.HandleKey(k);
  }
  EXPECT_EQ(d.Targets().size(), 4u);  // 1, 10, 11, 12
  (void)d.HandleKey(runeSideDialogs(U'9'));
  rows = plain(d.Render(80, th));
  EXPECT_EQ(rows[1], "filter: \"QUESTION 19\" - 0 match - ↑/↓ pick - enter jump - esc cancel - type to filter");
  EXPECT_EQ(rows[2], "  (nothing matches; backspace to widen)");
  EXPECT_FALSE(d.HandleKey(key(tui::KeyEnter)).Select);
  EXPECT_TRUE(d.Active());
  (void)d.HandleKey(key(tui::KeyBackspace));
  EXPECT_EQ(d.Targets().size(), 4u);
  (void)d.HandleKey(key(tui::KeyPageDown));
  // Page down stops on the last of the four matches. The result carries the turn's number in the
  // whole session, 12, not its place in the filtered list.
  EXPECT_EQ(d.HandleKey(key(tui::KeyEnter)).TurnNo, 12);

  // Without any user message: the empty state; Enter does nothing, Esc closes.
  d.Open({textMessage(provider::kRoleAssistant, "hi")}, "");
  rows = plain(d.Render(40, th));
  // The first and last rows are taken from the result itself, so this checks the two middle rows
  // and that there are four in all.
  EXPECT_EQ(rows, (std::vector<std::string>{rows[0], "no turns in this session yet", "press esc to close", rows[3]}));
  EXPECT_FALSE(d.HandleKey(key(tui::KeyEnter)).Select);
  EXPECT_TRUE(d.Active());
  EXPECT_TRUE(d.HandleKey(key(tui::KeyEscape)).Close);
  EXPECT_FALSE(d.Active());
}

std::shared_ptr<const skillInfo> skill(std::string name, std::string desc = "d", std::string source = "project",
                                       std::string body = "body") {
  return std::make_shared<const skillInfo>(skillInfo{std::move(name), std::move(desc), std::move(source),
                                                     "/p/SKILL.md", std::move(body)});
}

TEST(SkillsDialog, RowsAndKeys) {
  const tui::Theme th = tui::DarkTheme();
  const std::string row = formatSkillRow(*skill("abcdefghijklmnopqrstuvwxy", std::string(60, 'd'), "project"), 80);
  // The name is cut to 20 characters (17 and the dots) and the description to 49 (46 and the
  // dots).
  EXPECT_EQ(row, "abcdefghijklmnopq...  " + std::string(46, 'd') + "..." + "  project");
  // The offset skips the padded name with its gap (22) and the one-letter description, which shows
  // that the description is not padded. The source is cut to 16 characters.
  EXPECT_EQ(formatSkillRow(*skill("n", "x", "global (claude) extra"), 80).substr(22 + 1), "  global (claud...");

  skillsDialog d;
  d.Open({});
  auto rows = plain(d.Render(60, th));
  EXPECT_EQ(rows[1], "  no user skills loaded");
  (void)d.HandleKey(key(tui::KeyEnter));
  EXPECT_EQ(plain(d.Render(60, th)), rows);  // still the list
  // The result is true when the key closes the dialog. Leaving a skill's text for the list,
  // further down, returns false because the dialog stays open.
  EXPECT_TRUE(d.HandleKey(key(tui::KeyEscape)));
  EXPECT_FALSE(d.Active());

  std::vector<std::shared_ptr<const skillInfo>> many;
  for (int i = 1; i <= 20; ++i) many.push_back(skill("s" + std::to_string(i)));
  d.Open(many);
  for (int i = 0; i < 30; ++i) (void)d.HandleKey(key(tui::KeyDown));
  rows = plain(d.Render(60, th));
  EXPECT_EQ(rows[1], "  ↑ 8 more above");
  EXPECT_EQ(rows[2].substr(0, 5), "  s9 ");
  // Title, marker, twelve skills and a closing row.
  EXPECT_EQ(rows.size(), 15u);

  // Viewing a body of 40 lines: 16 shown with the count below; Down past the end stops on the
  // last line after a render, and one Up goes back from there; Esc returns to the list.
  std::string body;
  for (int i = 1; i <= 40; ++i) body += "line " + std::to_string(i) + "\n\n";
  d.Open({skill("long", "about", "global", body)});
  EXPECT_FALSE(d.HandleKey(key(tui::KeyEnter)));
  rows = plain(d.Render(60, th));
  EXPECT_TRUE(rows[0].starts_with("── skill: long  (esc / enter to go back) ─")) << rows[0];
  EXPECT_EQ(rows[1], "  about");
  EXPECT_EQ(rows[2], "  source: global  (/p/SKILL.md)");
  // The 39 blank lines between the 40 count as lines, but the newlines that end the body add none.
  const int total = 79;  // 40 lines with blank lines between
  EXPECT_EQ(rows[rows.size() - 2], "  ↓ " + std::to_string(total - 16) + " more lines (down/pgdn)");
  for (int i = 0; i < 200; ++i) (void)d.HandleKey(key(tui::KeyDown));
  rows = plain(d.Render(60, th));
  // The text starts at index 4, below the title, the description, the source and one more row.
  // Scrolling may go on until the last line is the only one left in view.
  EXPECT_EQ(rows[4], "    line 40");
  (void)d.HandleKey(key(tui::KeyUp));
  rows = plain(d.Render(60, th));
  EXPECT_EQ(rows[4], "    ");
  EXPECT_EQ(rows[5], "    line 40");
  EXPECT_FALSE(d.HandleKey(key(tui::KeyEscape)));
  EXPECT_TRUE(d.Active());
  EXPECT_TRUE(plain(d.Render(60, th))[0].starts_with("── skills (enter"));

  d.Open({skill("short", "", "p", "just one line")});
  (void)d.HandleKey(key(tui::KeyEnter));
  rows = plain(d.Render(60, th));
  // An empty description does not move the text up; it still starts at index 4.
  EXPECT_EQ(rows[4], "    just one line");
  EXPECT_EQ(rows.size(), 6u);  // no marker for hidden lines
}

TEST(ExtPanelDialog, Rows) {
  const tui::Theme th = tui::DarkTheme();
  extPanelDialog p;
  // One line for each case: a selected line, an arrow with no space after it, a leading check
  // mark, and a line that brings its own colour.
  p.Open("tracker", "p1", "", {"  ▸ chosen \x1b[31mred\x1b[0m ✓", "▸no space", "✓ done", "\x1b[32mgreen\x1b[0m"}, "keys: q");
  auto rows = p.Render(30, th);
  EXPECT_TRUE(tui::stripANSI(rows[0]).starts_with("── tracker ──"));
  // The selected line loses its own red, since its codes would break the selection background.
  // After the check mark the selection style is set again, and the 16 visible columns are padded
  // to the full 30.
  EXPECT_EQ(rows[1], th.SelectionStyle() + "  ▸ chosen red " + th.SelectionStyleFG(th.Tool) + "✓" + th.SelectionStyle() +
                         std::string(14, ' ') + "\x1b[0m");
  // Without a space after it, the arrow does not mark a selection, so the line is drawn muted like
  // ordinary text.
  EXPECT_EQ(rows[2], th.FG256(th.Muted, "▸no space"));
  EXPECT_EQ(rows[3], "\x1b[38;5;" + std::to_string(th.Muted) + "m" + th.FG256(th.Tool, "✓") + "\x1b[0m done\x1b[0m");
  // A line with its own colour is not wrapped in the muted one; the added reset keeps its colour
  // from running into the next row.
  EXPECT_EQ(rows[4], "\x1b[32mgreen\x1b[0m\x1b[0m");
  EXPECT_EQ(rows[5], "");
  EXPECT_EQ(rows[6], th.FG256(th.Muted, "keys: q"));
  // An empty title means "keep the old one", whereas an empty footer removes the footer together
  // with the blank row above it.
  p.Update("", {"one"}, "");
  rows = plain(p.Render(30, th));
  EXPECT_EQ(rows.size(), 3u);  // old title, the line, the rule: no footer row
  EXPECT_TRUE(rows[0].starts_with("── tracker ─"));
}

TEST(ChangelogDialog, ScrollAndDismiss) {
  const tui::Theme th = tui::DarkTheme();
  changelogDialog d;
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty. That byte and "H:" mark a heading, which is drawn in bold without the
  // marker.
  std::string body = std::string("\0H:News", 7) + "\n";
  for (int i = 2; i <= 30; ++i) body += "row" + std::to_string(i) + "\n";
  d.Open("1.2.3", "", body);
  auto rows = plain(d.Render(60, th));
  EXPECT_TRUE(rows[0].starts_with("── pellix 1.2.3 — release notes (any key to dismiss) ─"));
  EXPECT_EQ(rows[1], "    News");
  EXPECT_EQ(rows[18], "    row18");
  // Eighteen of the 30 lines are shown, which leaves 12.
  EXPECT_EQ(rows[19], "  ↓ 12 more lines (down/pgdn)");
  EXPECT_NE(d.Render(60, th)[1].find("\x1b[1mNews\x1b[22m"), std::string::npos);
  // Scrolling keys are the exception to "any key": they return false and keep the notes open.
  EXPECT_FALSE(d.HandleKey(key(tui::KeyPageDown)));
  rows = plain(d.Render(60, th));
  // A page is eight lines, less than the 18 in view, so some lines stay visible across the jump:
  // the view goes from 1-18 to 9-26.
  EXPECT_EQ(rows[1], "    row9");
  EXPECT_EQ(rows[19], "  ↓ 4 more lines (down/pgdn)");
  (void)d.HandleKey(key(tui::KeyPageDown));
  rows = plain(d.Render(60, th));
  EXPECT_EQ(rows[1], "    row17");
  EXPECT_EQ(rows[14], "    row30");
  // Title, the 14 lines from 17 to 30 and a closing row; the marker goes once nothing is left
  // below.
  EXPECT_EQ(rows.size(), 16u);
  for (int i = 0; i < 50; ++i) (void)d.HandleKey(key(tui::KeyDown));
  rows = plain(d.Render(60, th));
  EXPECT_EQ(rows[1], "    row30");
  (void)d.HandleKey(key(tui::KeyUp));
  // Up counts from the last line, not from the 50 presses, so the extra ones need not be undone.
  EXPECT_EQ(plain(d.Render(60, th))[1], "    row29");

  for (const tui::Key& k : {key(tui::KeyCtrlC), key(tui::KeyEscape), key(tui::KeyEnter), runeSideDialogs(U'x')}) {
    // Opened afresh on each pass, because the key before has dismissed it. With a link given, the
    // link and a blank row come before the notes.
    d.Open("2.0", "https://example.invalid/r", "notes");
    rows = plain(d.Render(60, th));
    EXPECT_EQ(rows[1], "  https://example.invalid/r");
    EXPECT_EQ(rows[2], "");
    EXPECT_TRUE(d.HandleKey(k));
    EXPECT_FALSE(d.Active());
  }
}

}  // namespace
}  // namespace pellix::modes
