// When a confirmation prompt is answered: what a prompt is comes from the adapter's Match alone
// (adapter.h); the screen only says whether the prompt Match found is the one waiting for its
// answer (its rows last, the cursor on them) and whether one already decided is still shown.
// The pseudo-terminal proxy places the prompt it found in the child's raw output where its
// answer hint was drawn; the shell finds it in the last rendered lines of an agent's screen.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/adapter.h"

namespace talmo::ptydetect {

// A terminal screen as the prompt rule reads it: rows are read when looked at (once each), so a
// check costs the rows it looks at, not the screen's size.
class ScreenText {
 public:
  ScreenText() = default;
  // The rows given whole, top to bottom (blank rows at the bottom may be left out).
  ScreenText(std::vector<std::string> rows, int cursorRow, int cursorCol = -1);
  // `height` rows read by `row` (the text of row y, trailing blanks removed).
  ScreenText(int height, std::function<std::string(int)> row, int cursorRow, int cursorCol, long long scrolled);

  int Height() const { return height_; }
  // The text of row y; empty outside the screen.
  const std::string& Row(int y) const;
  // Rows from..to joined by "\n".
  std::string Rows(int from, int to) const;
  // The lowest row holding text, or the cursor's row when that is lower.
  int LastRow() const;

  int CursorRow = 0;
  int CursorCol = -1;  // -1: not known
  // Rows scrolled off the top so far: a prompt that moved up is not where it was.
  long long Scrolled = 0;

 private:
  int height_ = 0;
  std::function<std::string(int)> read_;
  mutable std::vector<std::optional<std::string>> rows_;
};

// Whether the matched text ends in a selection menu's marker "❯" (the cursor may then stand on
// one of the option rows below it).
bool EndsInMenu(std::string_view matched);

// What identifies a prompt across redraws: its description and the command it names.
std::string PromptKey(const PromptAction& prompt);

// Places a prompt whose answer hint has just been drawn: its last row is the cursor's, its first
// the row `matched` (the raw text of its match) starts on, as far as its line breaks tell.
void PlaceAtCursor(PromptAction& prompt, std::string_view matched, const ScreenText& screen);

// The prompt waiting on a screen as the shell reads it: the adapter's Match over the last 20
// lines (those above `fromRow` left out: the prompt decided last stands there), placed on the
// rows it matched. A prompt whose output went on (a later prompt inside its match, text after
// its hint) counts as passed over and the lines after it are matched again. None when the prompt
// found does not wait (StillWaits).
std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen, int fromRow = 0);

// Whether the rows a placed prompt stood on hold the same text (what follows its answer hint on
// its last row, an echoed answer, is not judged), with nothing scrolled since.
bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& placed);

// Whether a placed prompt is the prompt waiting: its rows unchanged, the cursor where its hint
// left it (for a menu, on the marker's row or a few option rows below), no prompt below the
// cursor. What changes elsewhere on the screen (a clock, a spinner) does not count.
bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& placed);

// The prompt last decided, while the screen still shows it: the proxy and the shell keep one each.
// It is forgotten once its rows no longer show it (or when the agent ends); until then a prompt
// standing in its place, or naming the same description and command, is the same prompt redrawn
// or repeated, not a new request.
class DecidedPrompt {
 public:
  void Remember(const PromptAction& prompt) { prompt_ = prompt; }
  void Forget() { prompt_.reset(); }
  // Forgets the prompt when `screen` no longer shows it; whether it is still shown.
  bool StillShown(const ScreenText& screen);
  // Whether `prompt` has the decided one's key or stands where it stands.
  bool Covers(const PromptAction& prompt) const;
  // The first row below the decided prompt, 0 without one.
  int RowAfter() const;
  const std::optional<PromptAction>& Get() const { return prompt_; }

 private:
  std::optional<PromptAction> prompt_;
};

}  // namespace talmo::ptydetect
