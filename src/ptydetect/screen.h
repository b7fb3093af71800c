// When a confirmation prompt is answered: what a prompt is comes from the adapter's reading
// (adapter.h); the screen says which prompt waits for its answer (its hint last, the cursor on it)
// and whether one already decided is still shown. The pseudo-terminal proxy and the shell judge
// the same way, on their copy of the agent's screen.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/adapter.h"

namespace talmo::vteterm {
class VirtualTerminal;
}

namespace talmo::ptydetect {

// A screen is looked at for a waiting prompt only once its CLI has stopped writing for this long:
// a frame written in pieces arrives far faster, and while in flight it shows the last frame's
// question under rows of the next one. Output that never pauses is looked at after kDrawBusy.
inline constexpr std::chrono::milliseconds kDrawQuiet{40};
inline constexpr std::chrono::milliseconds kDrawBusy{1000};


// A terminal screen as the prompt rule reads it: rows are read when looked at (once each), so a
// check costs the rows it looks at, not the screen's size.
class ScreenText {
 public:
  ScreenText() = default;
  // The rows given whole, top to bottom (blank rows at the bottom may be left out).
  ScreenText(std::vector<std::string> rows, int cursorRow, int cursorCol = -1);
  // `height` rows read by `row` (the text of row y, trailing blanks removed).
  ScreenText(int height, std::function<std::string(int)> row, int cursorRow, int cursorCol, long long scrolled);
  // Rows their reader keeps (an emulator's row texts): read in place, never copied; `lastText`
  // gives the lowest row from a row down that holds text (-1: none).
  struct KeptRows {
    std::function<const std::string&(int)> row;
    std::function<int(int)> lastText;
  };
  ScreenText(int height, KeptRows rows, int cursorRow, int cursorCol, long long scrolled);

  int Height() const { return height_; }
  // The text of row y; empty outside the screen.
  const std::string& Row(int y) const;
  // Whether row y's line goes on in the row below (the terminal wrapped it at its edge).
  bool Wraps(int y) const;
  // Rows from..to as lines: joined by "\n", except where a row wraps into the next.
  std::string Rows(int from, int to) const;
  // The lowest row holding text, or the cursor's row when that is lower.
  int LastRow() const;

  int CursorRow = 0;
  int CursorCol = -1;  // -1: not known
  // Rows scrolled off the top so far (never capped): a placed prompt moves up by the difference.
  long long Scrolled = 0;
  // Whether row y wrapped into the next; unset: no row did.
  std::function<bool(int)> RowWraps;
  // Whether row y was written a character its text does not show (one that takes no cell);
  // unset: none was.
  std::function<bool(int)> RowHasUnseen;
  // What row y was written that its text does not account for (vteterm's RowStray: a control
  // code point, or a sequence or mode the screen does not follow); -1 or unset: nothing.
  std::function<int(int)> RowStray;
  // Whether row y was printed or erased outside the synchronized frames its program draws in;
  // unset: never.
  std::function<bool(int)> RowOutsideFrames;
  // Columns: a wrapped row is read to its last column, blanks included.
  int Width = 0;
  // The program hid the cursor: where it stands says nothing of a menu waiting.
  bool CursorHidden = false;
  // The background colour of the cell at row y, column x; unset: not known.
  std::function<uint32_t(int, int)> CellBackground;
  // Whether the cell at row y, column x is drawn bold; unset: not known.
  std::function<bool(int, int)> CellBold;
  // The screen's count of cell writes and erases (never going back), and that count when a cell
  // of row y was last written or erased, even with what it held; unset: not known.
  uint64_t Writes = 0;
  std::function<uint64_t(int)> RowWritten;

 private:
  int height_ = 0;
  std::function<std::string(int)> read_;
  std::function<const std::string&(int)> kept_;
  std::function<int(int)> lastText_;
  mutable std::vector<std::optional<std::string>> rows_;
};

// The screen of a terminal emulator as the prompt rule reads it; `term` must outlive it.
ScreenText TerminalScreen(const vteterm::VirtualTerminal& term);

// What identifies a prompt across redraws: its description and the command it names.
std::string PromptKey(const PromptAction& prompt);

// The prompt waiting on a screen: the adapter's reading of the last 20 lines (those above
// `fromRow` left out: the prompt decided last stands there) at the answer hint the cursor waits
// on (a menu's marker: the cursor on it or on the option rows below), placed on the rows it
// stands on. `refuseCut`: a prompt whose start may lie above the lines read is refused rather than
// read short. None when no prompt waits.
std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen, int fromRow = 0);

