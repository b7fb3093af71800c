// Markdown as models write it, turned into styled terminal text: headings, quotes, list items,
// inline code, bold and italic, fenced code blocks (coloured by the highlighter) and pipe tables
// fitted to a width. Line-oriented: every other line stays one line, nothing is reflowed or
// wrapped here (callers wrap each line themselves); only tables use the width.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::tui {

// The rendered text, lines separated by line feeds, without trailing line feeds. A width of 0
// or less fits tables to 80 cells. Never fails.
std::string RenderMarkdown(std::string_view text, int width, const Theme& theme);

// One line with its inline code, bold and italic spans styled.
std::string renderInline(std::string_view text, const Theme& theme);

enum tableAlign : int { alignLeft = 0, alignCenter = 1, alignRight = 2 };

// A header row of at least two cells over a separator line with as many cells.
bool looksLikeTableHeader(std::string_view line, std::string_view next);
// The trimmed cells of a "|"-separated row (outer bars optional; "\|" is a literal bar); no
// cells for a line without any bar.
std::vector<std::string> splitTableRow(std::string_view line);
// Splits at bars not preceded by a backslash; always one cell more than the bars split at.
std::vector<std::string> splitUnescapedPipes(std::string_view text);
// The column alignments of a separator line (":---", "---:", ":---:"); none when the line has
// fewer than two cells or a cell that is not a rule of at least three dashes.
std::optional<std::vector<tableAlign>> parseTableSeparator(std::string_view line);
// The output lines of a table given as its header, separator and body lines.
std::vector<std::string> renderTable(const std::vector<std::string>& lines, int width,
                                     const Theme& theme);
// Shrinks the widest columns, one cell at a time, until the table fits `width` or every column
// is down to three cells.
void fitTableWidths(std::vector<int>& widths, int width);
std::vector<std::string> renderTableRow(const std::vector<std::string>& cells,
                                        const std::vector<int>& widths,
                                        const std::vector<tableAlign>& aligns, const Theme& theme,
                                        bool header);
std::string renderTableSeparator(const std::vector<int>& widths,
                                 const std::vector<tableAlign>& aligns, const Theme& theme);
// The text padded with blanks to `width` cells as aligned; a text as wide or wider is unchanged.
std::string alignCell(std::string_view text, int width, tableAlign align);

}  // namespace pellix::tui
