/*
 * Shortens text without splitting a UTF-8 character and lays out the side chat's question bubble.
 * Both cuts tell characters apart by their continuation bytes, one limiting code points and the
 * other bytes. The bubble is built separately: the question is split at newlines, wrapped, and
 * then drawn row by row.
 */
#include "pellix/modes/side_text.h"

#include <algorithm>

#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace {

// Bytes after the first in a UTF-8 character have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string truncateLineSafe(std::string_view text, int n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) starts.push_back(i);
  }
  if (n < 0) n = 0;
  if (starts.size() <= static_cast<size_t>(n)) return std::string(text);
  // "hello!" has 6 code points, so with n = 5 it keeps 2 and becomes "he...".
  if (n > 3) return std::string(text.substr(0, starts[static_cast<size_t>(n - 3)])) + "...";
  return std::string(static_cast<size_t>(n), '.');
}

std::string cutBytesSafe(std::string_view text, int room) {
  if (room < 0) room = 0;
  if (text.size() <= static_cast<size_t>(room)) return std::string(text);
  // In "aéxyz" (6 bytes) with room 5 the cut starts at 2, inside "é", and steps back to 1, giving
  // "a...".
  size_t cut = static_cast<size_t>(std::max(0, room - 3));
  while (cut > 0 && cut < text.size() && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::vector<std::string> btwUserBubbleRows(std::string_view question, int w, bool compact, const tui::Theme& theme) {
  // At least 1, so a very narrow dialog never asks for a zero or negative wrap width.
  const int wrapAt = std::max(1, compact ? w - 2 : w - 4);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t nl = question.find('\n', start);
    const std::string_view line =
        question.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    for (auto& p : tui::WrapANSILine(line, wrapAt)) pieces.push_back(std::move(p));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> rows;
  if (compact) {
    for (const auto& p : pieces) rows.push_back("  " + theme.FG256(theme.Accent, "▌ ") + theme.FG256(theme.Muted, p));
    return rows;
  }
  const std::string marker =
      "\x1b[38;5;" + std::to_string(theme.Accent) + "m" + tui::sgrBGColor(theme.UserBubbleBG) + "▌ \x1b[0m";
  const auto row = [&](std::string_view p) { return "  " + marker + theme.UserBubble(p, w - 2); };
  rows.push_back(row(""));
  for (const auto& p : pieces) rows.push_back(row(p));
  rows.push_back(row(""));
  return rows;
}

}  // namespace pellix::modes
