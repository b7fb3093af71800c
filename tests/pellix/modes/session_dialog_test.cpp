/*
 * Checks the session picker and the session menu as plain state machines, with no running session
 * behind them. A test opens a dialog with a list, feeds it keys, and reads the returned action,
 * the dialog's fields and the rendered rows, which are stripped of styling before they are
 * compared. The scroll tests render before they read viewTop, so keep that order when adding
 * steps. Times are measured against a fixed now, which keeps the ages in the rows stable.
 */
#include "pellix/modes/session_dialog.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {
namespace {

// The parse result is dereferenced unchecked, so pass well-formed timestamps only.
base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

std::vector<std::string> plain(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

tui::Key key(tui::KeyKind k) { return tui::Key{.Kind = k}; }
tui::Key runeSessionDialog(char32_t r) { return tui::Key{.Kind = tui::KeyRune, .Rune = r}; }

// The number shows up in both path and prompt: summary(1) has "/sessions/1.jsonl" and "prompt 1".
// With no title given, a row falls back to that prompt, which is how the scroll tests tell rows
// apart.
session::SessionSummary summary(int i, std::string title = "") {
  session::SessionSummary s;
  s.path = "/sessions/" + std::to_string(i) + ".jsonl";
  s.started = base::ZonedTime{At("2026-03-04T12:00:00Z"), 0};
  s.provider = "anthropic";
  s.model = "m1";
  s.message_count = 4;
  s.first_user_text = "prompt " + std::to_string(i);
  s.title = std::move(title);
  s.total_cost = 0.5;
  return s;
}

TEST(FormatRelativeTest, AgesByUnit) {
  const base::SysTime now = At("2026-03-11T12:00:00Z");
  // A negative age gives a start in the future: -3600 s is 13:00 against a now of 12:00, and is
  // expected to read "just now".
  const auto ago = [&](std::chrono::seconds d) { return std::optional(base::ZonedTime{now - d, 0}); };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_EQ(formatRelative(std::nullopt, now), "unknown");
  EXPECT_EQ(formatRelative(ago(seconds(59)), now), "just now");
  EXPECT_EQ(formatRelative(ago(seconds(-3600)), now), "just now");
  // Units are cut, not rounded: 59 min 59 s stays at 59 min, and 61 min is 1 h.
  EXPECT_EQ(formatRelative(ago(minutes(59) + seconds(59)), now), "59 min ago");
  EXPECT_EQ(formatRelative(ago(minutes(61)), now), "1 h ago");
  // 6 * 24 + 23 is 167 hours, one short of a week; at 168 the row changes from days to the date.
  EXPECT_EQ(formatRelative(ago(hours(6 * 24 + 23)), now), "6 d ago");
  // Noon UTC: the same calendar day in every zone within twelve hours of UTC.
  EXPECT_EQ(formatRelative(ago(hours(7 * 24)), now), "2026-03-04");
}

TEST(FormatSessionRowTest, HeadTitleAndCuts) {
  const base::SysTime now = At("2026-03-04T12:30:00Z");
  // The outer blanks go and the line break becomes one space, so the title can't split the row.
  session::SessionSummary s = summary(1, "  fix\nthe build  ");
  EXPECT_EQ(formatSessionRowPlain(80, s, now), "30 min ago      anthropic/m1  4 msgs  $0.5000  fix the build");
  s.title = "";
  // A blank prompt counts as none, just like an empty one.
  s.first_user_text = " ";
  EXPECT_EQ(formatSessionRowPlain(80, s, now), "30 min ago      anthropic/m1  4 msgs  $0.5000  (empty)");
  // The title is cut to the room after the head ("..." last), then the whole row to the width.
  s.title = "a long title that does not fit";
  // The head up to the title takes 47 columns, so 60 leave 13: ten characters of title and three
  // dots.
  const std::string row = formatSessionRowPlain(60, s, now);
  EXPECT_EQ(row, "30 min ago      anthropic/m1  4 msgs  $0.5000  a long tit...");
  // Here the head alone is too long, so the cut falls inside it: 17 characters and the dots make
  // 20. Below three columns even the dots are cut.
  EXPECT_EQ(formatSessionRowPlain(20, s, now), "30 min ago      a...");
  EXPECT_EQ(formatSessionRowPlain(3, s, now), "...");
  EXPECT_EQ(formatSessionRowPlain(2, s, now), "..");
  EXPECT_EQ(formatSessionRowPlain(0, s, now), "");
  // Each é is two bytes in UTF-8, so a cut that counted bytes would give other lengths; the sweep
  // counts code points at widths 0 to 89.
  s.title = "ééééééééééééééééééééééééé";
  for (int w = 0; w < 90; ++w) EXPECT_LE(sessionCodePoints(formatSessionRowPlain(w, s, now)), w) << w;
}

class SessionPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.now = [] { return At("2026-03-04T12:30:00Z"); };
    std::vector<session::SessionSummary> list;
    for (int i = 0; i < 50; ++i) list.push_back(summary(i));
    d.OpenWith(std::move(list));
  }
  std::vector<std::string> render() { return plain(d.Render(100, theme)); }
  sessionDialog d;
  tui::Theme theme = tui::DarkTheme();
};

