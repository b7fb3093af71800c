#include "tuiapp/textinput.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "pellix/tui/styled.h"

namespace talmo::tuiapp {
namespace {

namespace tui = pellix::tui;

Msg key(tui::KeyKind k) { return KeyMsg{tui::Key{.Kind = k}}; }
Msg paste(std::string s) { return KeyMsg{tui::Key{.Kind = tui::KeyPaste, .Paste = std::move(s)}}; }

template <class Input>
void type(Input& in, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const char32_t r = base::text::DecodeRune(text.substr(i), &n);
    (void)in.Update(KeyMsg{tui::Key{.Kind = tui::KeyRune, .Rune = r}});
    i += n;
  }
}

std::string inputPlain(std::string_view s) { return tui::stripANSI(s); }

TEST(TextInput, EditsOnlyWhileFocusedAndKeepsToItsLimit) {
  TextInput in;
  in.CharLimit = 5;
  type(in, "ab");
  EXPECT_EQ(in.Value(), "");  // blurred: keys are ignored
  EXPECT_FALSE(in.Focus());   // no command
  type(in, "abc");
  (void)in.Update(key(tui::KeyLeft));
  (void)in.Update(key(tui::KeyBackspace));
  EXPECT_EQ(in.Value(), "ac");
  EXPECT_EQ(in.Position(), 1);
  type(in, "é界xyz");
  EXPECT_EQ(in.Value(), "aé界xc");  // five characters, the rest dropped
  // Keys that belong to the screen leave the text alone.
  for (auto k : {tui::KeyEscape, tui::KeyTab, tui::KeyEnter, tui::KeyUp, tui::KeyCtrlRune, tui::KeyMouse}) {
    (void)in.Update(key(k));
  }
  (void)in.Update(KeyMsg{tui::Key{.Kind = tui::KeyRune, .Rune = U'1', .Ctrl = true}});
  EXPECT_EQ(in.Value(), "aé界xc");
  (void)in.Update(key(tui::KeyCtrlU));
  EXPECT_EQ(in.Value(), "c");
  in.Blur();
  type(in, "z");
  EXPECT_EQ(in.Value(), "c");
}

TEST(TextInput, PastedAndSetTextLoseControlsAndLineBreaks) {
  TextInput in;
  (void)in.Focus();
  (void)in.Update(paste("http://a\x1b[31m.b\r\n/c\x07\x1b]52;c;eA==\x07\td"));
  EXPECT_EQ(in.Value(), "http://a.b /c d");
  in.SetValue("x\x1b[2Jy\nz");
  EXPECT_EQ(in.Value(), "xy z");
  in.CharLimit = 2;
  in.SetValue("abcdef");
  EXPECT_EQ(in.Value(), "ab");
  in.Reset();
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInput, ViewWithPromptPlaceholderCursorAndWidth) {
  TextInput in;
  in.Placeholder = "/path/to/agent-binary";
  in.PromptStyle = Style().Foreground("#00B4D8");
  in.TextStyle = Style().Foreground("#00B4D8");
  in.CursorStyle = Style().Foreground("#00B4D8");
  in.PlaceholderStyle = Style().Foreground("#6E6E6E");
  EXPECT_EQ(in.View(), "\x1b[38;2;0;180;216m> \x1b[0m\x1b[38;2;110;110;110m/path/to/agent-binary\x1b[0m");
  (void)in.Focus();
  // Focused and empty: the cursor sits on the placeholder's first character.
  EXPECT_TRUE(in.View().starts_with("\x1b[38;2;0;180;216m> \x1b[0m\x1b[7;38;2;0;180;216m/\x1b[0m"));
  type(in, "ab");
  EXPECT_EQ(in.View(), "\x1b[38;2;0;180;216m> \x1b[0m\x1b[38;2;0;180;216mab\x1b[0m\x1b[7;38;2;0;180;216m \x1b[0m");
  // Narrower than the text: the view follows the cursor.
  in.Width = 5;
  type(in, "cdefgh");
  EXPECT_EQ(inputPlain(in.View()), "> efgh ");
  (void)in.Update(key(tui::KeyHome));
  EXPECT_EQ(inputPlain(in.View()), "> abcde");
  (void)in.Update(key(tui::KeyRight));
  EXPECT_EQ(inputPlain(in.View()), "> abcde");
  in.Blur();
  in.Reset();
  EXPECT_EQ(inputPlain(in.View()), "> /path");  // the placeholder is cut to the width too
}

TEST(TextArea, LinesWrapScrollAndStayInTheBox) {
  TextArea ta;
  ta.Prompt = "talmo> ";
  ta.Placeholder = "Type a command...";
  ta.SetWidth(12);  // five cells of text after the prompt
  ta.SetHeight(2);
  EXPECT_EQ(inputPlain(ta.View()), "talmo> Type \ntalmo>      ");
  (void)ta.Focus();
  type(ta, "abcdefgh");
  EXPECT_EQ(ta.LineCount(), 1);
  EXPECT_EQ(inputPlain(ta.View()), "talmo> abcde\ntalmo> fgh  ");
  (void)ta.Update(key(tui::KeyEnter));
  type(ta, "xy");
  EXPECT_EQ(ta.Value(), "abcdefgh\nxy");
  EXPECT_EQ(ta.LineCount(), 2);
  EXPECT_EQ(inputPlain(ta.View()), "talmo> fgh  \ntalmo> xy   ");  // scrolled to the cursor
  (void)ta.Update(key(tui::KeyUp));  // to the third character of the first line
  EXPECT_EQ(ta.Line(), 0);
  EXPECT_EQ(inputPlain(ta.View()), "talmo> abcde\ntalmo> fgh  ");
  (void)ta.Update(key(tui::KeyDown));
  EXPECT_EQ(ta.Line(), 1);
  EXPECT_EQ(inputPlain(ta.View()), "talmo> fgh  \ntalmo> xy   ");
  // A full row with the cursor at its end puts the cursor on a row of its own.
  ta.SetValue("abcde");
  EXPECT_EQ(inputPlain(ta.View()), "talmo> abcde\ntalmo>      ");
  ta.InsertString("\n\x1b[1mz");
  EXPECT_EQ(ta.Value(), "abcde\nz");
  ta.CharLimit = 8;
  (void)ta.Update(paste("123456"));
  EXPECT_EQ(ta.Value(), "abcde\nz1");
  for (const std::string& row : base::text::Split(ta.View(), "\n")) EXPECT_EQ(tui::visibleWidth(row), 12);
}

TEST(TextArea, StylesFollowTheFocus) {
  TextArea ta;
  ta.Prompt = "> ";
  ta.SetWidth(6);
  ta.SetHeight(1);
  ta.FocusedStyle.Prompt = Style().Foreground("#000001");
  ta.BlurredStyle.Prompt = Style().Foreground("#000002");
  ta.CursorStyle = Style().Foreground("#000003");
  ta.SetValue("ab");
  EXPECT_EQ(ta.View(), "\x1b[38;2;0;0;2m> \x1b[0mab  ");
  (void)ta.Focus();
  EXPECT_EQ(ta.View(), "\x1b[38;2;0;0;1m> \x1b[0mab\x1b[7;38;2;0;0;3m \x1b[0m ");
}

}  // namespace
}  // namespace talmo::tuiapp
