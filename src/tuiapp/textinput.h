// Text inputs of the shell's screens: a single-line TextInput (an endpoint, a path) and a
// multi-line TextArea (the console line, the policy editor), both keeping their text in the
// harness toolkit's Editor and taking its key handling. They take keys only while focused; typed
// and pasted text loses every control character and escape sequence before it is kept, so what
// they draw is the user's text alone. Lines are not numbered; the cursor does not blink.
#pragma once

#include <string>
#include <string_view>

#include "pellix/tui/editor.h"
#include "tuiapp/message.h"
#include "tuiapp/style.h"

namespace talmo::tuiapp {

// What both inputs share: the text in an editor and the focus.
class EditorInput {
 public:
  // Focus returns the input's command (none: the cursor does not blink).
  Cmd Focus() {
    focused_ = true;
    return {};
  }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  std::string Value() const { return ed_.Value(); }

 protected:
  pellix::tui::Editor ed_ = pellix::tui::NewEditor("");
  bool focused_ = false;
};

// One line of text with a prompt before it and a placeholder shown while it is empty.
class TextInput : public EditorInput {
 public:
  std::string Prompt = "> ";
  std::string Placeholder;
  int CharLimit = 0;  // characters; 0: no limit
  int Width = 0;      // cells for the text after the prompt; 0: as wide as the text
  Style PromptStyle, TextStyle, PlaceholderStyle, CursorStyle;

  // Replaces the text (control characters removed, cut to the limit); the cursor goes to its end.
  void SetValue(std::string_view text);
  void Reset() { SetValue(""); }
  // The cursor's position in characters.
  int Position() const { return ed_.CursorC; }

  // Keys and pastes edit the text while focused; everything else is ignored.
  Cmd Update(const Msg& m);
  std::string View() const;

 private:
  mutable int offset_ = 0;  // first character shown when the text is wider than Width
};

// Several lines in a box of Width x Height cells (prompt included); rows past the height scroll
// so the cursor stays in view.
class TextArea : public EditorInput {
 public:
  // How the input looks in one state.
  struct Styles {
    Style Prompt, Text, Placeholder, CursorLine;
  };

  std::string Prompt;  // shown before every row
  std::string Placeholder;
  int CharLimit = 0;  // characters, line breaks included; 0: no limit
  Styles FocusedStyle, BlurredStyle;
  Style CursorStyle;

  void SetWidth(int w) { width_ = w < 1 ? 1 : w; }
  void SetHeight(int h) { height_ = h < 1 ? 1 : h; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  void SetValue(std::string_view text);
  void Reset() { SetValue(""); }
  // Inserts at the cursor as if typed (a "\n" starts a new line).
  void InsertString(std::string_view text);
  // Logical lines (at least 1).
  int LineCount() const { return static_cast<int>(ed_.Lines.size()); }
  int Line() const { return ed_.CursorR; }

  Cmd Update(const Msg& m);
  std::string View() const;

 private:
  int width_ = 40;
  int height_ = 6;
  mutable int scroll_ = 0;  // first visual row shown
};

}  // namespace talmo::tuiapp
