// opencode's approval form, as its releases draw it (measured from 1.14.48, 1.18.33 and 1.19.5 under
// tmux at 60 to 200 columns): a box behind a bar ("  ┃") in the composer's place at the bottom of
// the screen. Its first row is the bar alone, then "△ Permission required", then what it asks
// about ("# Shell command", or "→ Edit <path>" for a file, two columns further in), an empty row,
// the command or the file's content, and the buttons "Allow once  Allow always  Reject" with the
// keys' hint beside or under them; one more row of the bar and an empty row end the screen. A
// wide screen shows a sidebar right of the box. The composer (the bar closed by "╹▀▀▀") comes
// back once the form is answered.
#include <algorithm>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/box.h"
#include "ptydetect/forms.h"

namespace talmo::ptydetect::forms {
namespace opencode_form {

constexpr std::string_view kBar = "  ┃";
// Columns right of the box: to the screen's edge without a sidebar, or to the panel's.
constexpr int kRightMargin = 5;
// Rows of the box under its buttons: the bar, the keys' hint, the bar again.
constexpr int kRowsUnderButtons = 3;
// Blanks between the bar and a command's rows.
constexpr size_t kCommandIndent = 2;
// opencode shows at most this many rows of a command, and no mark that more are hidden; fewer
// when its keys' hint takes a row of its own under the buttons (a narrow screen).
constexpr int kCommandRows = 7;
constexpr int kNarrowCommandRows = 5;

// Without a known edge, rows are read whole.
int edgeOrAll(int edge) { return edge > 0 ? edge : 1 << 20; }

// A row's text inside the box, past the bar, trailing blanks removed; none when the row is not
// behind the bar.
std::optional<std::string> inBox(const ScreenText& s, int y, int edge) {
  const std::string& r = s.Row(y);
  if (!r.starts_with(kBar)) return std::nullopt;
  std::string out;
  int w = 0;
  for (size_t i = 0; i < r.size();) {
    size_t n = 1;
    const char32_t c = base::text::DecodeRune(std::string_view(r).substr(i), &n);
    n = std::max<size_t>(n, 1);
    w += base::term::RuneWidth(c);
    if (w > edge) break;
    out.append(r, i, n);
    i += n;
  }
  out.erase(0, kBar.size());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The shell-command box drawn before its command: "# Shell command" under the header and, down to
// the buttons, no row of the command but a "$" alone.
bool commandNotDrawn(const ScreenText& s, int buttons, int edge) {
  int y = buttons - 1;
  bool dollar = false;
  for (; y > 0; --y) {
    const std::string t = inBox(s, y, edge).value_or("x");
    if (t == "  $" && !dollar) {
      dollar = true;
    } else if (!t.empty()) {
      break;
    }
  }
  return y > 0 && inBox(s, y, edge).value_or("") == "    # Shell command" &&
         inBox(s, y - 1, edge).value_or("") == "  △ Permission required";
}

bool keysHint(std::string_view text) {
  const std::string l = Lower(text);
  return l.empty() || l.starts_with("ctrl+f") || l.find("select") != std::string::npos;
}

// Whether row `y`, under the empty row `empty` that ends a file's path, is the first row of the
// file's content as opencode draws it (1.19.5, a new file's and an edit's, 80 to 200 columns): its
// line number first, on the number column's background, which differs from the box's where the
// path and the empty row stand (a path's rest is drawn on the box's). Where the screen does not
// say the colours, only the narrow layout counts: the number two to five blanks in, where a
// path's rows stand six in (a wide screen splits the diff, the number far in, and is refused).
bool contentRow(const ScreenText& s, int y, int empty, int edge) {
  const std::string t = inBox(s, y, edge).value_or("");
  size_t in = 0;
  while (in < t.size() && t[in] == ' ') ++in;
  size_t digits = in;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits == in || (digits < t.size() && t[digits] != ' ')) return false;
  if (!s.CellBackground) return in >= 2 && in <= 5;
  const int col = base::term::StringWidth(kBar) + static_cast<int>(in);
  return s.CellBackground(y, col) != s.CellBackground(empty, col);
}

void readFile(PromptAction& p, const ScreenText& s, int buttons, int edge) {
  int top = buttons;
  while (top > 0 && s.Row(top - 1).starts_with(kBar)) --top;
  if (top == 0) return LeaveUnread(p, "the prompt's box begins above the screen: the file it names cannot be read");
  int header = top;
  if (inBox(s, header, edge).value_or("").empty()) ++header;
  if (inBox(s, header, edge).value_or("") != "  △ Permission required") {
    return LeaveUnread(p, std::string(kFormNotKnown));
  }
  PlaceFrom(p, s, header);
  const std::string what = inBox(s, header + 1, edge).value_or("");
  constexpr std::string_view kEdit = "    → Edit";
  if (what != kEdit && !what.starts_with(std::string(kEdit) + " ")) return LeaveUnread(p, std::string(kFormNotKnown));
  // The rows of the path down to the empty row above the content.
  int last = header + 1;
  while (last < buttons && !inBox(s, last + 1, edge).value_or("").empty()) ++last;
  if (last >= buttons) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  // opencode draws nothing between its box's edge and its margin: a character there is no part of
  // the path it shows, and the path read without it would not be the one written.
  for (int y = header + 1; y <= last; ++y) {
    bool more = false;
    box::UpToColumn(s.Row(y), edge, edge + kRightMargin, more);
    if (more) return Refuse(p, "a row of the file's path goes past the box's edge: the path cannot be read whole");
  }
  // A box too short for its path cuts it, and its content, off: the content must show under it.
  bool content = false;
  for (int y = last + 2; y < buttons && !content; ++y) content = !inBox(s, y, edge).value_or("").empty();
  if (!content) return Refuse(p, "the prompt's box is too short to show the file's path whole: it may be cut");
  // The path is read to the row opencode draws after one: an empty row, then the content's first
  // row. A path holding a long run of blanks draws an empty row of its own, its rest under it.
  if (!contentRow(s, last + 2, last + 1, edge)) {
    return Refuse(p, "a row under the file's path is not the row this CLI draws after a path: it may be the path's rest");
  }
  // Columns a row of the path holds: from its indent to the box's edge.
  constexpr std::string_view kIndent = "      ";
  const int capacity = edge - base::term::StringWidth(kBar) - static_cast<int>(kIndent.size());
  // Each row of the path with the cells opencode skipped after an emoji it draws wider marked:
  // they count as its columns and are no part of the path.
  auto marked = [](std::string piece, std::string& why) {
    std::vector<std::string> one{std::move(piece)};
    why = box::MarkSkipped("opencode", one);
    return std::move(one.front());
  };
  std::string why;
  std::vector<std::string> pieces{marked(what.size() > kEdit.size() ? what.substr(kEdit.size() + 1) : std::string(), why)};
  if (!why.empty()) return Refuse(p, why);
  std::vector<std::vector<std::string_view>> joins;
  const int editWidth = base::term::StringWidth(kBar) + base::term::StringWidth(kEdit) + 1;
  if (!pieces.front().empty() && editWidth + box::DrawnWidth(pieces.front()) + 2 >= edge) {
    return Refuse(p, "the file's path reaches the box's edge: it may be cut");
  }
  for (int y = header + 2; y <= last; ++y) {
    const std::string row = inBox(s, y, edge).value_or("");
    if (!row.starts_with(kIndent)) return Refuse(p, "the file's path is not drawn as this CLI draws it");
    std::string piece = marked(row.substr(kIndent.size()), why);
    if (!why.empty()) return Refuse(p, why);
    if (box::DrawnWidth(piece) > capacity) return Refuse(p, "the file's path is not drawn as this CLI draws it");
    const std::string& prev = pieces.back();
    const int prevWidth = box::DrawnWidth(prev);
    if (y == header + 2 && prev.empty()) {
      pieces.back() = std::move(piece);  // the path moved whole below "→ Edit"
      continue;
    }
    // A row the path fills is cut there, a blank at the cut starting the next row (measured);
    // one that ends early broke after a "/", where a blank after it may not show.
    if (y > header + 2 && prevWidth == capacity) {
      joins.push_back({""});
    } else if (prev.ends_with("/") && prevWidth < capacity) {
      joins.push_back({"", " "});
    } else {
      return Refuse(p, "a row of the file's path ends before the box's edge: blanks where it wraps cannot be counted");
    }
    pieces.push_back(std::move(piece));
  }
  for (const auto& piece : pieces) {
    if (piece.find("…") != std::string::npos) return Refuse(p, "the file's path is shortened: it may be cut");
  }
  std::vector<std::string> readings = RowReadings(pieces, joins);
  if (readings.empty()) return Refuse(p, std::string(kPathTooManyReadings));
  for (auto& r : readings) std::erase(r, box::kSkipped);
  SetPath(p, std::move(readings));
}

}  // namespace opencode_form

int OpencodeBoxEdge(const ScreenText& s, int buttons) {
  const std::string lower = base::text::ToLower(s.Row(buttons));
  if (const size_t at = lower.find("enter confirm"); at != std::string::npos) {
    return base::term::StringWidth(std::string_view(lower).substr(0, at + 13));
  }
  const int screenEdge = s.Width > 0 ? s.Width - opencode_form::kRightMargin : 0;
  // The hint cut where the panel ends (the screen's edge, or a sidebar's): the row ends there.
  if (lower.find("ctrl+f") != std::string::npos) {
    const int panelEdge = base::term::StringWidth(lower) - opencode_form::kRightMargin;
    return screenEdge > 0 ? std::min(screenEdge, panelEdge) : panelEdge;
  }
  return screenEdge;
}

namespace opencode_form {

// The command under the box's "$", down to the two rows of the bar alone above its buttons.
void readCommand(PromptAction& p, const ScreenText& s, int row, int last) {
  // Another header above the one read, in the same box: the command holds the CLI's own rows.
  for (int y = row - 1; y >= 0 && s.Row(y).starts_with(kBar); --y) {
    if (Lower(s.Row(y)).find("permission required") != std::string::npos) {
      return Refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  const int edge = OpencodeBoxEdge(s, last);
  const std::string buttons = base::text::ToLower(s.Row(last));
  // Each row's text inside the box: past the bar and the blanks after it, up to the edge.
  auto commandRow = [&](int y, std::string& text) {
    const std::string& r = s.Row(y);
    if (!r.starts_with(kBar)) return false;
    bool more = false;
    const std::string upTo = box::UpToColumn(r, edgeOrAll(edge), edge + kRightMargin, more);
    if (more) return false;
    std::string_view c = std::string_view(upTo).substr(kBar.size());
    size_t k = 0;
    while (k < kCommandIndent && k < c.size() && c[k] == ' ') ++k;
    if (k < kCommandIndent && k < c.size()) return false;
    text = std::string(c.substr(k));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return true;
  };
  int dollar = -1;
  std::string t;
  for (int y = row + 1; y < last && dollar < 0; ++y) {
    if (commandRow(y, t) && (t == "$" || t.starts_with("$ "))) dollar = y;
  }
  if (dollar < 0) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  std::vector<std::string> rows;
  for (int y = dollar; y < last; ++y) {
    if (!commandRow(y, t)) return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
    rows.push_back(t);
  }
  // Two rows of the bar alone stand between the command and the buttons; the rows above them are
  // the command's, empty ones included (a line end), counted before they are dropped: a command
  // filling the rows shown may hide more lines under them.
  if (rows.size() < 3 || !rows[rows.size() - 1].empty() || !rows[rows.size() - 2].empty()) {
    return Refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  rows.resize(rows.size() - 2);
  const int shown = buttons.find("ctrl+f") != std::string::npos ? kCommandRows : kNarrowCommandRows;
  if (static_cast<int>(rows.size()) >= shown) {
    return Refuse(p, "the command fills the rows this CLI shows: more of it may be hidden");
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  if (rows.empty()) return Refuse(p, "the prompt shows no command");
  if (std::string why = box::MarkSkipped("opencode", rows); !why.empty()) return Refuse(p, why);
  // opencode breaks a long word after the characters its recordings show (MayBreakAfter); every
  // row starts in the same column.
  std::string why;
  const auto readings = box::ReadLines(rows, edge > 0 ? edge - base::term::StringWidth(kBar) - static_cast<int>(kCommandIndent) : 0, box::Wrap::kDropped, "opencode", why);
  if (readings.empty()) return Refuse(p, why);
  box::SetReadings(p, readings, 1, box::Tab::kTwoBlanks, nullptr);
}

}  // namespace opencode_form

void OpencodeCommand(PromptAction& p, const ScreenText& s) { opencode_form::readCommand(p, s, p.Row, p.LastRow); }

Seen Opencode(PromptAction& p, const ScreenText& s) {
  const int buttons = p.LastRow;
  const std::string lower = base::text::ToLower(s.Row(buttons));
  bool form = s.Row(buttons).starts_with(opencode_form::kBar) && lower.find("allow once") != std::string::npos &&
              lower.find("reject") != std::string::npos;
  const int edge = opencode_form::edgeOrAll(OpencodeBoxEdge(s, buttons));
  // Under the buttons only the bar and the keys' hint, down to the bottom of what is written.
  const int last = std::max(LastTextRow(s), buttons);
  bool under = last - buttons <= opencode_form::kRowsUnderButtons;
  for (int y = buttons + 1; under && y <= last; ++y) {
    auto t = opencode_form::inBox(s, y, edge);
    under = t && opencode_form::keysHint(*t);
  }
  if (form && !under && p.Kind != PromptKind::kPattern) {
    // The form's buttons with rows under them that are not opencode's (text drawn over the screen,
    // as a title sequence cut short leaves it): left to the user with a line, unless opencode's
    // composer stands below (the form drawn in the model's message).
    bool composer = false;
    for (int y = buttons + 1; y <= last && !composer; ++y) composer = s.Row(y).starts_with("  ╹▀");
    if (composer) return Seen::kNoPrompt;
    LeaveUnread(p, std::string(kRowsUnderForm));
    return Seen::kWaits;
  }
  form = form && under;
  if (!form) {
    if (p.Kind != PromptKind::kPattern) return Seen::kNoPrompt;
    // The forms the guard was first built for, never above opencode's composer.
    for (int y = std::max(p.Row, 0); y <= std::max(s.LastRow(), p.LastRow); ++y) {
      if (s.Row(y).starts_with("  ╹▀")) return Seen::kNoPrompt;
    }
    return Seen::kWaits;
  }
  if (opencode_form::commandNotDrawn(s, buttons, edge)) {
    // Not yet a prompt that waits: looked at again until its command is drawn (DecidedPrompt).
    p.Context.erase("command");
    p.Readings.clear();
    p.YesKeys.clear();
    p.Refusal.clear();
    p.Unread = std::string(kCommandNotDrawn);
    return Seen::kWaits;
  }
  switch (p.Kind) {
    case PromptKind::kCommand: break;  // the box reader has read it
    case PromptKind::kFile: opencode_form::readFile(p, s, buttons, edge); break;
    default: LeaveUnread(p, std::string(kFormNotKnown)); break;
  }
  return Seen::kWaits;
}

std::optional<PromptAction> OpencodeUnreadForm(const ScreenText&) {
  return std::nullopt;  // the adapter reads every form ending in its buttons, the unknown ones unjudged
}

}  // namespace talmo::ptydetect::forms
