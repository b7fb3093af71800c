// The bottom of the harness screen: the input style, where the status line and the working
// indicator sit, the framed input rows, and the cursor-colour sequence.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::tui {

// "block", "lines" or "plain" (the default for anything unknown).
std::string NormalizeInputStyle(std::string_view value);
// "below_input" or "above_input" (the default for anything unknown).
std::string NormalizeStatusPosition(std::string_view value);
std::string NormalizeWorkingPosition(std::string_view value);

// The editor rows between two muted horizontal rules ("lines" style).
std::vector<std::string> InputLines(const std::vector<std::string>& rows, int width,
                                    const Theme& theme);
// The editor rows as a bubble with an accent bar, one blank bubble row above and below ("block").
std::vector<std::string> InputBlock(const std::vector<std::string>& rows, int width,
                                    const Theme& theme);

// OSC 12 setting the cursor colour to palette entry `index` (clamped to 0..255).
std::string CursorColor256(int index);
// The xterm palette: 16 standard colours, the 6x6x6 cube and the grey ramp.
std::tuple<int, int, int> xterm256RGB(int index);

}  // namespace pellix::tui
