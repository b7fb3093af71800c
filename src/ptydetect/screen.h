// A confirmation prompt judged on a terminal screen: the one rule by which the pseudo-terminal
// proxy and the shell's agent slots tell a prompt that waits for its answer from prompt-shaped
// text (a command's output, an old prompt) and a redraw from a change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/adapter.h"

namespace talmo::ptydetect {

// A terminal screen as text: its rows, top to bottom (blank rows at the bottom may be left
// out), and the row the cursor stands on.
struct ScreenText {
  std::vector<std::string> Rows;
  int CursorRow = 0;
};

// What identifies a prompt across redraws: its description and the command it names.
std::string PromptKey(const PromptAction& prompt);

// The prompt that waits for its answer, if any: the last prompt the adapter finds in the rows up
// to the cursor's, with the cursor on it (on the row that ends it, with nothing after its answer
// hint; for a selection menu, which ends in its marker "❯", on the marker's row or one of the few
// option rows below it), and no prompt below the cursor. Rows further up than the last 20 are not
// examined. The action's Row, LastRow and Lines say where it stands.
std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen);

// Whether `asked`, a prompt WaitingPrompt found, still waits as it was: the waiting prompt has
// its key and stands on the same rows with the same text. What changes elsewhere on the screen
// (a clock, a spinner, a status line) does not count.
bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& asked);

// Whether the rows `asked` stood on hold the same text; the cursor is not judged. The cheap check
// between two looks at a screen that is still being drawn.
bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& asked);

// Whether the screen shows a prompt with this key, waiting or not, from 20 rows above the cursor
// down: a prompt already answered is not a new request while it is still shown.
bool PromptShown(const Adapter& adapter, const ScreenText& screen, std::string_view key);

}  // namespace talmo::ptydetect
