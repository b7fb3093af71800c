/*
 * Drives the settings dialog with single keys and checks both the action each key returns and what
 * the dialog then shows. The dialog works on its own copy of the rows: a change is made there and
 * reported in the action, for the caller to carry out. Enter does one of four things depending on
 * the row: flip it, open its options, enter its group, or ask for a model slot. Esc leaves one
 * level at a time and closes the dialog from the top. Each key acts on the cursor left by the one
 * before, so the order of the calls matters.
 */
#include "pellix/modes/settings_dialog.h"

#include <gtest/gtest.h>

#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

tui::Key keySettingsDialog(tui::KeyKind k) { return tui::Key{.Kind = k}; }
// Space arrives as a typed character, not as a key kind of its own, unlike Enter or the arrows.
tui::Key space() { return tui::Key{.Kind = tui::KeyRune, .Rune = U' '}; }

// With no options, children or picker flag set, a row is a plain on/off switch.
settingsItem onOffRow(std::string key, bool v, bool disabled = false) {
  settingsItem it;
  it.key = key;
  it.label = key;
  it.value = v;
  it.disabled = disabled;
  return it;
}

// In an option the first string is the value reported to the caller and the second the label
// shown. The choice is an index into the options and is not checked here, so a test can pass one
// that is out of range.
settingsItem choiceRow(std::string key, int choice) {
  settingsItem it;
  it.key = key;
  it.label = key;
  it.options = {{"a", "alpha", ""}, {"b", "beta", ""}, {"c", "gamma", ""}};
  it.choice = choice;
  return it;
}

// The key matters for such a row: its trailing number names the slot that Enter asks for.
settingsItem pickerRow(std::string key) {
  settingsItem it;
  it.key = key;
  it.label = key;
  it.picker = true;
  return it;
}

// The order is what the tests count on: 0 on/off, 1 disabled, 2 choice, 3 group, 4 and 5 pickers.
// One of the picker keys ends in a slot number, the other does not.
std::vector<settingsItem> rows() {
  settingsItem group;
  group.key = "grp";
  group.label = "group";
  group.children = {onOffRow("inner", false), choiceRow("style", 0)};
  return {onOffRow("flag", false), onOffRow("off", true, true), choiceRow("pick", 1), group,
          pickerRow("quick_model_7"), pickerRow("quick_model_x")};
}

std::vector<std::string> plainSettingsDialog(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(tui::stripANSI(l));
  return out;
}

// An empty list is refused, and an inactive dialog draws no lines, not even its frame.
TEST(SettingsDialog, OpenAndClose) {
  settingsDialog d;
  EXPECT_FALSE(d.Open({}));
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.Render(60, tui::DarkTheme()).empty());
  ASSERT_TRUE(d.Open(rows()));
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(d.title(), "settings");
  const settingsAction a = d.HandleKey(keySettingsDialog(tui::KeyEscape));
  EXPECT_TRUE(a.Close);
  EXPECT_FALSE(d.Active());
}

TEST(SettingsDialog, RowKinds) {
  settingsDialog d;
  d.Open(rows());
  // On/off: Space and Enter flip the dialog's own copy and report the new value.
  settingsAction a = d.HandleKey(space());
  EXPECT_TRUE(a.Toggle);
  EXPECT_EQ(a.Key, "flag");
  EXPECT_TRUE(a.Value);
  EXPECT_TRUE(d.items()[0].value);
  a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_FALSE(a.Value);
  // Disabled: nothing, row unchanged.
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  // The cursor does stop on a disabled row, so it is the key handling that has to ignore Enter
  // there.
  a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_FALSE(a.Toggle);
  EXPECT_TRUE(d.items()[1].value);
  // Choice: the picker opens on the current choice; Esc keeps it; Enter on another returns it.
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  // Opening the options is no change yet, so no toggle is reported until an option is confirmed.
  EXPECT_FALSE(a.Toggle);
  EXPECT_TRUE(d.selecting());
  // Moving within the options touches the picker's cursor alone; the row keeps choice 1 until
  // Enter.
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  d.HandleKey(keySettingsDialog(tui::KeyEscape));
  EXPECT_FALSE(d.selecting());
  EXPECT_EQ(d.items()[2].choice, 1);
  d.HandleKey(keySettingsDialog(tui::KeyEnter));
  d.HandleKey(keySettingsDialog(tui::KeyBackspace));  // does nothing inside the picker
  EXPECT_TRUE(d.selecting());
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  // The picker starts on index 1, so the first Down reaches "gamma" and this one must stay there.
  // With wrapping, Enter would return "a".
  d.HandleKey(keySettingsDialog(tui::KeyDown));  // no wrap past the last option
  a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_TRUE(a.Toggle);
  EXPECT_EQ(a.Key, "pick");
  EXPECT_EQ(a.StringValue, "c");
  EXPECT_EQ(d.items()[2].choice, 2);
  EXPECT_TRUE(plainSettingsDialog(d.Render(60, tui::DarkTheme()))[4].starts_with("  [→] pick: gamma"));
}

