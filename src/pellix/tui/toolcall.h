#pragma once

// Row builders of tool entries: the boxed frame, the flat header and body rows, and the compact
// rows on the user-bubble background. Pure functions of their arguments and the theme.

#include <string>
#include <string_view>
#include <utility>

#include "pellix/tui/theme.h"

namespace pellix::tui {

std::pair<std::string, std::string> splitToolLabel(std::string_view label);
std::string trimLeadingSpaces(std::string_view text, int n);

std::string toolBoxTop(const Theme& t, std::string_view label, int width);
std::string toolBoxSide(const Theme& t, std::string_view row, int width);
std::string toolBoxSideWithImage(const Theme& t, std::string_view row, int count, int width);
std::string toolBoxBottom(const Theme& t, int width);

std::string toolHeaderLine(const Theme& t, std::string_view label, int width, bool compact);
std::string flatToolHeader(const Theme& t, std::string_view label, int width);
std::string compactToolHeader(const Theme& t, std::string_view label, int width);
std::string toolBodyLine(const Theme& t, std::string_view row, int width, bool compact);
std::string flatToolBody(std::string_view row);
std::string compactToolBody(const Theme& t, std::string_view row, int width);
std::string compactToolBlank(const Theme& t, int width);

bool hasImageEscapeLine(std::string_view row);

// Widths of the three styles, derived from the view width.
inline int toolBoxInner(int width) { return width - 4 > 12 ? width - 4 : 12; }
inline int toolBoxBodyWidth(int width) { return toolBoxInner(width) - 2; }
inline int toolFlatBodyWidth(int width) { return (width - 4 > 1 ? width - 4 : 1) + 2; }

}  // namespace pellix::tui
