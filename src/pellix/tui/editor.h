// The multi-line prompt editor: logical lines and a cursor, decoded keys applied to them, a
// layout for a width with a prompt and a hanging indent, cursor motion across wrapped rows, and
// large pastes and pasted paths kept as short placeholders until submit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/keys.h"

namespace pellix::tui {

struct EditorRender {
  std::vector<std::string> Rows;
  int CursorRow = 0;  // index into Rows
  int CursorCol = 0;  // display column, 0-based, prompt and indent included
};

// Used by one task at a time. Owners may read Lines and set Prompt; one that changes Lines
// directly keeps the cursor within them.
class Editor {
 public:
  std::vector<std::string> Lines{""};  // never empty; valid UTF-8 without CR
  int CursorR = 0;                      // line index
  int CursorC = 0;                      // code points into the line
  std::string Prompt;                   // drawn before the first row; may hold escape sequences
  bool Mask = false;                    // a secret: every character is drawn as "*"

  // The lines joined with LF.
  std::string Value() const;
  // Replaces the text (cursor at its end) and forgets every placeholder.
  void SetValue(std::string_view text);
  void Clear() { SetValue(""); }
  bool IsEmpty() const { return Lines.size() == 1 && Lines[0].empty(); }
  // Inserts the text at the cursor as it is (no placeholders).
  void Insert(std::string_view text) { insert(text); }
  // Applies a key; true only for a plain Enter (the caller submits and clears).
  bool HandleKey(const Key& k);
  // The rows for `width`, with where the terminal cursor belongs.
  EditorRender Render(int width);
  // One visual row up (-1) or down (+1); false, with the cursor unchanged, when there is none.
  bool MoveVertical(int delta);
  // Value with paste placeholders and path chips put back.
  std::string SubmitValue() const;

 private:
  void insert(std::string_view text);
  void newline();
  void backspace();
  void deleteForward();
  void deleteWord();
  void moveWordLeft();
  void moveWordRight();
  bool moveCursorLogical(int delta);
  void clampCursor();
  void handlePaste(std::string_view paste);
  std::string collapseOrQuoteFilePaths(std::string_view text);

  int lastRenderWidth_ = 0;
  std::map<int, std::string> pastes_;
  int pasteSeq_ = 0;
  std::map<int, std::string> files_;
  int fileSeq_ = 0;
  std::map<int, std::string> dirs_;
  int dirSeq_ = 0;
};

Editor NewEditor(std::string prompt);

// CR LF, then any other CR, as LF.
std::string normalizeEditorText(std::string_view s);

}  // namespace pellix::tui
