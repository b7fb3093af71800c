/*
 * Draws the frame rows that dialogs share and lays out their body text. Headers and rules are
 * built from one rule character, and padDialogFrame later finds them again by that character once
 * the colours are stripped, so drawing and recognising must change together. Body text goes
 * through wrapDialogTextRows, which applies the common width and indent.
 */
#include "pellix/modes/dialog_frame.h"

#include <algorithm>

#include "pellix/modes/text.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace {

constexpr std::string_view kRuleChar = "─";

bool isBlankRow(std::string_view row) {
  const std::string plain = stripANSIBytes(row);
  return plain.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

// The fill is counted in screen columns, not bytes: the title "Model" at width 20 takes 9 columns
// with its lead and blank, so 11 rule characters follow. A title too wide for the row is left
// uncut.
std::string frameHeaderColor(std::string_view title, int width, int color, const tui::Theme& theme) {
  std::string text = "── ";
  text += title;
  text += ' ';
  if (width > 0) {
    const int fill = width - tui::visibleWidth(text);
    for (int i = 0; i < fill; ++i) text += kRuleChar;
  }
  return theme.FG256(color, text);
}

std::string frameHeader(std::string_view title, int width, const tui::Theme& theme) {
  return frameHeaderColor(title, width, theme.Muted, theme);
}

std::string frameRuleColor(int width, int color, const tui::Theme& theme) {
  std::string text;
  const int n = width > 0 ? width : 1;
  text.reserve(static_cast<size_t>(n) * kRuleChar.size());
  for (int i = 0; i < n; ++i) text += kRuleChar;
  return theme.FG256(color, text);
}

std::string frameRule(int width, const tui::Theme& theme) { return frameRuleColor(width, theme.Muted, theme); }

bool isFrameHeaderLine(std::string_view row) {
  const std::string plain = stripANSIBytes(row);
  // 7 is a byte count: two rule characters of three bytes each and one blank.
  return plain.size() >= 7 && plain.starts_with("── ");
}

bool isFrameRuleLine(std::string_view row) {
  const std::string plain = stripANSIBytes(row);
  std::string_view plain_view = plain;
  if (plain_view.empty()) return false;
  while (plain_view.starts_with(kRuleChar)) plain_view.remove_prefix(kRuleChar.size());
  return plain_view.empty();
}

std::vector<std::string> padDialogFrame(const std::vector<std::string>& rows) {
  if (rows.empty()) return rows;
  std::vector<std::string> out = rows;
  // The header is padded first, so a bare header and rule share one blank row: after this insert
  // the row above the rule is already blank.
  if (isFrameHeaderLine(out[0]) && (out.size() == 1 || !isBlankRow(out[1]))) out.insert(out.begin() + 1, "");
  if (out.size() >= 2 && isFrameRuleLine(out.back()) && !isBlankRow(out[out.size() - 2])) {
    out.insert(out.end() - 1, "");
  }
  return out;
}

int dialogTextWidth(int width) { return width - 4 < 1 ? 1 : width - 4; }

std::vector<std::string> wrapDialogTextRows(std::string_view text, int width) {
  const int w = dialogTextWidth(width);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.front() == '\x1c') line.remove_prefix(1);
    for (auto& piece : tui::WrapANSILine(line, w)) out.push_back("    " + piece);
    if (nl == std::string_view::npos) break;
    // After a final newline start equals text.size(), where substr is still valid and gives one
    // last empty line.
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> renderDialogMarkdownRows(std::string_view text, int width, const tui::Theme& theme) {
  return wrapDialogTextRows(
      tui::RenderMarkdown(tui::stripTerminalControls(text, true, true), dialogTextWidth(width), theme), width);
}

DialogWindow centeredWindow(int cursor, int n, int size) {
  if (n <= size) return {0, n};
  // With size 8 and n 30, cursor 10 gives [6, 14) and cursor 29 gives [22, 30).
  const int first = std::clamp(cursor - size / 2, 0, n - size);
  return {first, first + size};
}

std::string filterCountLine(std::string_view query, int n, const tui::Theme& theme) {
  return theme.FG256(theme.Muted, "filter: " + std::string(query) + " (" + std::to_string(n) +
                                      (n == 1 ? " match)" : " matches)"));
}

}  // namespace pellix::modes
