// Text helpers of the side dialogs that other parts of the session draw with too: the
// code-point-safe cut, the byte cut that never splits a character, the side chat's question
// bubble, and the scrub that every text coming from outside (an extension, a provider's error)
// goes through before it is drawn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Outside text made safe to draw: every escape sequence and control character except the line
// break is removed (C0, DEL, the C1 range and bytes that are not UTF-8), a tab becomes a blank. With `keepColours`, complete
// colour sequences (ESC "[" digits and ";" "m") stay, since extension panels may colour lines.
std::string stripTerminalControls(std::string_view text, bool keepColours);

}  // namespace pellix::modes
