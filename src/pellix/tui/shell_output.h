// Raw terminal output of shell commands made fit for the transcript: escape sequences, control
// characters and invalid bytes removed, carriage-return redraws split into lines, TABs expanded;
// and the shell tool's transcript ("$ command", output, "[exit ...]") drawn as body lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::tui {

// One line (no line feeds or carriage returns) as plain printable text: escape sequences,
// control characters and bytes that are not UTF-8 dropped, TABs expanded to 8-column stops.
std::string normalizeBashOutputLine(std::string_view line);

// Every line split at carriage returns and line feeds, each piece cleaned; one empty line for
// no input.
std::vector<std::string> normalizeBashOutputLines(const std::vector<std::string>& lines);

// The shell transcript as body lines: four blanks then one coloured piece each, wrapped to
// width - 4; the "$ " command line in the accent colour, the final "[exit " line muted and the
// rest in `body_color` (the theme's ToolOut or Error).
std::vector<std::string> renderBashResult(const Theme& theme, const std::vector<std::string>& lines,
                                          int width, int body_color);

}  // namespace pellix::tui