// Inside a group, items(), title() and cursor() all describe the group's children. Leaving
// restores the parent level with its cursor on index 3, the group's row.
TEST(SettingsDialog, GroupsNestAndRemember) {
  settingsDialog d;
  d.Open(rows());
  for (int i = 0; i < 3; ++i) d.HandleKey(keySettingsDialog(tui::KeyDown));
  EXPECT_FALSE(d.HandleKey(keySettingsDialog(tui::KeyEnter)).Toggle);
  EXPECT_EQ(d.title(), "settings: group");
  EXPECT_EQ(d.cursor(), 0);
  ASSERT_EQ(d.items().size(), 2u);
  EXPECT_TRUE(d.HandleKey(keySettingsDialog(tui::KeyEnter)).Value);
  EXPECT_EQ(plainSettingsDialog(d.Render(60, tui::DarkTheme()))[1], "change with enter/space, esc to go back:");
  // Esc goes back to the group row; the change made inside stays visible on re-entry.
  settingsAction a = d.HandleKey(keySettingsDialog(tui::KeyEscape));
  EXPECT_FALSE(a.Close);
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(d.title(), "settings");
  EXPECT_EQ(d.cursor(), 3);
  d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_TRUE(d.items()[0].value);
  d.HandleKey(keySettingsDialog(tui::KeyEscape));
  // The first Esc above left the group; this one is at the top level and therefore closes the
  // dialog.
  EXPECT_TRUE(d.HandleKey(keySettingsDialog(tui::KeyEscape)).Close);
}

TEST(SettingsDialog, PickerRowsAndBackspace) {
  settingsDialog d;
  d.Open(rows());
  EXPECT_FALSE(d.HandleKey(keySettingsDialog(tui::KeyBackspace)).Toggle);  // not a quick-model row
  for (int i = 0; i < 4; ++i) d.HandleKey(keySettingsDialog(tui::KeyDown));
  settingsAction a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_FALSE(a.Toggle);
  // A picker row changes nothing by itself. It hands the slot taken from "quick_model_7" to the
  // caller, who has to get a model from the user.
  EXPECT_EQ(a.ModelShortcutSlot, 7);
  // Backspace clears a slot: it is reported as a change with an empty string value, which tells it
  // apart from Enter on the same row.
  a = d.HandleKey(keySettingsDialog(tui::KeyBackspace));
  EXPECT_TRUE(a.Toggle);
  EXPECT_EQ(a.Key, "quick_model_7");
  EXPECT_EQ(a.StringValue, "");
  EXPECT_FALSE(a.Value);
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  EXPECT_EQ(d.HandleKey(keySettingsDialog(tui::KeyEnter)).ModelShortcutSlot, 0);  // "x" is no slot
  d.HandleKey(keySettingsDialog(tui::KeyDown));  // stays on the last row
  EXPECT_EQ(d.cursor(), 5);
  // Nine presses are more than the five needed from the last row, so this also shows that the
  // cursor stops at 0.
  for (int i = 0; i < 9; ++i) d.HandleKey(keySettingsDialog(tui::KeyUp));
  EXPECT_EQ(d.cursor(), 0);
}

// Index 9 with three options falls back to index 0 both in the row and in the picker. Enter
// without moving therefore returns "a", the option that was shown.
TEST(SettingsDialog, OutOfRangeChoiceShowsAndOpensOnTheFirst) {
  settingsDialog d;
  d.Open({choiceRow("pick", 9)});
  EXPECT_TRUE(plainSettingsDialog(d.Render(60, tui::DarkTheme()))[2].starts_with("  [→] pick: alpha"));
  d.HandleKey(keySettingsDialog(tui::KeyEnter));
  const settingsAction a = d.HandleKey(keySettingsDialog(tui::KeyEnter));
  EXPECT_EQ(a.StringValue, "a");
}

