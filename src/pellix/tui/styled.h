// Display width and wrapping of styled text: every row the harness draws is measured and broken
// here, in screen cells, with SGR escape sequences carried along at no width.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellix::tui {

// Cells the text takes on screen, its escape sequences skipped.
int visibleWidth(std::string_view s);

// The text without its ESC "[" ... final-byte sequences; an unterminated one removes everything
// from its ESC on. Other escape forms stay. Invalid UTF-8 comes out as U+FFFD.
std::string stripANSI(std::string_view s);

// Breaks a styled line into rows of at most `width` cells at blanks, words longer than a row
// broken by character. Escape sequences travel with the word after them and are never re-opened
// on the next row. At least one row; width <= 0 or a line that fits gives the line itself.
std::vector<std::string> wrapANSILine(std::string_view line, int width);
inline std::vector<std::string> WrapANSILine(std::string_view line, int width) {
  return wrapANSILine(line, width);
}

// Breaks a plain line into rows of at most `width` cells, every row after the first beginning
// with `indent` (a hanging indent). Only the indent may hold escape sequences.
std::vector<std::string> wrapLine(std::string_view line, int width, std::string_view indent);

}  // namespace pellix::tui
