// The approval forms of the CLIs' current releases, each read with its own CLI's geometry: where
// the form stands while it waits for an answer (its key hint at the bottom of the screen, no
// composer below it), where its header is (the row under the rule that opens it, never a row of a
// file's content), and what the form asks about, whole across its rows: the command of a shell
// box or the path of a file prompt, asked in each reading where a row end may hide a blank, or
// refused. One file per CLI (claude.cpp, codex.cpp, opencode.cpp) holds its forms, their readers
// and the releases they were measured from; what the command readers share is in box.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/screen.h"

namespace talmo::ptydetect::forms {

// What the screen says of a placed prompt of this CLI.
enum class Seen {
  kWaits,    // its form waits for the answer (the prompt may have been refused or left to the user)
  kNoPrompt  // no approval form of this CLI waits there: a prompt drawn in the model's message,
             // or a frame not drawn whole yet; nothing is answered, asked or recorded
};

// Judges a prompt the adapter read and placed, and reads its file prompt's path; `cli` is the
// adapter's name. A prompt of a form the readers do not know is left to the user unjudged.
Seen Judge(std::string_view cli, PromptAction& p, const ScreenText& s);

// An approval form of this CLI waiting at the bottom of the screen that no pattern read: left to
// the user unjudged, with its rows placed. None when no form of this CLI waits.
std::optional<PromptAction> UnreadForm(std::string_view cli, const ScreenText& s);

// Whether the CLI's approval form stands at the bottom of the screen, its key hint the lowest row
// written (claude's; the others' forms are told by their readings).
bool FormAtBottom(std::string_view cli, const ScreenText& s);

// The columns codex gives a row of a command in its approval box (rows `from` to `to`, the command
// on rows `cmdFrom` to `cmdTo`), measured from the rows it drew, since a setting of the user's may
// narrow its conversation: at least as wide as its widest row less its margins (two columns each
// side of a command row; other rows may reach the edge). 0 when nothing is measured.
int CodexCommandWidth(const ScreenText& s, int from, int to, int cmdFrom, int cmdTo);

// The right edge of opencode's box whose buttons stand on row `buttons` (the column its rows' text
// ends by): where the buttons row's keys' hint ends when it shows whole (a sidebar may stand
// beyond it), five columns in from where that row ends when the hint is cut at the panel's edge,
// else five in from the screen's edge; 0 when nothing tells.
int OpencodeBoxEdge(const ScreenText& s, int buttons);

// Reads the command of a placed prompt of this CLI's shell-command box (PromptKind::kCommand) from
// the screen's rows, with that CLI's geometry (ReadBoxCommand, screen.h).
void ReadCommand(std::string_view cli, PromptAction& p, const ScreenText& s);

// The per-CLI readers (claude.cpp, codex.cpp, opencode.cpp).
Seen Claude(PromptAction& p, const ScreenText& s);
Seen Codex(PromptAction& p, const ScreenText& s);
Seen Opencode(PromptAction& p, const ScreenText& s);
std::optional<PromptAction> ClaudeUnreadForm(const ScreenText& s);
bool ClaudeFormAtBottom(const ScreenText& s);
std::optional<PromptAction> CodexUnreadForm(const ScreenText& s);
std::optional<PromptAction> OpencodeUnreadForm(const ScreenText& s);
void ClaudeCommand(PromptAction& p, const ScreenText& s);
void CodexCommand(PromptAction& p, const ScreenText& s);
void OpencodeCommand(PromptAction& p, const ScreenText& s);

// Shared by the readers.
// The lowest row holding text other than blanks; -1 when none does.
int LastTextRow(const ScreenText& s);
// A row's text trimmed and lower-cased.
std::string Lower(std::string_view row);
// Whether a row is one glyph drawn across it from its first column, at least 8 of them.
bool WholeRule(std::string_view row, std::string_view glyph);
// Refused: denied at the CLI, never asked as read.
void Refuse(PromptAction& p, std::string why);
// Left to the user unjudged: nothing typed, one line says so.
void LeaveUnread(PromptAction& p, std::string why);
// The prompt placed from row `row` down to its last row (its text taken again from the screen).
void PlaceFrom(PromptAction& p, const ScreenText& s, int row);
// A prompt of `kind` standing on rows `row`..`last` that no reader can read: left to the user.
PromptAction UnreadAt(std::string_view cli, std::string description, std::string actionType, const ScreenText& s,
                      int row, int last, std::string why);

// A text drawn over several rows (a file prompt's path, a command): `pieces` are its text on each
// row (the CLI's gutter or indent removed), `joins[i]` what may stand between pieces i and i+1
// (nothing, a blank the CLI does not draw, a line break). Every text the rows could have been
// drawn from, or none when more than `limit` could.
std::vector<std::string> RowReadings(const std::vector<std::string>& pieces,
                                      const std::vector<std::vector<std::string_view>>& joins,
                                      size_t limit = kMaxReadings);
// The prompt names the file its rows read as: one reading is its path, several are asked each.
void SetPath(PromptAction& p, std::vector<std::string> readings);

// Why a path whose rows read as too many paths is refused.
inline constexpr std::string_view kPathTooManyReadings =
    "the file's path takes so many rows that it reads as more than 8 paths (a blank may be hidden where each "
    "wraps)";
// Why a form with rows under it, or among its own, that its CLI does not draw there (another
// program's line, text drawn over the screen) is left to the user.
inline constexpr std::string_view kRowsUnderForm =
    "rows under the prompt are not drawn by this CLI: what the prompt asks cannot be judged";
inline constexpr std::string_view kRowInForm =
    "a row among the prompt's rows is not drawn by this CLI: what the prompt asks cannot be judged";
// A menu option's text as the CLIs number them: digits, ". " and the option ("2. Yes").
inline bool NumberedOption(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return digits > 0 && text.substr(digits).starts_with(". ");
}

// Why a form none of the readers knows is left to the user.
inline constexpr std::string_view kFormNotKnown = "the prompt is drawn in a form whose command cannot be read";

}  // namespace talmo::ptydetect::forms
