// The pieces every framed panel of the shell is built from: the header row, the box content
// (header, blank row, body), the visible window of a line list scrolled back from its newest line,
// the one-column scroll bar and the wrapping of panel lines. Pure functions; the styled parts that
// read the model (box colours, scrollable bodies, the console log strip) are members of the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuiapp/style.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

// Which line list a mouse selection lives in.
inline constexpr selectionScopeKind scopeNone = 0;
inline constexpr selectionScopeKind scopeConsole = 1;
inline constexpr selectionScopeKind scopeAgent = 2;
inline constexpr selectionScopeKind scopeSupervisor = 3;

// Border colours of a panel box by state: idle, pointed at, focused.
inline constexpr std::string_view kPanelIdleColor = "#FFFFFF";
inline constexpr std::string_view kPanelHoverColor = "#8AB4F8";
inline constexpr std::string_view kPanelFocusColor = "#1E3A8A";

// The text cut to n display cells, escape sequences kept and not counted, no ellipsis; empty when
// n <= 0.
std::string clampLine(std::string_view s, int64_t n);

// One row of max(width - 2, 1) cells: left text, blanks, right text flush right; when the two do
// not leave two free cells, left, two blanks and right, cut to that width.
std::string panelHeaderRow(std::string_view left, std::string_view right, int64_t width);

// What goes in a box of inner height `innerHeight`: the header alone below 2 rows, header and body
// at 2, header, a blank row and the body from 3.
std::string renderPanelContent(std::string_view header, std::string_view body, int64_t innerHeight);

// `box` sized to max(width - 2, 1) columns by `innerHeight` rows around renderPanelContent.
std::string renderBoxedPanel(const tuiapp::Style& box, int64_t width, int64_t innerHeight, std::string_view header,
                             std::string_view body);

// The lines shown in `rows` rows with the view `scroll` lines back from the newest (clamped):
// the index of the first shown line and a copy of the shown lines.
std::pair<int64_t, std::vector<std::string>> visiblePanelWindow(const std::vector<std::string>& lines, int64_t rows,
                                                                int64_t scroll);

// One glyph per row: "│" track and a "█" thumb that sits at the bottom at scroll 0 and at the top
// at the largest offset; all track when everything fits.
std::vector<std::string> renderScrollBar(int64_t total, int64_t rows, int64_t scroll);

// Every line word-wrapped at `width` cells (long words broken hard), pieces in order; a copy of
// the lines when width <= 0.
std::vector<std::string> wrapPanelLines(const std::vector<std::string>& lines, int64_t width);

// The parts with `sep` between them (rows of a panel body, words of a line).
template <class It>
std::string joinRows(It first, It last, std::string_view sep = "\n") {
  std::string out;
  for (It it = first; it != last; ++it) {
    if (it != first) out += sep;
    out += *it;
  }
  return out;
}
inline std::string joinRows(const std::vector<std::string>& rows, std::string_view sep = "\n") {
  return joinRows(rows.begin(), rows.end(), sep);
}

}  // namespace talmo::screens