TEST_F(SessionPickerTest, FiftySessionsScrollWithTwoRowMargin) {
  d.MaxRows = 10;
  std::vector<std::string> rows = render();
  ASSERT_EQ(rows.size(), 1u + 1 + 10 + 1 + 1);  // header, hint, rows, more below, rule
  EXPECT_EQ(rows[12], "  ↓ 40 more below");
  // With rows 0 to 9 in view, index 7 still has 8 and 9 below it. Index 8 has just one, so the
  // next key moves the window to 1 to 10.
  for (int i = 0; i < 7; ++i) d.HandleKey(key(tui::KeyDown));
  rows = render();
  EXPECT_EQ(d.viewTop, 0) << "cursor on index 7 still two rows above the bottom";
  d.HandleKey(key(tui::KeyDown));
  rows = render();
  EXPECT_EQ(d.viewTop, 1);
  // The line for rows above adds one to the earlier 14. The list now starts at rows[3], and 50 -
  // 11 leaves 39 below.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[2], "  ↑ 1 more above");
  EXPECT_NE(rows[3].find("prompt 1"), std::string::npos);
  EXPECT_NE(rows[12].find("prompt 10"), std::string::npos);
  EXPECT_EQ(rows[13], "  ↓ 39 more below");
  // Back up: the window follows once the cursor comes within two rows of its top.
  for (int i = 0; i < 5; ++i) d.HandleKey(key(tui::KeyUp));
  // The cursor went from 8 to 3, with rows 1 and 2 still above it in the window. One more key
  // leaves a single row, and the window moves up.
  render();
  EXPECT_EQ(d.viewTop, 1);
  d.HandleKey(key(tui::KeyUp));
  render();
  EXPECT_EQ(d.viewTop, 0);
  d.HandleKey(key(tui::KeyEnd));
  rows = render();
  // The margin gives way at the end of the list: the last window is 40 to 49, and the line for
  // rows below is gone.
  EXPECT_EQ(d.viewTop, 40);
  EXPECT_EQ(rows[2], "  ↑ 40 more above");
  EXPECT_EQ(rows.size(), 14u) << "nothing hidden below";
}

TEST_F(SessionPickerTest, SmallPageScrollsOnlyWhenTheCursorLeavesIt) {
  // Four rows are too few for the margin: index 3, the bottom row, is reached without scrolling,
  // and index 4 moves the window by one.
  d.MaxRows = 4;
  for (int i = 0; i < 3; ++i) d.HandleKey(key(tui::KeyDown));
  render();
  EXPECT_EQ(d.viewTop, 0);
  d.HandleKey(key(tui::KeyDown));
  render();
  EXPECT_EQ(d.viewTop, 1);
}

TEST_F(SessionPickerTest, PagingHomeEndAndEnter) {
  d.MaxRows = 10;
  d.HandleKey(key(tui::KeyPageDown));
  // A page moves by one row less than MaxRows, so one row stays in view.
  EXPECT_EQ(d.cursor, 9);
  d.HandleKey(key(tui::KeyPageUp));
  d.HandleKey(key(tui::KeyPageUp));
  EXPECT_EQ(d.cursor, 0);
  // MaxRows 0 pages by the same nine rows as MaxRows 10 does.
  d.MaxRows = 0;
  d.HandleKey(key(tui::KeyPageDown));
  EXPECT_EQ(d.cursor, 9);
  d.HandleKey(key(tui::KeyEnd));
  d.HandleKey(key(tui::KeyPageDown));
  EXPECT_EQ(d.cursor, 49);
  d.HandleKey(key(tui::KeyDown));
  EXPECT_EQ(d.cursor, 49);
  d.HandleKey(runeSessionDialog(U'x'));
  EXPECT_EQ(d.cursor, 49) << "no filtering";
  const sessionDialogAction a = d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(a.chosen);
  EXPECT_EQ(a.path, "/sessions/49.jsonl");
  EXPECT_FALSE(d.Active());
}

