#include "pellix/tui/editor.h"

#include <gtest/gtest.h>

#include "pellix/tui/theme.h"

namespace pellix::tui {
namespace {

using Rows = std::vector<std::string>;

Key EdKey(KeyKind k) { return Key{.Kind = k}; }
Key AltK(KeyKind k) { return Key{.Kind = k, .Alt = true}; }

void Type(Editor& e, std::u32string_view s) {
  for (char32_t c : s) e.HandleKey(Key{.Kind = KeyRune, .Rune = c});
}

TEST(Editor, InsertAndBackspace) {
  Editor e = NewEditor("");
  EXPECT_TRUE(e.IsEmpty());
  e.Insert("a");
  EXPECT_FALSE(e.IsEmpty());
  e.HandleKey(EdKey(KeyBackspace));
  EXPECT_TRUE(e.IsEmpty());

  e.Insert("x\r\ny\rz");
  EXPECT_EQ(e.Lines, (Rows{"x", "y", "z"}));
  EXPECT_EQ(e.CursorR, 2);
  EXPECT_EQ(e.CursorC, 1);

  // Inserting several lines in the middle of one keeps its tail after the last piece.
  e.SetValue("héllo");
  e.CursorC = 2;
  e.Insert("1\n2\n3");
  EXPECT_EQ(e.Lines, (Rows{"hé1", "2", "3llo"}));
  EXPECT_EQ(e.CursorR, 2);
  EXPECT_EQ(e.CursorC, 1);
  EXPECT_EQ(e.Value(), "hé1\n2\n3llo");
}

TEST(Editor, JoinsAndSplitsLines) {
  Editor e;
  e.SetValue("ab\ncd");
  e.CursorR = 1;
  e.CursorC = 0;
  e.HandleKey(EdKey(KeyBackspace));
  EXPECT_EQ(e.Lines, (Rows{"abcd"}));
  EXPECT_EQ(e.CursorC, 2);
  e.HandleKey(EdKey(KeyBackspace));  // in the line: one character
  EXPECT_EQ(e.Lines, (Rows{"acd"}));

  e.SetValue("ab\ncd");
  e.CursorR = 0;
  e.CursorC = 2;
  e.HandleKey(EdKey(KeyDelete));  // at the end of a line: joins the next, cursor stays
  EXPECT_EQ(e.Lines, (Rows{"abcd"}));
  EXPECT_EQ(e.CursorC, 2);
  e.CursorC = 4;
  e.HandleKey(EdKey(KeyDelete));  // at the very end: nothing
  EXPECT_EQ(e.Lines, (Rows{"abcd"}));
  e.CursorC = 0;
  e.HandleKey(EdKey(KeyBackspace));  // at the very start: nothing
  EXPECT_EQ(e.Lines, (Rows{"abcd"}));

  // New lines: Shift+Enter, Alt+Enter, ESC CR; a plain Enter only asks to submit.
  e.SetValue("abcd");
  e.CursorC = 1;
  EXPECT_FALSE(e.HandleKey(Key{.Kind = KeyEnter, .Shift = true}));
  EXPECT_FALSE(e.HandleKey(AltK(KeyEnter)));
  EXPECT_FALSE(e.HandleKey(Key{.Kind = KeyRune, .Rune = 13, .Alt = true}));
  EXPECT_FALSE(e.HandleKey(Key{.Kind = KeyRune, .Rune = 10, .Alt = true}));
  EXPECT_EQ(e.Lines, (Rows{"a", "", "", "", "bcd"}));
  EXPECT_TRUE(e.HandleKey(EdKey(KeyEnter)));
  EXPECT_TRUE(e.HandleKey(Key{.Kind = KeyEnter, .Ctrl = true}));
  EXPECT_EQ(e.Lines.size(), 5u);

  // Left and right cross line ends.
  e.SetValue("ab\ncd");
  e.CursorR = 1;
  e.CursorC = 0;
  e.HandleKey(EdKey(KeyLeft));
  EXPECT_EQ(e.CursorR, 0);
  EXPECT_EQ(e.CursorC, 2);
  e.HandleKey(EdKey(KeyRight));
  EXPECT_EQ(e.CursorR, 1);
  EXPECT_EQ(e.CursorC, 0);
  e.HandleKey(EdKey(KeyEnd));
  EXPECT_EQ(e.CursorC, 2);
  e.HandleKey(EdKey(KeyCtrlA));
  EXPECT_EQ(e.CursorC, 0);
  e.HandleKey(EdKey(KeyCtrlE));
  EXPECT_EQ(e.CursorC, 2);
  e.HandleKey(EdKey(KeyHome));
  EXPECT_EQ(e.CursorC, 0);
}

TEST(Editor, Words) {
  Editor e;
  e.SetValue("foo.bar baz");
  e.HandleKey(AltK(KeyLeft));
  EXPECT_EQ(e.CursorC, 8);
  e.HandleKey(AltK(KeyLeft));
  EXPECT_EQ(e.CursorC, 4);
  e.HandleKey(AltK(KeyLeft));
  EXPECT_EQ(e.CursorC, 0);
  e.HandleKey(AltK(KeyRight));
  EXPECT_EQ(e.CursorC, 4);

  e.SetValue("foo.bar baz");
  e.HandleKey(EdKey(KeyCtrlW));
  EXPECT_EQ(e.Value(), "foo.bar ");
  e.HandleKey(AltK(KeyBackspace));
  EXPECT_EQ(e.Value(), "foo.");

  // Letters beyond ASCII are word characters.
  e.SetValue("x café");
  e.HandleKey(EdKey(KeyCtrlW));
  EXPECT_EQ(e.Value(), "x ");

  // At column 0 word motions and deletion cross to the previous line.
  e.SetValue("ab\ncd");
  e.CursorC = 0;
  e.HandleKey(AltK(KeyLeft));
  EXPECT_EQ(e.CursorR, 0);
  EXPECT_EQ(e.CursorC, 2);
  e.HandleKey(AltK(KeyRight));
  EXPECT_EQ(e.CursorR, 1);
  EXPECT_EQ(e.CursorC, 0);
  e.HandleKey(EdKey(KeyCtrlW));
  EXPECT_EQ(e.Lines, (Rows{"abcd"}));
}

TEST(Editor, KillWithinTheLine) {
  Editor e;
  e.SetValue("first\nsecond\nthird");
  e.CursorR = 1;
  e.CursorC = 3;
  e.HandleKey(EdKey(KeyCtrlU));
  EXPECT_EQ(e.Lines, (Rows{"first", "ond", "third"}));
  EXPECT_EQ(e.CursorC, 0);
  e.CursorC = 1;
  e.HandleKey(EdKey(KeyCtrlK));
  EXPECT_EQ(e.Lines, (Rows{"first", "o", "third"}));
  EXPECT_EQ(e.CursorC, 1);
}

TEST(Editor, TypedCharactersAndEscape) {
  Editor e;
  Type(e, U"hé\u20ac");
  EXPECT_EQ(e.Value(), "hé€");
  EXPECT_EQ(e.CursorC, 3);
  // A code point outside Unicode (input that was not UTF-8) is stored as U+FFFD.
  e.HandleKey(Key{.Kind = KeyRune, .Rune = 0x1FFFFF});
  EXPECT_EQ(e.Value(), "hé€\xef\xbf\xbd");
  e.HandleKey(EdKey(KeyEscape));
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_FALSE(e.HandleKey(EdKey(KeyCtrlO)));  // unbound keys do nothing
  EXPECT_TRUE(e.IsEmpty());
}

TEST(EditorLayout, PromptAndHangingIndent) {
  const Theme& th = DarkTheme();
  Editor e = NewEditor(th.AccentBar(th.Accent));
  e.SetValue("aaaa bbbb cccc");
  auto r = e.Render(12);
  EXPECT_EQ(r.Rows, (Rows{th.AccentBar(th.Accent) + "aaaa bbbb", "  cccc"}));
  EXPECT_EQ(r.CursorRow, 1);
  EXPECT_EQ(r.CursorCol, 6);

  e.CursorC = 10;  // right after the blank the wrap dropped
  r = e.Render(12);
  EXPECT_EQ(r.CursorRow, 1);
  EXPECT_EQ(r.CursorCol, 2);

  e.CursorC = 9;  // right before it: end of the first row
  r = e.Render(12);
  EXPECT_EQ(r.CursorRow, 0);
  EXPECT_EQ(r.CursorCol, 11);

  // Later lines start with the indent; the cursor row counts the rows of earlier lines.
  e.SetValue("aaaa bbbb cccc\nxy");
  r = e.Render(12);
  EXPECT_EQ(r.Rows, (Rows{th.AccentBar(th.Accent) + "aaaa bbbb", "  cccc", "  xy"}));
  EXPECT_EQ(r.CursorRow, 2);
  EXPECT_EQ(r.CursorCol, 4);

  // Wide characters take two cells.
  Editor w = NewEditor("> ");
  w.SetValue("漢字");
  r = w.Render(20);
  EXPECT_EQ(r.Rows, (Rows{"> 漢字"}));
  EXPECT_EQ(r.CursorCol, 6);

  // An empty editor: the prompt alone, the cursor after it.
  Editor empty = NewEditor("> ");
  r = empty.Render(10);
  EXPECT_EQ(r.Rows, (Rows{"> "}));
  EXPECT_EQ(r.CursorRow, 0);
  EXPECT_EQ(r.CursorCol, 2);
}

TEST(EditorLayout, ControlCharactersAreNotDrawnRaw) {
  // A pasted escape sequence must not reach the terminal: each control shows as U+FFFD.
  Editor e = NewEditor("> ");
  e.Insert("a\x1b]52;c;eA==\x07" "b");
  auto r = e.Render(40);
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(r.Rows[0].find('\x07'), std::string::npos);
  EXPECT_EQ(r.Rows[0], "> a\xef\xbf\xbd]52;c;eA==\xef\xbf\xbd" "b");
  EXPECT_EQ(r.CursorCol, 2 + 14);
  EXPECT_EQ(e.Value(), "a\x1b]52;c;eA==\x07" "b");  // the text itself is kept
}

TEST(EditorMotion, VerticalBeforeAndAfterRender) {
  Editor e;
  e.SetValue("long line\nab");
  e.CursorR = 0;
  e.CursorC = 8;
  // Before any render: by logical lines, the column clamped.
  EXPECT_FALSE(e.MoveVertical(-1));
  EXPECT_EQ(e.CursorC, 8);
  EXPECT_TRUE(e.MoveVertical(1));
  EXPECT_EQ(e.CursorR, 1);
  EXPECT_EQ(e.CursorC, 2);
  EXPECT_FALSE(e.MoveVertical(1));

  // After a render: by visual rows.
  const Theme& th = DarkTheme();
  Editor w = NewEditor(th.AccentBar(th.Accent));
  w.SetValue("aaaa bbbb cccc");
  w.Render(12);
  EXPECT_FALSE(w.MoveVertical(1));  // on the last row
  EXPECT_EQ(w.CursorC, 14);
  EXPECT_TRUE(w.MoveVertical(-1));  // column 6 -> 4 cells into "aaaa bbbb"
  EXPECT_EQ(w.CursorR, 0);
  EXPECT_EQ(w.CursorC, 4);
  EXPECT_FALSE(w.MoveVertical(-1));  // the first visual row
  EXPECT_EQ(w.CursorC, 4);
  EXPECT_TRUE(w.MoveVertical(1));
  EXPECT_EQ(w.CursorC, 14);  // "cccc" has four cells: its end
  w.CursorC = 10;            // at the break the later row counts
  EXPECT_TRUE(w.MoveVertical(-1));
  EXPECT_EQ(w.CursorC, 0);

  // Through a short row the column is pulled left for good.
  Editor s = NewEditor("");
  s.SetValue("abcdef\nab\nabcdef");
  s.Render(40);
  EXPECT_TRUE(s.MoveVertical(-1));
  EXPECT_EQ(s.CursorR, 1);
  EXPECT_EQ(s.CursorC, 2);
  EXPECT_TRUE(s.MoveVertical(-1));
  EXPECT_EQ(s.CursorR, 0);
  EXPECT_EQ(s.CursorC, 2);

  // Wide characters: the column lands before a character it would split.
  Editor k = NewEditor("");
  k.SetValue("漢字\nabc");
  k.Render(40);
  EXPECT_TRUE(k.MoveVertical(-1));
  EXPECT_EQ(k.CursorC, 1);  // wanted column 3: after 漢 (2 cells), before 字 (4)
}

}  // namespace
}  // namespace pellix::tui