TEST(SettingsDialog, RenderRows) {
  const tui::Theme& th = tui::DarkTheme();
  settingsDialog d;
  std::vector<settingsItem> r = {onOffRow("flag", true), onOffRow("off", false, true)};
  r[0].hint = "note";
  r[1].hint = "why";
  r[1].desc = "a description";
  d.Open(r);
  const auto lines = d.Render(40, th);
  // Two frame lines, the heading, two rows and one description line. The description takes a line
  // of its own, so later rows move down by one.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], th.FG256(th.Muted, "change with enter/space, esc to close:"));
  // The cursor row is filled to the full 40 columns, with the hint muted inside the highlight.
  EXPECT_EQ(lines[2], th.PadHighlight("  [✓] flag  " + th.FG256(th.Muted, "(note)"), 40));
  // A disabled row is muted as a whole, never highlighted, even under the cursor.
  EXPECT_EQ(lines[3], th.FG256(th.Muted, "  [ ] off  (why)"));
  EXPECT_EQ(lines[4], th.FG256(th.Muted, "      a description"));
  d.HandleKey(keySettingsDialog(tui::KeyDown));
  EXPECT_EQ(d.Render(40, th)[3], th.FG256(th.Muted, "  [ ] off  (why)"));
  // The option picker.
  settingsItem c = choiceRow("pick", 1);
  c.desc = "choose";
  c.options[2].desc = "third";
  d.Open({c});
  d.HandleKey(keySettingsDialog(tui::KeyEnter));
  // The title line and the closing line are taken from the dialog's own output, so just the lines
  // between them are pinned. The "beta" row has 8 columns of text and 32 of padding, which makes
  // the 40 of the highlight.
  EXPECT_EQ(plainSettingsDialog(d.Render(40, th)), (std::vector<std::string>{
                                         plainSettingsDialog({d.Render(40, th)[0]})[0],
                                         "choose",
                                         "select with enter/space, esc to go back:",
                                         "    alpha",
                                         "  ✓ beta" + std::string(32, ' '),
                                         "    gamma",
                                         "      third",
                                         plainSettingsDialog({d.Render(40, th).back()})[0],
                                     }));
}

TEST(SettingsDialog, WrapDescription) {
  // Six words of four letters: five of them with spaces take 5 * 4 + 4 = 24 columns. With the
  // limit at 20, four words take 19 and a fifth would need 24.
  const std::string text = "aaaa bbbb cccc dddd eeee ffff";
  // Width 30 with indent 6: 24 columns, a line of exactly 24 fits.
  EXPECT_EQ(wrapSettingDescription(text, 30, 6),
            (std::vector<std::string>{"      aaaa bbbb cccc dddd eeee", "      ffff"}));
  // Below 26 columns the limit stays at 20.
  EXPECT_EQ(wrapSettingDescription(text, 10, 6),
            (std::vector<std::string>{"      aaaa bbbb cccc dddd", "      eeee ffff"}));
  // Wide characters count two; a word longer than the limit stands alone.
  EXPECT_EQ(wrapSettingDescription("日本語日本語 abcdef", 10, 0), std::vector<std::string>{"日本語日本語 abcdef"});
  // Ten wide characters fill the limit of 20, so " x" no longer fits. Counted as single characters
  // the text would be 12 long and stay on one line.
  EXPECT_EQ(wrapSettingDescription("日本語日本語日本語日 x", 10, 0),
            (std::vector<std::string>{"日本語日本語日本語日", "x"}));
  // Blank text gives no lines at all, not one empty line, so a row with such a description takes
  // no extra space.
  EXPECT_EQ(wrapSettingDescription("  \t ", 40, 2), std::vector<std::string>{});
  // The first word has 26 letters against a limit of 20. It is kept whole and runs over, and the
  // next word starts a new line.
  EXPECT_EQ(wrapSettingDescription("verylongwordthatdoesnotfit short", 10, 2),
            (std::vector<std::string>{"  verylongwordthatdoesnotfit", "  short"}));
}

}  // namespace
}  // namespace pellix::modes
