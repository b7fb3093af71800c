// Text helpers the swarm console shares with the other dialogs: a code-point-safe cut and the
// user-message bubble of the side chat.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes::swarm_detail {

// At most `n` code points: a longer text keeps its first n - 3 and "...", or becomes n dots
// when n is 3 or less.
std::string truncateLineSafe(std::string_view text, int n);

// A user message as bubble rows for a bubble `w` columns wide: the normal form has a blank margin
// row above and below and the text on the bubble colours; the compact form is the accent mark
// and the text in the muted colour.
std::vector<std::string> btwUserBubbleRows(std::string_view text, int w, bool compact, const tui::Theme& theme);

}  // namespace pellix::modes::swarm_detail
