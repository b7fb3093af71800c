#include "ptydetect/screen.h"

#include <algorithm>

#include "base/text.h"

namespace talmo::ptydetect {
namespace {

// How many rendered lines the shell examines, and how far a prompt reaches up from its hint row.
constexpr int kSearchRows = 20;
// A selection menu's option rows below its marker.
constexpr int kMenuRows = 6;
// A screen examined more often than this for prompts passed over is judged to hold none.
constexpr int kMaxPassedOver = 8;

int lineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// How much of its last row a placed prompt holds.
size_t lastRowLength(const PromptAction& p) {
  const size_t br = p.Lines.rfind('\n');
  return br == std::string::npos ? p.Lines.size() : p.Lines.size() - br - 1;
}

}  // namespace

ScreenText::ScreenText(std::vector<std::string> rows, int cursorRow, int cursorCol)
    : CursorRow(cursorRow), CursorCol(cursorCol), height_(static_cast<int>(rows.size())) {
  rows_.reserve(rows.size());
  for (auto& r : rows) rows_.emplace_back(std::move(r));
}

ScreenText::ScreenText(int height, std::function<std::string(int)> row, int cursorRow, int cursorCol,
                       long long scrolled)
    : CursorRow(cursorRow),
      CursorCol(cursorCol),
      Scrolled(scrolled),
      height_(std::max(height, 0)),
      read_(std::move(row)),
      rows_(static_cast<size_t>(height_)) {}

const std::string& ScreenText::Row(int y) const {
  static const std::string kNone;
  if (y < 0 || y >= height_) return kNone;
  auto& r = rows_[static_cast<size_t>(y)];
  if (!r) r = read_ ? read_(y) : std::string();
  return *r;
}

std::string ScreenText::Rows(int from, int to) const {
  std::string out;
  for (int y = from; y <= to; ++y) {
    if (y > from) out += '\n';
    out += Row(y);
  }
  return out;
}

int ScreenText::LastRow() const {
  const int cursor = std::max(CursorRow, 0);
  for (int y = height_ - 1; y > cursor; --y) {
    if (!Row(y).empty()) return y;
  }
  return cursor;
}

bool EndsInMenu(std::string_view matched) { return matched.ends_with("❯"); }

std::string PromptKey(const PromptAction& prompt) {
  auto cmd = prompt.Context.find("command");
  return prompt.Description + '\x1f' + (cmd == prompt.Context.end() ? std::string() : cmd->second);
}

void PlaceAtCursor(PromptAction& prompt, std::string_view matched, const ScreenText& screen) {
  prompt.LastRow = std::max(screen.CursorRow, 0);
  prompt.Row = std::max(prompt.LastRow - std::min(lineBreaks(matched), kSearchRows - 1), 0);
  prompt.Menu = EndsInMenu(matched);
  prompt.Scrolled = screen.Scrolled;
  prompt.Lines = prompt.Row < prompt.LastRow ? screen.Rows(prompt.Row, prompt.LastRow - 1) + '\n' : std::string();
  // The hint row up to the cursor: what stood further right was there before the prompt.
  std::string_view last = screen.Row(prompt.LastRow);
  if (screen.CursorCol >= 0) {
    size_t cut = 0;
    for (int col = 0; col < screen.CursorCol && cut < last.size(); ++col) {
      size_t n = 1;
      (void)base::text::DecodeRune(last.substr(cut), &n);
      cut += std::max<size_t>(n, 1);
    }
    last = last.substr(0, cut);
  }
  while (last.ends_with(' ')) last.remove_suffix(1);
  prompt.Lines += last;
}

std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen, int fromRow) {
  const int last = screen.LastRow();
  const int top = std::max({0, fromRow, last - kSearchRows + 1});
  if (top > last) return std::nullopt;
  const std::string text = screen.Rows(top, last);
  size_t from = 0;
  for (int round = 0; round < kMaxPassedOver && from < text.size(); ++round) {
    const std::string_view examined = std::string_view(text).substr(from);
    auto m = adapter.Match(examined);
    if (!m) return std::nullopt;
    const std::string_view matched = examined.substr(m->Start, m->End - m->Start);
    // A complete prompt inside the match, before its last hint: the output went on after it.
    size_t passed = 0;
    for (size_t h : AnswerHintEnds(matched)) {
      if (h < matched.size() && adapter.Match(matched.substr(0, h))) {
        passed = h;
        break;
      }
    }
    if (passed > 0) {
      from += m->Start + passed;
      continue;
    }
    const size_t start = from + m->Start, end = from + m->End;
    const size_t br = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    const size_t rowStart = br == std::string::npos ? 0 : br + 1;
    m->Row = top + lineBreaks(std::string_view(text).substr(0, start));
    m->LastRow = top + lineBreaks(std::string_view(text).substr(0, end));
    m->Menu = EndsInMenu(matched);
    m->Scrolled = screen.Scrolled;
    m->Lines = text.substr(rowStart, end - rowStart);
    if (StillWaits(adapter, screen, *m)) return m;
    // Printed and followed by more output: passed over.
    from = end;
  }
  return std::nullopt;
}

bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& placed) {
  if (placed.Row < 0 || screen.Scrolled != placed.Scrolled) return false;
  const std::string now = screen.Rows(placed.Row, placed.LastRow);
  // Only the last row may have grown, past where the prompt ended on it.
  return now.starts_with(placed.Lines) && now.find('\n', placed.Lines.size()) == std::string::npos;
}

bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& placed) {
  if (!PromptRowsUnchanged(screen, placed)) return false;
  if (placed.Menu) {
    if (screen.CursorRow < placed.LastRow || screen.CursorRow > placed.LastRow + kMenuRows) return false;
  } else if (screen.CursorRow != placed.LastRow ||
             !base::text::TrimSpace(
                  std::string_view(screen.Row(placed.LastRow)).substr(std::min(lastRowLength(placed),
                                                                                 screen.Row(placed.LastRow).size())))
                  .empty()) {
    // The cursor left the hint's row, or something was written after the hint.
    return false;
  }
  const int below = std::min(screen.Height() - 1, screen.CursorRow + kSearchRows);
  return below <= screen.CursorRow || !adapter.Match(screen.Rows(screen.CursorRow + 1, below));
}

bool DecidedPrompt::StillShown(const ScreenText& screen) {
  if (!prompt_) return false;
  if (prompt_->Row >= 0 && !PromptRowsUnchanged(screen, *prompt_)) {
    prompt_.reset();
    return false;
  }
  return true;
}

bool DecidedPrompt::Covers(const PromptAction& prompt) const {
  if (!prompt_) return false;
  if (PromptKey(prompt) == PromptKey(*prompt_)) return true;
  return prompt.Row >= 0 && prompt_->Row >= 0 && prompt.Row <= prompt_->LastRow && prompt.LastRow >= prompt_->Row;
}

int DecidedPrompt::RowAfter() const { return prompt_ && prompt_->Row >= 0 ? prompt_->LastRow + 1 : 0; }

}  // namespace talmo::ptydetect
