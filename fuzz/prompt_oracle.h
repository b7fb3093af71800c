// The oracle the prompt fuzz targets share: a prompt said to wait is checked on the screen itself,
// apart from the rule that found it, and the screen sizes the targets draw on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "fuzz_support.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"

namespace talmo::fuzz {

// Sizes a terminal may report (columns, rows): none at all, one cell, very wide, very tall and
// the common ones.
inline constexpr std::pair<int, int> kPromptScreenSizes[] = {{0, 0}, {1, 1}, {80, 24}, {100, 30},
                                                             {1000, 5}, {20, 1000}, {500, 200}, {7, 3}};

inline std::string ScreenRows(const ptydetect::ScreenText& s, int from, int to) {
  std::string out;
  for (int y = from; y <= to; ++y) {
    if (y > from) out += '\n';
    out += s.Row(y);
  }
  return out;
}

// The prompt is on the screen as it says: its rows hold its text (only its last row may have
// grown, by blanks unless it is a menu), the cursor is on its last row (a menu's: at most a few
// rows below), and no prompt stands in the rows below the cursor.
inline void CheckPromptWaits(const ptydetect::Adapter& adapter, const ptydetect::ScreenText& s,
                             const ptydetect::PromptAction& p) {
  TALMO_FUZZ_CHECK(p.Row >= 0 && p.Row <= p.LastRow && p.LastRow < s.Height(), p.Lines);
  const std::string rows = ScreenRows(s, p.Row, p.LastRow);
  TALMO_FUZZ_CHECK(rows.starts_with(p.Lines) && rows.find('\n', p.Lines.size()) == std::string::npos, rows, p.Lines);
  if (p.Menu) {
    TALMO_FUZZ_CHECK(s.CursorRow >= p.LastRow && s.CursorRow <= p.LastRow + 6, p.Lines);
  } else {
    TALMO_FUZZ_CHECK(s.CursorRow == p.LastRow, p.Lines);
    TALMO_FUZZ_CHECK(base::text::TrimSpace(std::string_view(rows).substr(p.Lines.size())).empty(), rows, p.Lines);
  }
  const int below = std::min(s.Height() - 1, s.CursorRow + 20);
  TALMO_FUZZ_CHECK(below <= s.CursorRow || !adapter.Match(ScreenRows(s, s.CursorRow + 1, below)), p.Lines);
  TALMO_FUZZ_CHECK(p.Context.contains("tool") && p.Context.at("tool") == adapter.Name(), p.Lines);
  TALMO_FUZZ_CHECK(p.Context.contains("raw_tail") && p.Context.at("raw_tail").size() <= 400, p.Lines);
}

}  // namespace talmo::fuzz
