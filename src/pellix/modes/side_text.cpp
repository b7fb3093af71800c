#include "pellix/modes/side_text.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The end of the escape sequence that starts at `i` (an ESC), and whether it is a plain colour
// sequence (ESC "[" digits and ";" "m").
size_t escapeEnd(std::string_view s, size_t i, bool* colour) {
  *colour = false;
  if (i + 1 >= s.size()) return s.size();
  const char kind = s[i + 1];
  if (kind == '[') {
    size_t j = i + 2;
    bool plain = true;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) {
      if (!((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) plain = false;
      ++j;
    }
    if (j >= s.size()) return s.size();  // unterminated: everything after it goes
    *colour = plain && s[j] == 'm';
    return j + 1;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end at BEL or ESC "\"; an unterminated one takes the rest.
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\x07') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    }
    return s.size();
  }
  // Two-byte forms (ESC "c", ESC "7" ...), with any intermediate bytes before the final one.
  size_t j = i + 1;
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
  return std::min(j + 1, s.size());
}

}  // namespace

std::string truncateLineSafe(std::string_view text, int n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) starts.push_back(i);
  }
  if (n < 0) n = 0;
  if (starts.size() <= static_cast<size_t>(n)) return std::string(text);
  if (n > 3) return std::string(text.substr(0, starts[static_cast<size_t>(n - 3)])) + "...";
  return std::string(static_cast<size_t>(n), '.');
}

std::string cutBytesSafe(std::string_view text, int room) {
  if (room < 0) room = 0;
  if (text.size() <= static_cast<size_t>(room)) return std::string(text);
  size_t cut = static_cast<size_t>(std::max(0, room - 3));
  while (cut > 0 && cut < text.size() && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::vector<std::string> btwUserBubbleRows(std::string_view question, int w, bool compact, const tui::Theme& theme) {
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

std::string stripTerminalControls(std::string_view text, bool keepColours) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      bool colour = false;
      const size_t end = escapeEnd(text, i, &colour);
      if (colour && keepColours) out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += '\n';
      } else if (c == '\t') {
        out += ' ';
      } else if (c >= 0x20 && c != 0x7f) {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = talmo::base::text::DecodeRune(text.substr(i), &n);
    n = std::max<size_t>(n, 1);
    // Bytes that are not UTF-8 and the C1 controls (a lone 0x9B is a CSI to some terminals).
    const bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && !(r >= 0x80 && r <= 0x9f)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace pellix::modes
