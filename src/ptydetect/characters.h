// Characters as each coding CLI measures them when it draws a prompt. The screen keeps a
// character of several code points (an emoji with its modifier, a flag, a letter with its marks)
// in the cells its width gives it; where a CLI may draw one at another width than the screen
// measures, its rows cannot be read back with that CLI's geometry, and the prompt is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ptydetect/screen.h"

namespace talmo::ptydetect {

// Why `tool`'s prompt cannot be read from a row holding `row`: the first character whose width
// that CLI's drawing does not settle. Empty when every character's width is settled.
std::string UnsettledCharacter(std::string_view tool, std::string_view row);

// Marks in `row`, a command row of `tool`'s prompt as the screen holds it, each cell the CLI left
// after a character it draws a column wider than the screen holds it (a pictograph of one column
// with a presentation selector, and two that opencode widens alone: the CLI moves past two
// columns, the terminal fills one): that cell, blank, becomes `mark`; one trimmed off the row's
// end is put back as `mark`. Why the row cannot be read when such a cell holds anything but a
// blank; empty otherwise.
std::string MarkSkippedCells(std::string_view tool, std::string& row, char mark);

// claude 2.1.292 to 2.1.337 leave U+FE0E and U+FE0F out of their Bash box and draw a pictograph
// one column wide, as a screen holds it alone: `text` (a reading of claude's box) with each
// one-column pictograph standing without a selector read every way, as it stands and with either
// selector after it. Empty when that makes more than `limit` texts.
std::vector<std::string> DroppedSelectorReadings(std::string_view text, size_t limit);

// codex repeats the start of the command in its option "commands that start with `...`" below
// `optionRow` (its "1. Yes, proceed" row), drawing a tab there as a blank where the box draws
// nothing. Why the prompt is refused when the two show the command's blanks differently, show
// other characters, or the option quotes a word that shows nothing to quote (it holds a character
// neither draws); empty when they agree on the option's part, or there is no such option.
std::string CodexOptionDiffers(const ScreenText& screen, int optionRow, std::string_view command);

// Whether `tool` may end a row right after the character `r` inside a word that does not fit (a
// cut there): false only for a character its `-breaks` recordings show it never breaks after (a
// letter after it); a character not recorded may end such a row.
bool MayBreakAfter(std::string_view tool, char32_t r);

}  // namespace talmo::ptydetect