TEST(SessionPickerRenameTest, RenameFlow) {
  sessionDialog d;
  const tui::Theme theme = tui::DarkTheme();
  std::vector<std::pair<std::string, std::string>> stored;
  d.renameSession = [&](const std::string& path, const std::string& title) -> base::Result<void> {
    stored.emplace_back(path, title);
    return {};
  };
  d.OpenWith({summary(0), summary(1, "old")});

  d.HandleKey(runeSessionDialog(U'R'));
  EXPECT_FALSE(d.renaming) << "only a lower-case r renames";
  d.HandleKey(runeSessionDialog(U'r'));
  ASSERT_TRUE(d.renaming);
  EXPECT_EQ(d.rename, "");
  std::vector<std::string> rows = plain(d.Render(80, theme));
  // rows[0] and rows[3] are compared with themselves, so what is checked is the count of four
  // rows, the prompt and the input line with its placeholder.
  EXPECT_EQ(rows, (std::vector<std::string>{rows[0], "rename session (enter save, esc cancel):", "  ▌ session name",
                                            rows[3]}));
  EXPECT_EQ(d.Cursor(80).mode, DialogCursor::At);
  d.HandleKey(tui::Key{.Kind = tui::KeyPaste, .Paste = "  "});
  d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(stored.empty()) << "a blank name renames nothing";
  EXPECT_EQ(d.sessions[0].title, "");
  EXPECT_FALSE(d.renaming);

  d.HandleKey(key(tui::KeyDown));
  d.HandleKey(runeSessionDialog(U'r'));
  EXPECT_EQ(d.rename, "old");
  d.HandleKey(key(tui::KeyBackspace));
  d.HandleKey(runeSessionDialog(U'é'));
  // Four columns come before the name, and "olé" takes three although it is four bytes long.
  EXPECT_EQ(d.Cursor(80).col, 4 + 3);
  EXPECT_EQ(d.Cursor(80).row, 3);
  const sessionDialogAction a = d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(a.renamed);
  EXPECT_FALSE(a.renameErr);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, "olé");
  EXPECT_EQ(d.sessions[1].title, "olé");
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(d.Cursor(80).mode, DialogCursor::Hidden);

  // Esc while renaming drops the name and stays in the picker.
  d.HandleKey(runeSessionDialog(U'r'));
  d.HandleKey(runeSessionDialog(U'x'));
  d.HandleKey(key(tui::KeyEscape));
  EXPECT_FALSE(d.renaming);
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(d.sessions[1].title, "olé");
}

TEST(SessionPickerRenameTest, RefusedRenameKeepsTheOldTitle) {
  sessionDialog d;
  d.renameSession = [](const std::string&, const std::string&) -> base::Result<void> {
    return base::Fail("open /gone: no such file or directory");
  };
  d.OpenWith({summary(0, "kept")});
  d.HandleKey(runeSessionDialog(U'r'));
  d.HandleKey(runeSessionDialog(U'!'));
  // A failed store call ends the renaming too; the error travels in the action, and the list keeps
  // the title it had.
  const sessionDialogAction a = d.HandleKey(key(tui::KeyEnter));
  ASSERT_TRUE(a.renameErr);
  EXPECT_EQ(a.renameErr->Text(), "open /gone: no such file or directory");
  EXPECT_EQ(d.sessions[0].title, "kept");
  EXPECT_FALSE(d.renaming);
}

TEST(SessionPickerRenameTest, EmptyListShowsTheEmptyStateAndEnterCancels) {
  sessionDialog d;
  d.OpenWith({});
  EXPECT_EQ(plain(d.Render(40, tui::DarkTheme()))[1], "no previous sessions for this directory");
  d.HandleKey(runeSessionDialog(U'r'));
  EXPECT_FALSE(d.renaming);
  const sessionDialogAction a = d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(a.cancelled);
  EXPECT_FALSE(a.chosen);
  EXPECT_FALSE(d.Active());
}

TEST(SessionOpsDialogTest, MenuRowsAndKeys) {
  sessionOpsDialog d;
  EXPECT_FALSE(d.Open({}));
  EXPECT_FALSE(d.Active());
  ASSERT_TRUE(d.Open(sessionOpsMenuItems()));
  const auto rows = plain(d.Render(120, tui::DarkTheme()));
  EXPECT_TRUE(rows[0].starts_with("── session ─")) << rows[0];
  EXPECT_EQ(rows[1], "pick an action (↑/↓, enter, esc to cancel):");
  // The trailing blanks are cut off for this comparison; the width check below covers them.
  EXPECT_EQ(rows[2].substr(0, rows[2].find_last_not_of(' ') + 1),
            "  export  (write the current session to a .pellixsession file)");
  EXPECT_EQ(tui::visibleWidth(rows[2]), 120) << "the cursor's row is padded to the width";
  EXPECT_EQ(rows[3], "  import  (load a .pellixsession file into this directory)");
  EXPECT_EQ(rows[4], "  fork  (branch from a past user message into a new session)");
  EXPECT_EQ(rows[5], "  tree  (switch between branches in this directory)");
  // Up on the first row must stay there: two Downs then reach "fork". If it wrapped round to
  // "tree", they would end on "import".
  d.HandleKey(key(tui::KeyUp));
  d.HandleKey(key(tui::KeyDown));
  d.HandleKey(key(tui::KeyDown));
  const sessionOpsAction a = d.HandleKey(key(tui::KeyEnter));
  EXPECT_TRUE(a.chosen);
  EXPECT_EQ(a.action, "fork");
  EXPECT_FALSE(d.Active());
  ASSERT_TRUE(d.Open(sessionOpsMenuItems()));
  EXPECT_TRUE(d.HandleKey(key(tui::KeyEscape)).cancelled);
}

}  // namespace
}  // namespace pellix::modes
