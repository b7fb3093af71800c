// What the command readers of the CLIs' boxes share (box.cpp): the rows of a command read as every
// command that could have drawn them, and those readings set on the prompt as the shell counts
// them. Each CLI's own reader, with its geometry, is in its own file (claude.cpp, codex.cpp,
// opencode.cpp). Internal to ptydetect.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/adapter.h"

namespace talmo::ptydetect::box {

// Stands for the cell a CLI leaves after an emoji it draws a column wider than the screen holds it
// (MarkSkippedCells): a column as the CLI counts, no text of the command. No screen cell holds it.
inline constexpr char kSkipped = '\x02';
// Stands in a reading for a run of blanks the CLI may have put where it wrapped a row: dropped
// there, or left at the row's end, where no screen shows a blank. How many there were is not
// shown. No cell of a screen row holds this byte.
inline constexpr char kRun = '\x01';

// Columns a row takes as the CLI counts them: its skipped cells included.
int DrawnWidth(std::string_view row);

// Marks the cells the CLI skipped in each command row; why the rows cannot be read, or empty.
std::string MarkSkipped(std::string_view tool, std::vector<std::string>& rows);

// The row's text up to column `col` (a character straddling it left out), and whether anything
// but blanks stands from there to column `to`.
std::string UpToColumn(std::string_view row, int col, int to, bool& more);

// How a CLI joins a row it wrapped to the next one.
enum class Wrap {
  // claude: a word that does not fit starts the next row, the blank before it carried there
  // (2.1.341 on) or dropped (2.1.292 to 2.1.337); a word longer than a row is cut at the edge
  kCarried,
  kDropped,  // codex, opencode: the blanks at a wrap are dropped; a word longer than a row starts a row and is cut
};

// Every command that could have drawn rows `rows` (each row's command text) of `tool`'s box, whose
// rows are at most `width` columns. A row end between two rows of text may be a line end, a wrap
// at a run of blanks of any length (kRun: every CLI leaves the blanks that fit unseen at the row's
// end and draws the rest at the next row's start, so an empty row may be blanks too), or a cut
// inside a word where the CLI may cut one: at the box's edge, beside a wide character, or after a
// character its recordings do not show it never breaks after (MayBreakAfter). Empty with `why` set
// when a row is wider than the box or the readings are too many to enumerate.
std::vector<std::string> ReadLines(const std::vector<std::string>& rows, int width, Wrap wrap, std::string_view tool,
                                   std::string& why);

// How a CLI draws a tab in its command box, as its recordings show (codex draws none: its
// option row tells, see codex.cpp).
enum class Tab {
  kTwoBlanks,  // opencode: two blanks wherever it stands
  kToStop,     // claude: blanks up to the next multiple of 8 columns of the command's line
};

// The prompt names what its rows read as, each reading counted as the shell counts it (outside
// quotes a run of blanks is one blank): one reading is its command; several are asked each.
// `skip` drops from the command's text what the box draws before it (codex's and opencode's "$");
// `tab`: how the CLI draws a tab, when it draws one as blanks (blanks kept as drawn are then also
// read as tabs); `doubt` gives why a reading cannot be asked as it reads (empty: it can).
void SetReadings(PromptAction& p, const std::vector<std::string>& readings, size_t skip, std::optional<Tab> tab,
                 const std::function<std::string(std::string_view)>& doubt);

}  // namespace talmo::ptydetect::box
