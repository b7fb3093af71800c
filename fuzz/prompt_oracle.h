// The oracle the prompt fuzz targets share: a prompt said to wait is checked on the screen itself,
// apart from the rule that found it.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"

namespace talmo::fuzz {

inline std::string ScreenRows(const ptydetect::ScreenText& s, int from, int to) {
  std::string out;
  for (int y = from; y <= to; ++y) {
    if (y > from) out += '\n';
    if (y >= 0 && static_cast<size_t>(y) < s.Rows.size()) out += s.Rows[static_cast<size_t>(y)];
  }
  return out;
}

// The prompt is on the screen as it says: its rows hold its text and name its key, the cursor is
// on its last row, no prompt starts below its first row, none stands below the cursor, and one
// that is not a menu ends on the cursor's row with nothing after it.
inline void CheckPromptWaits(const ptydetect::Adapter& adapter, const ptydetect::ScreenText& s,
                             const ptydetect::PromptAction& p) {
  TALMO_FUZZ_CHECK(p.Row >= 0 && p.Row <= p.LastRow && p.LastRow == s.CursorRow, p.Lines);
  TALMO_FUZZ_CHECK(ScreenRows(s, p.Row, p.LastRow) == p.Lines, ScreenRows(s, p.Row, p.LastRow), p.Lines);
  TALMO_FUZZ_CHECK(p.Row == p.LastRow || !adapter.Match(ScreenRows(s, p.Row + 1, p.LastRow)), p.Lines);
  const int last = static_cast<int>(s.Rows.size()) - 1;
  TALMO_FUZZ_CHECK(last <= s.CursorRow || !adapter.Match(ScreenRows(s, s.CursorRow + 1, last)), p.Lines);
  auto own = adapter.Match(p.Lines);
  TALMO_FUZZ_CHECK(own && ptydetect::PromptKey(*own) == ptydetect::PromptKey(p), p.Lines);
  const std::string_view lines = p.Lines;
  if (!lines.substr(0, own->End).ends_with("❯")) {
    TALMO_FUZZ_CHECK(lines.find('\n', own->End) == std::string_view::npos, p.Lines);
    TALMO_FUZZ_CHECK(base::text::TrimSpace(lines.substr(own->End)).empty(), p.Lines);
  }
}

}  // namespace talmo::fuzz
