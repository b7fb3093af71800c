// Text helpers of the side dialogs that other parts of the session draw with too: the
// code-point-safe cut, the byte cut that never splits a character and the side chat's question
// bubble. Text from outside is cleaned with tui::stripTerminalControls before it is drawn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/sanitize.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

// At most `n` code points: a longer text keeps its first n - 3 and gets "..." (n "." when n is 3
// or less).
std::string truncateLineSafe(std::string_view text, int n);

// At most `room` bytes: a longer text keeps its first room - 3 bytes, cut back to the start of the
// character that position falls in, then "...".
std::string cutBytesSafe(std::string_view text, int room);

// The rows of a side-chat question in a bubble `w` columns wide (the dialog width less 2): the
// normal form on the bubble background with a blank margin row above and below; the compact form
// as a marker and muted text.
std::vector<std::string> btwUserBubbleRows(std::string_view question, int w, bool compact, const tui::Theme& theme);

}  // namespace pellix::modes
