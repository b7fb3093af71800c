/*
 * Cuts text by code points and lays a user message out as marked, wrapped rows.
 */
#include "pellix/modes/swarm_detail.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::modes::swarm_detail {

namespace text = talmo::base::text;

std::string truncateLineSafe(std::string_view s, int n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t size = 0;
    (void)text::DecodeRune(s.substr(i), &size);
    // Moves on by at least one byte, so a byte that doesn't decode can't stall the loop.
    i += std::max<size_t>(size, 1);
  }
  const int count = static_cast<int>(starts.size());
  if (count <= n) return std::string(s);
  if (n <= 3) return std::string(static_cast<size_t>(std::max(n, 0)), '.');
  // Cuts at the byte where a code point starts: "abcdefgh" with n = 5 keeps two and becomes
  // "ab...".
  return std::string(s.substr(0, starts[static_cast<size_t>(n - 3)])) + "...";
}

std::vector<std::string> btwUserBubbleRows(std::string_view question, int w, bool compact, const tui::Theme& theme) {
  // The two leading blanks of each row lie outside `w`. The normal form wraps two columns earlier
  // than the compact one, and at least one column is left on a very narrow screen.
  const int wrapAt = std::max(1, compact ? w - 2 : w - 4);
  std::vector<std::string> pieces;
  for (const auto& line : text::Split(question, "\n")) {
    for (auto& piece : tui::wrapANSILine(line, wrapAt)) pieces.push_back(std::move(piece));
  }
  std::vector<std::string> rows;
  if (compact) {
    for (const auto& p : pieces) rows.push_back("  " + theme.FG256(theme.Accent, "▌ ") + theme.FG256(theme.Muted, p));
    return rows;
  }
  const std::string mark =
      tui::sgrBGColor(theme.UserBubbleBG) + tui::sgrFG(theme.Accent) + "▌ " + std::string(tui::kReset);
  const auto row = [&](std::string_view p) { return "  " + mark + theme.UserBubble(p, w - 2); };
  rows.push_back(row(""));
  for (const auto& p : pieces) rows.push_back(row(p));
  rows.push_back(row(""));
  return rows;
}

}  // namespace pellix::modes::swarm_detail