// Reads the command of a placed prompt that a current release draws in a box (PromptKind::kCommand:
// claude's Bash box, codex's command approval, opencode's shell permission) from the screen's
// rows, with that CLI's gutter, box width and wrap rule: the command as drawn, line breaks and
// blanks where the rows show them. Where several commands could have drawn its rows each is a
// reading (PromptAction::Readings); more than kMaxReadings refuse it. Any prompt on rows the
// screen cannot show as drawn (wrapped by earlier output, a character taking no cell or of a width
// its CLI does not settle) is refused.
void ReadBoxCommand(PromptAction& prompt, const ScreenText& screen);
// Why rows `from`..`to` of `tool`'s screen cannot be taken for what the CLI drew there: a byte
// written into them became no cell and belongs to no sequence the screen acts on (a control such
// as BEL or DEL, a sequence or mode the screen does not follow), or, for a CLI measured to draw
// only in synchronized frames (codex, opencode), a cell was written outside one. Empty when every
// byte is accounted for.
std::string UnaccountedWrites(const ScreenText& screen, int from, int to, std::string_view tool);
// Whether a prompt is of a form the current releases draw by cursor moves (every kind but
// PromptKind::kPattern: their boxes, file prompts and forms not known): the raw output holds its
// cells, not its lines, so only the screen reads it.
bool DrawnByCursorMoves(const PromptAction& prompt);

// Whether the rows a placed prompt stands on (moved up by what scrolled since) hold the same text;
// what follows its answer hint on its last row, an echoed answer, is not judged.
bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& placed);

// Whether a placed prompt is the prompt waiting: its rows unchanged, the cursor where its hint
// left it (for a menu, on the marker's row or a few option rows below), nothing written after
// the hint, no prompt below the cursor. What changes elsewhere on the screen does not count.
bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& placed);

// The key that picks a menu's plain one-time yes: its first option's number when that option reads
// as the plain yes ("1. Yes", "1. Yes, proceed (y)"); in a one-row menu of buttons, Enter while
// its "Allow once" is the one highlighted (drawn on a background the others do not have); empty
// otherwise (a standing "always" or "don't ask again" option is never picked).
std::string PlainYesKey(const ScreenText& screen, const PromptAction& placed);

// The prompt last decided: the proxy and the shell keep one each. While its rows stand, a prompt
// in its place or naming its description and command is the same prompt, not a new request, while
// it waits or for 2 seconds after it stopped waiting. Its rows changed while it waited (a repaint,
// a resize): a prompt naming it is the same for 2 seconds, or, while no key was typed at it, for
// as long as it waits. Its rows changed after it stopped waiting, or asked again after that, below
// it or in its place: a new request. Once a key was typed at it, the CLI drawing anything on its
// rows or above them (or scrolling) ends it even where the rows read as before: an identical
// prompt drawn there after the key took the first one is another prompt, never the one decided.
class DecidedPrompt {
 public:
  using Time = std::chrono::nanoseconds;  // a monotonic reading of the caller's clock

  void Remember(const PromptAction& prompt, Time at);
  void Forget() { prompt_.reset(); }
  // A key (talmo's answer or the user's) was typed at the decided prompt with the screen as it
  // stands: what the CLI draws on its rows or above them from now on ends it.
  void Typed(const ScreenText& screen);
  // Follows the screen: forgets the prompt once its rows no longer show it, and notes when it
  // stopped waiting (its answer taken). Whether it is still shown.
  bool Update(const Adapter& adapter, const ScreenText& screen, Time now);
  // Whether `prompt` is the decided one redrawn or repeated within 2 seconds, or a form drawn
  // before its command (kCommandNotDrawn) whose rows have stood for less than 2 seconds: that is
  // no prompt yet, and once its command is drawn the prompt is decided once.
  // A prompt left to the user (unjudged) redrawn elsewhere while it still waited (a repaint, a
  // resize) and matched here by its key is followed to its new place: it stays this one decision
  // for as long as it waits.
  bool Covers(const PromptAction& prompt, const ScreenText& screen, Time now);
  // The first row below the decided prompt while it covers what stands there, else 0.
  int RowAfter(const ScreenText& screen, Time now) const;
  // Whether the decided prompt has stopped waiting since it was decided.
  bool Left() const { return left_; }
  const std::optional<PromptAction>& Get() const { return prompt_; }

 private:
  bool covering(Time now) const;
  bool drawnSinceTyped(const ScreenText& screen) const;

  std::optional<PromptAction> prompt_;
  Time at_{};
  bool left_ = false;
  Time leftAt_{};
  // Its rows still stand as they were when it was decided (where it stands is known).
  bool shown_ = false;
  bool repainted_ = false;  // no key typed at it, its rows changed while it still waited
  // A key was typed at it when the screen's write count stood at `typedWrites_`, with
  // `typedScrolled_` rows scrolled off.
  bool typed_ = false;
  uint64_t typedWrites_ = 0;
  long long typedScrolled_ = 0;
  // A form drawn before its command, waited for since `drawingSince_` while its rows stand.
  std::optional<PromptAction> drawing_;
  Time drawingSince_{};
};

}  // namespace talmo::ptydetect
