#include "ptydetect/screen.h"

#include <algorithm>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/forms.h"
#include "vteterm/terminal.h"

namespace talmo::ptydetect {
namespace {

// How many rendered lines are examined, up from the last one.
constexpr int kSearchRows = 20;
// A selection menu's option rows below its marker.
constexpr int kMenuRows = 6;
// A repeat of the prompt decided last within this long is the same request.
constexpr auto kRepeat = std::chrono::seconds(2);

// The rows' text as lines, and where each row starts in it.
struct Lines {
  std::string text;
  std::vector<size_t> rowStart;  // rowStart[i]: offset of row top+i
  int top = 0;

  int rowOf(size_t offset) const {
    auto it = std::upper_bound(rowStart.begin(), rowStart.end(), offset);
    return top + static_cast<int>(it - rowStart.begin()) - 1;
  }
};

// Whether a row's first character takes two columns.
bool startsWide(const std::string& row) {
  if (row.empty()) return false;
  const auto b = static_cast<unsigned char>(row[0]);
  const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
  return base::term::StringWidth(std::string_view(row).substr(0, std::min(n, row.size()))) == 2;
}

Lines linesOf(const ScreenText& s, int from, int to) {
  Lines l;
  l.top = from;
  for (int y = from; y <= to; ++y) {
    if (y > from && !s.Wraps(y - 1)) l.text += '\n';
    l.rowStart.push_back(l.text.size());
    l.text += s.Row(y);
    // A row the terminal wrapped was filled to its edge: the blanks it ends in were written,
    // except the last column a wide character did not fit in.
    if (y < to && s.Wraps(y)) {
      int w = base::term::StringWidth(s.Row(y));
      if (w + 1 == s.Width && startsWide(s.Row(y + 1))) w = s.Width;
      for (; w < s.Width; ++w) l.text += ' ';
    }
  }
  return l;
}

// How many rows the screen moved up since a prompt was placed; -1 when it cannot be told.
long long shiftSince(const ScreenText& screen, const PromptAction& placed) {
  const long long d = screen.Scrolled - placed.Scrolled;
  return d < 0 ? -1 : d;
}

// Where a placed prompt's rows stand now; false when they scrolled away.
bool rowsNow(const ScreenText& screen, const PromptAction& placed, int& row, int& lastRow) {
  const long long d = shiftSince(screen, placed);
  if (d < 0 || placed.Row < 0 || d > placed.Row) return false;
  row = placed.Row - static_cast<int>(d);
  lastRow = placed.LastRow - static_cast<int>(d);
  return true;
}

// claude writes the command's words into its menu's "don't ask again for ..." option: a marker on
// an option's row below the one marked is those words, not a menu's. The marked row, or -1.
int claudeMarkedRow(const Adapter& adapter, const ScreenText& s, int y) {
  if (adapter.Name() != "claude") return -1;
  for (int r = y; r >= 0 && y - r <= 2 * kMenuRows; --r) {
    const std::string& row = s.Row(r);
    if (row.starts_with(" ❯ ")) return r == y ? -1 : r;
    const bool option = row.starts_with("   ") && forms::NumberedOption(std::string_view(row).substr(3));
    const bool more = row.starts_with("      ") && row.size() > 6 && row[6] != ' ';
    if (!option && !more) return -1;
  }
  return -1;
}

constexpr const char* kEchoedMarker =
    "the command's words put a mark of this CLI's menu among its option rows: the command holds this CLI's own prompt rows";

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

ScreenText::ScreenText(int height, KeptRows rows, int cursorRow, int cursorCol, long long scrolled)
    : CursorRow(cursorRow), CursorCol(cursorCol), Scrolled(scrolled), height_(std::max(height, 0)),
      kept_(std::move(rows.row)), lastText_(std::move(rows.lastText)) {}

const std::string& ScreenText::Row(int y) const {
  static const std::string kNone;
  if (y < 0 || y >= height_) return kNone;
  if (kept_) return kept_(y);
  auto& r = rows_[static_cast<size_t>(y)];
  if (!r) r = read_ ? read_(y) : std::string();
  return *r;
}

bool ScreenText::Wraps(int y) const { return RowWraps && y >= 0 && y + 1 < height_ && RowWraps(y); }

std::string ScreenText::Rows(int from, int to) const { return linesOf(*this, from, to).text; }

int ScreenText::LastRow() const {
  const int cursor = std::max(CursorRow, 0);
  if (lastText_) return std::max(lastText_(cursor + 1), cursor);
  for (int y = height_ - 1; y > cursor; --y) {
    if (!Row(y).empty()) return y;
  }
  return cursor;
}

namespace {

// claude on a wide screen, once a file changed, draws its panel of changed files right of the
// conversation: a bar "│" in the same column of every row, its close mark "✕" on the top row. Its
// forms then stand left of the bar, as wide as the conversation. The bar's column, or -1.
int claudePanelBar(const vteterm::VirtualTerminal& t) {
  constexpr int kNarrowest = 40;
  const int w = t.Width(), h = t.Height();
  if (w < 2 * kNarrowest || h < 2) return -1;
  const auto top = t.RowCells(0);
  int close = w - 1;
  while (close > kNarrowest && (top[static_cast<size_t>(close)] == vteterm::kBlankCell || top[static_cast<size_t>(close)] == U' ')) --close;
  if (top[static_cast<size_t>(close)] != U'\u2715') return -1;
  for (int x = close - 1; x >= kNarrowest; --x) {
    bool bar = true;
    for (int y = 0; y < h && bar; ++y) bar = t.CellAt(x, y) == U'\u2502';
    if (bar) return x;
  }
  return -1;
}

}  // namespace

ScreenText TerminalScreen(const vteterm::VirtualTerminal& term) {
  const vteterm::VirtualTerminal* t = &term;
  auto [x, y] = t->CursorXY();
  // Beside claude's panel only the conversation is read: the rows up to the bar.
  const int bar = claudePanelBar(term);
  const int width = bar > 0 ? bar : t->Width();
  ScreenText shown =
      bar > 0 ? ScreenText(t->Height(), [t, bar](int row) { return t->RowTextUpTo(row, bar); }, y, x, t->ScrolledOff())
              : ScreenText(t->Height(),
                           ScreenText::KeptRows{[t](int row) -> const std::string& { return t->RowText(row); },
                                                [t](int from) { return t->LastTextRow(from); }},
                           y, x, t->ScrolledOff());
  shown.Width = width;
  shown.CursorHidden = t->CursorHidden();
  shown.RowWraps = [t](int row) { return t->RowWrapped(row); };
  shown.RowHasUnseen = [t](int row) { return t->RowHasUnseen(row); };
  shown.RowStray = [t](int row) { return t->RowStray(row); };
  shown.RowOutsideFrames = [t](int row) { return t->RowOutsideFrames(row); };
  shown.CellBackground = [t, width](int row, int col) {
    return col >= 0 && col < width ? t->RowAttrs(row)[static_cast<size_t>(col)].bg : 0u;
  };
  shown.CellBold = [t, width](int row, int col) {
    return col >= 0 && col < width && t->RowAttrs(row)[static_cast<size_t>(col)].bold;
  };
  shown.Writes = t->Writes();
  shown.RowWritten = [t](int row) { return t->RowWritten(row); };
  return shown;
}

std::string PromptKey(const PromptAction& prompt) {
  auto cmd = prompt.Context.find("command");
  if (cmd != prompt.Context.end()) return prompt.Description + '\x1f' + cmd->second;
  if (!prompt.Readings.empty()) {
    std::string key = prompt.Description;
    for (const auto& r : prompt.Readings) key += '\x1d' + r;
    return key;
  }
  // Without a command (refused, or left to the user) the text of its rows tells one prompt from
  // the next: two prompts of a kind are not the same one redrawn for lacking a command. Blanks,
  // line ends and the box's drawing are left out, so the prompt drawn again at another width (a
  // resize) keeps its key.
  std::string text;
  const std::string_view lines = prompt.Lines;
  for (size_t i = 0; i < lines.size();) {
    size_t n = 1;
    const char32_t r = base::text::DecodeRune(lines.substr(i), &n);
    const bool boxDrawing = r >= 0x2500 && r <= 0x257F;
    if (!boxDrawing && r != ' ' && r != '\t' && r != '\n' && r != 0xA0) text.append(lines, i, n);
    i += n;
  }
  return prompt.Description + '\x1f' + '\x1e' + text;
}

namespace {

// The prompt waiting at or above `bottom`, read from rows `top`..`last`.
std::optional<PromptAction> readWaiting(const Adapter& adapter, const ScreenText& screen, int fromRow, int top,
                                        int last, int bottom) {
  if (top > last || top > bottom) return std::nullopt;
  const Lines lines = linesOf(screen, top, last);
  const std::vector<size_t> hints = adapter.HintEnds(lines.text);
  // The latest hint at or above that row; a prompt below it is the output going on.
  std::optional<size_t> waiting;
  bool echoed = false;
  for (auto it = hints.rbegin(); it != hints.rend(); ++it) {
    const int row = lines.rowOf(*it - 1);
    if (claudeMarkedRow(adapter, screen, row) >= top) {
      echoed = true;  // the menu's own marker stands above it
      continue;
    }
    if (row > bottom) {
      if (adapter.Read(lines.text, *it, false)) return std::nullopt;
      continue;
    }
    waiting = *it;
    break;
  }
  if (!waiting) return std::nullopt;
  // The lines read begin inside earlier output when more stands above them than was read (the
  // lines of the prompt decided last are not that).
  const bool cut = top > fromRow ? !screen.Row(top - 1).empty() : top == 0 && screen.Scrolled > 0;
  auto p = adapter.Read(lines.text, *waiting, cut);
  if (!p) return std::nullopt;
  const size_t start = std::min(p->Start, *waiting);
  p->Row = lines.rowOf(start);
  p->LastRow = lines.rowOf(*waiting - 1);
  p->Scrolled = screen.Scrolled;
  const size_t rowStart = lines.rowStart[static_cast<size_t>(p->Row - top)];
  p->Lines = lines.text.substr(rowStart, *waiting - rowStart);
  ReadBoxCommand(*p, screen);
  if (echoed && p->Refusal.empty() && p->Unread.empty()) {
    p->Context.erase("command");
    p->Readings.clear();
    p->YesKeys.clear();
    p->Refusal = kEchoedMarker;
  }
  return p;
}

}  // namespace

std::optional<PromptAction> WaitingPrompt(const Adapter& adapter, const ScreenText& screen, int fromRow) {
  const int cursor = std::max(screen.CursorRow, 0);
  if (cursor >= screen.Height()) return std::nullopt;
  const int last = screen.LastRow();
  // The row a prompt waits down to: the cursor's, or with the cursor hidden the last one written.
  const int bottom = screen.CursorHidden ? last : cursor;
  const int top = std::max({0, fromRow, last - kSearchRows + 1});
  // A hint can only wait on the cursor's row or, for a menu, a few rows above it (with the cursor
  // hidden, anywhere in the lines read: a menu's options may wrap below its marker): nothing else
  // is read unless one stands there.
  const int hintTop = screen.CursorHidden ? top : std::max({0, fromRow, bottom - kMenuRows});
  if (hintTop > bottom || adapter.HintEnds(screen.Rows(hintTop, bottom)).empty()) return std::nullopt;

  auto p = readWaiting(adapter, screen, fromRow, top, last, bottom);
  // A prompt taller than the last lines (a command of many rows, a menu under a long output) is
  // read again from the whole screen before it is refused or read as another kind.
  const int whole = std::max(0, fromRow);
  if (top > whole && p && (!p->Refusal.empty() || !p->Unread.empty())) {
    if (auto again = readWaiting(adapter, screen, fromRow, whole, last, bottom)) p = std::move(again);
  }
  // The CLI's approval form waits at the bottom and no pattern reads it: left to the user.
  if (!p) {
    p = forms::UnreadForm(adapter.Name(), screen);
    if (!p || p->Row < fromRow) return std::nullopt;
  }
  // claude's box whose head the whole screen does not show: still being drawn (claude draws it
  // from the bottom up) unless its command's rows reach the top of the screen or its form waits
  // at the bottom (its key hint the last row). Taller than the screen, it is a prompt whose
  // command cannot be read, left to the user unjudged.
  if (p->Refusal == kBoxHeadNotShown) {
    bool taller = p->Row > 0;
    for (int y = 0; taller && y < p->Row; ++y) taller = screen.Row(y).starts_with(" │");
    if (!taller && !forms::FormAtBottom(adapter.Name(), screen)) return std::nullopt;
    p->Refusal.clear();
    p->Context.erase("command");
    p->Readings.clear();
    p->Unread = std::string(kBoxHeadNotShown) + ": its command cannot be read";
  }
  // Only a prompt its CLI's form shows waiting is answered, asked or recorded; each form is read
  // with its CLI's own geometry.
  if (forms::Judge(adapter.Name(), *p, screen) == forms::Seen::kNoPrompt) return std::nullopt;
  if (!p->Refusal.empty() || !p->Unread.empty()) {
    p->YesKeys.clear();  // never approved by typing
  } else if (p->Menu && p->YesKeys.empty()) {
    p->YesKeys = PlainYesKey(screen, *p);
  }
  if (!StillWaits(adapter, screen, *p)) return std::nullopt;
  return p;
}

bool PromptRowsUnchanged(const ScreenText& screen, const PromptAction& placed) {
  int row = 0, lastRow = 0;
  if (!rowsNow(screen, placed, row, lastRow)) return false;
  const std::string now = screen.Rows(row, lastRow);
  // Only the last row may have grown, past where the prompt ended on it.
  if (!now.starts_with(placed.Lines) || now.find('\n', placed.Lines.size()) != std::string::npos) return false;
  // Bytes written into its rows since it was read that the text does not show make it another
  // drawing, though it reads the same.
  const auto tool = placed.Context.find("tool");
  return !placed.Refusal.empty() || tool == placed.Context.end() ||
         UnaccountedWrites(screen, row, lastRow, tool->second).empty();
}

bool StillWaits(const Adapter& adapter, const ScreenText& screen, const PromptAction& placed) {
  if (!PromptRowsUnchanged(screen, placed)) return false;
  int row = 0, lastRow = 0;
  (void)rowsNow(screen, placed, row, lastRow);
  if (placed.Menu) {
    const bool near = screen.CursorRow >= lastRow && screen.CursorRow <= lastRow + kMenuRows;
    if (!near && !screen.CursorHidden) return false;
  } else {
    // The cursor left the hint's row, or something was written after the hint.
    if (screen.CursorRow != lastRow) return false;
    const std::string tail = screen.Rows(row, lastRow).substr(placed.Lines.size());
    if (!base::text::TrimSpace(tail).empty()) return false;
  }
  // No answer hint after its own, down to the last row written: then the prompt was read from
  // part of what the CLI drew (a hint inside its command), or another prompt stands below it,
  // whether or not the rows read show that one whole.
  const Lines all = linesOf(screen, row, std::max(lastRow, screen.LastRow()));
  if (all.text.size() < placed.Lines.size()) return true;
  for (size_t end : adapter.HintEnds(all.text, placed.Lines.size())) {
    // A refused claude menu's marker echoed among its option rows is no prompt below it.
    if (placed.Refusal.empty() || claudeMarkedRow(adapter, screen, all.rowOf(end - 1)) != lastRow) return false;
  }
  return true;
}

// Whether row y holds buttons "Allow once", "Allow always" and "Reject" with "Allow once" the one
// highlighted: its background unlike the other two's, which match.
static bool HighlightedAllowOnce(const ScreenText& screen, int y) {
  if (!screen.CellBackground) return false;
  const std::string lower = base::text::ToLower(screen.Row(y));
  const size_t once = lower.find("allow once"), always = lower.find("allow always"), reject = lower.find("reject");
  if (once == std::string::npos || always == std::string::npos || reject == std::string::npos) return false;
  const std::string& text = screen.Row(y);
  auto background = [&](size_t at) {
    return screen.CellBackground(y, base::term::StringWidth(std::string_view(text).substr(0, at)));
  };
  const uint32_t a = background(once), b = background(always), c = background(reject);
  return a != b && b == c;
}

std::string PlainYesKey(const ScreenText& screen, const PromptAction& placed) {
  int row = 0, lastRow = 0;
  if (!rowsNow(screen, placed, row, lastRow)) return {};
  // The menu's first option: the row numbered 1 nearest its hint (on or below it first, then
  // above it within the prompt), so that text the agent wrote higher up is never taken for it.
  auto firstOption = [&](int y) -> std::optional<std::string> {
    std::string_view r = base::text::TrimSpace(screen.Row(y));
    for (std::string_view marker : {"❯", "›", ">"}) {
      if (r.starts_with(marker)) r = base::text::TrimSpace(r.substr(marker.size()));
    }
    if (!r.starts_with("1.")) return std::nullopt;
    return base::text::ToLower(base::text::TrimSpace(r.substr(2)));
  };
  std::optional<std::string> option;
  for (int y = lastRow; !option && y <= lastRow + kMenuRows && y < screen.Height(); ++y) option = firstOption(y);
  for (int y = lastRow - 1; !option && y >= std::max(row, lastRow - kMenuRows); --y) option = firstOption(y);
  if (!option) return HighlightedAllowOnce(screen, lastRow) ? "\r" : std::string();
  // The plain yes answers this request only; "yes, and ..." options stand for later ones too.
  for (std::string_view plain : {"yes", "yes, proceed", "yes, proceed (y)", "allow", "allow once", "approve"}) {
    if (*option == plain) return "1";
  }
  return {};
}

void DecidedPrompt::Remember(const PromptAction& prompt, Time at) {
  prompt_ = prompt;
  at_ = at;
  left_ = false;
  shown_ = true;
  repainted_ = false;
  typed_ = false;
}

void DecidedPrompt::Typed(const ScreenText& screen) {
  // The first key counts: what was drawn after it may already answer it.
  if (!prompt_ || typed_) return;
  typed_ = true;
  typedWrites_ = screen.Writes;
  typedScrolled_ = screen.Scrolled;
}

bool DecidedPrompt::drawnSinceTyped(const ScreenText& screen) const {
  if (!typed_ || !screen.RowWritten) return false;
  if (screen.Scrolled != typedScrolled_) return true;
  int row = 0, lastRow = 0;
  if (!rowsNow(screen, *prompt_, row, lastRow)) return true;
  for (int y = 0; y <= lastRow && y < screen.Height(); ++y) {
    if (screen.RowWritten(y) > typedWrites_) return true;
  }
  return false;
}

bool DecidedPrompt::Update(const Adapter& adapter, const ScreenText& screen, Time now) {
  if (drawing_ && !PromptRowsUnchanged(screen, *drawing_)) drawing_.reset();
  if (!prompt_) return false;
  const bool unchanged = PromptRowsUnchanged(screen, *prompt_);
  if (!shown_ || !unchanged || drawnSinceTyped(screen)) {
    // Gone after it stopped waiting (its answer taken), or after a key was typed at it and the
    // CLI drew there: forgotten. Redrawn while it waited (a repaint, a resize): the same prompt by
    // its key for a while, never by place.
    if ((shown_ && left_) || (!shown_ && left_ && typed_ && !unchanged)) {
      prompt_.reset();
      return false;
    }
    if (shown_) {
      // Only a prompt no key was typed at is followed (observed, left to the user): at one that
      // was answered, rows changing are most likely its answer taken, and the same request soon
      // after is asked anew.
      repainted_ = !left_ && !typed_;
      shown_ = false;
      left_ = true;
      leftAt_ = now;
    }
    if (!covering(now)) prompt_.reset();
    return false;
  }
  if (!left_ && !StillWaits(adapter, screen, *prompt_)) {
    left_ = true;
    leftAt_ = now;
  }
  return true;
}

bool DecidedPrompt::covering(Time now) const { return prompt_ && (!left_ || now - leftAt_ <= kRepeat); }

bool DecidedPrompt::Covers(const PromptAction& prompt, const ScreenText& screen, Time now) {
  if (prompt.Unread == kCommandNotDrawn) {
    if (!drawing_) {
      drawing_ = prompt;
      drawingSince_ = now;
    }
    // Waited for while it stands; past the while it is decided (left to the user, with a line).
    if (now - drawingSince_ < kRepeat) return true;
  }
  if (!covering(now)) return false;
  if (PromptKey(prompt) == PromptKey(*prompt_)) {
    if (repainted_) Remember(prompt, at_);
    return true;
  }
  int row = 0, lastRow = 0;
  if (!shown_ || prompt.Row < 0 || !rowsNow(screen, *prompt_, row, lastRow)) return false;
  return prompt.Row <= lastRow && prompt.LastRow >= row;
}

int DecidedPrompt::RowAfter(const ScreenText& screen, Time now) const {
  int row = 0, lastRow = 0;
  if (!shown_ || !covering(now) || !rowsNow(screen, *prompt_, row, lastRow)) return 0;
  return lastRow + 1;
}

}  // namespace talmo::ptydetect
