#include "ptydetect/screen.h"

#include <algorithm>

#include "base/text.h"

namespace talmo::ptydetect {
namespace {

// How far above the cursor (or the screen's last row) a prompt is looked for.
constexpr int kSearchRows = 20;
// A selection menu's option rows below its marker.
constexpr int kMenuRows = 6;
constexpr std::string_view kMenuMarker = "❯";

std::string_view rowAt(const ScreenText& s, int y) {
  return y >= 0 && static_cast<size_t>(y) < s.Rows.size() ? std::string_view(s.Rows[static_cast<size_t>(y)])
                                                          : std::string_view();
}

std::string joinRows(const ScreenText& s, int from, int to) {
  std::string out;
  for (int y = from; y <= to; ++y) {
    if (y > from) out += '\n';
    out += rowAt(s, y);
  }
  return out;
}

// The prompt that starts lowest in rows [top, bottom]: from the bottom row up, the first start
// row whose text holds a match. Its match starts on that row (the rows below held none). The
// text examined is returned beside it.
std::optional<std::pair<PromptAction, int>> lowestPrompt(const Adapter& adapter, const ScreenText& s, int top,
                                                         int bottom, std::string* text) {
  if (bottom < top || !adapter.Match(joinRows(s, top, bottom))) return std::nullopt;
  for (int from = bottom; from >= top; --from) {
    std::string t = joinRows(s, from, bottom);
    if (auto m = adapter.Match(t)) {
      *text = std::move(t);
      return std::pair{std::move(*m), from};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PromptKey(const PromptAction& prompt) {
  auto cmd = prompt.Context.find("command");
  return prompt.Description + '\x1f' + (cmd == prompt.Context.end() ? std::string() : cmd->second);
}

std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen) {
  const int cursor = std::max(screen.CursorRow, 0);
  std::string text;
  auto found = lowestPrompt(adapter, screen, std::max(cursor - kSearchRows + 1, 0), cursor, &text);
  if (!found) return std::nullopt;
  auto& [prompt, row] = *found;
  const size_t end = std::min(prompt.End, text.size());
  const std::string_view matched = std::string_view(text).substr(0, end);
  const int endRow = row + static_cast<int>(std::count(matched.begin(), matched.end(), '\n'));
  if (matched.ends_with(kMenuMarker)) {
    if (cursor - endRow > kMenuRows) return std::nullopt;
  } else if (endRow != cursor || !base::text::TrimSpace(std::string_view(text).substr(end)).empty()) {
    // Text after the answer hint, or the cursor on a later row: the prompt was printed and the
    // output went on.
    return std::nullopt;
  }
  // A prompt below the cursor makes this one not the last.
  const int last = static_cast<int>(screen.Rows.size()) - 1;
  if (last > cursor && adapter.Match(joinRows(screen, cursor + 1, last))) return std::nullopt;
  prompt.Row = row;
  prompt.LastRow = cursor;
  prompt.Lines = std::move(text);
  return std::move(prompt);
}

bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& asked) {
  return asked.Row >= 0 && joinRows(screen, asked.Row, asked.LastRow) == asked.Lines;
}

bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& asked) {
  auto now = WaitingPrompt(adapter, screen);
  if (!now || PromptKey(*now) != PromptKey(asked)) return false;
  // A prompt not found on a screen has no place to compare.
  return asked.Row < 0 || (now->Row == asked.Row && now->LastRow == asked.LastRow && now->Lines == asked.Lines);
}

bool PromptShown(const Adapter& adapter, const ScreenText& screen, std::string_view key) {
  const int cursor = std::max(screen.CursorRow, 0);
  const int bottom = std::max(static_cast<int>(screen.Rows.size()) - 1, cursor);
  const int top = std::max(cursor - kSearchRows + 1, 0);
  if (!adapter.Match(joinRows(screen, top, bottom))) return false;
  // Every start row, to the bottom and to the cursor's row (as WaitingPrompt looks), since one
  // prompt's match may reach over the next one's.
  auto shows = [&](int from, int to) {
    auto m = adapter.Match(joinRows(screen, from, to));
    return m && PromptKey(*m) == key;
  };
  for (int from = bottom; from >= top; --from) {
    if (shows(from, bottom) || (from <= cursor && cursor < bottom && shows(from, cursor))) return true;
  }
  return false;
}

}  // namespace talmo::ptydetect
