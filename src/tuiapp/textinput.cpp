/*
 * Runs the editing and drawing of a one-line and a multi-line terminal text input over a shared
 * kind of line editor. Keys and pastes reach the editor through applyKey and whole values through
 * setValue; both end in insert, which enforces the character limit. Drawing decodes the stored
 * UTF-8 lines to code points, because the cursor and the limit count characters while the layout
 * counts cells. Each View also moves its remembered scroll position so the cursor stays visible,
 * so drawing changes state even though it is const.
 */
#include "tuiapp/textinput.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace talmo::tuiapp {

namespace {

namespace tui = pellix::tui;

// Decodes UTF-8 into code points so that an index into the result matches the editor's cursor
// column. The step n starts at 1 so the loop still advances if the decoder leaves it alone.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out += base::text::DecodeRune(s.substr(i), &n);
    i += n;
  }
  return out;
}

std::string utf8(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) base::text::AppendRune(out, c);
  return out;
}

int cells(char32_t r) { return tui::visibleWidth(utf8(std::u32string_view(&r, 1))); }

// Size as the limit sees it: the characters of every line plus one for each break between lines.
// Lines "ab" and "c" give 1 + 2 + 1 = 4.
int count(const tui::Editor& ed) {
  int n = static_cast<int>(ed.Lines.size()) - 1;
  for (const auto& l : ed.Lines) n += static_cast<int>(runes(l).size());
  return n;
}

// Typed or pasted text as the input keeps it: no escape sequences or control characters, tabs
// as blanks, line breaks only where the input has lines.
std::string clean(std::string_view text, bool multiline) {
  std::string out = tui::stripTerminalControls(tui::normalizeEditorText(text), false);
  if (!multiline) std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Inserts what still fits under the limit.
void insert(tui::Editor& ed, std::string_view text, int limit) {
  if (limit > 0) {
    // With a limit of 5 and "abc" already held, room is 2 and a pasted "xyz" goes in as "xy". The
    // cut is made on code points, so it can't split a UTF-8 sequence.
    const int room = limit - count(ed);
    if (room <= 0) return;
    std::u32string r = runes(text);
    if (static_cast<int>(r.size()) > room) {
      r.resize(static_cast<size_t>(room));
      ed.Insert(utf8(r));
      return;
    }
  }
  ed.Insert(text);
}

void applyKey(tui::Editor& ed, const tui::Key& k, bool multiline, int limit) {
  switch (k.Kind) {
    case tui::KeyPaste:
      insert(ed, clean(k.Paste, multiline), limit);
      return;
    case tui::KeyRune: {
      if (k.Ctrl) return;
      // Covers the C0 controls, DEL and the C1 range. Typed runes don't pass through clean, so
      // this test is what keeps controls out of the text.
      const bool control = k.Rune < 0x20 || (k.Rune >= 0x7F && k.Rune < 0xA0);
      if (control) {
        // Alt with a carriage return or line feed also breaks the line in a multi-line input;
        // other control runes are dropped.
        if (multiline && k.Alt && (k.Rune == U'\r' || k.Rune == U'\n')) insert(ed, "\n", limit);
        return;
      }
      std::string s;
      base::text::AppendRune(s, k.Rune);
      insert(ed, s, limit);
      return;
    }
    case tui::KeyEnter:
      if (multiline) insert(ed, "\n", limit);
      return;
    case tui::KeyUp:
    case tui::KeyDown: {
      const int to = ed.CursorR + (k.Kind == tui::KeyUp ? -1 : 1);
      if (!multiline || to < 0 || to >= static_cast<int>(ed.Lines.size())) return;
      ed.CursorR = to;
      // A shorter target line pulls the cursor back to its end, and the old column isn't
      // remembered: moving from column 10 through a 3-character line leaves it at 3.
      ed.CursorC = std::min(ed.CursorC, static_cast<int>(runes(ed.Lines[static_cast<size_t>(to)]).size()));
      return;
    }
    case tui::KeyLeft:
    case tui::KeyRight:
    case tui::KeyHome:
    case tui::KeyEnd:
    case tui::KeyDelete:
    case tui::KeyBackspace:
    case tui::KeyCtrlA:
    case tui::KeyCtrlE:
    case tui::KeyCtrlU:
    case tui::KeyCtrlK:
    case tui::KeyCtrlW:
      (void)ed.HandleKey(k);
      return;
    default:
      return;  // Esc, Tab, Control chords and mouse reports belong to the screen
  }
}

void setValue(tui::Editor& ed, std::string_view text, bool multiline, int limit) {
  // Clearing comes first so that insert measures the room for the new text without counting the
  // old.
  ed.Clear();
  insert(ed, clean(text, multiline), limit);
}

// A row of text with the cursor drawn on the character at `cursor` (a blank past the end) when
// `cursorStyle` is given.
std::string drawRow(std::u32string_view row, int cursor, const Style& text, const Style* cursorStyle) {
  if (cursorStyle == nullptr || cursor < 0) return text.Render(utf8(row));
  const size_t c = static_cast<size_t>(cursor);
  std::string out = text.Render(utf8(row.substr(0, std::min(c, row.size()))));
  out += cursorStyle->Render(c < row.size() ? utf8(row.substr(c, 1)) : " ");
  // The check keeps substr from starting past the end when the cursor sits on or after the last
  // character.
  if (c + 1 < row.size()) out += text.Render(utf8(row.substr(c + 1)));
  return out;
}

// The runes of `r` from `from` that fit in `width` cells.
std::u32string_view fitting(std::u32string_view r, size_t from, int width) {
  size_t end = from;
  int used = 0;
  while (end < r.size() && used + cells(r[end]) <= width) used += cells(r[end++]);
  return r.substr(from, end - from);
}

}  // namespace

void TextInput::SetValue(std::string_view text) {
  setValue(ed_, text, false, CharLimit);
  // View moves this right again as far as the cursor needs.
  offset_ = 0;
}

Cmd TextInput::Update(const Msg& m) {
  const auto* k = m.Get<KeyMsg>();
  if (focused_ && k != nullptr) applyKey(ed_, k->Key, false, CharLimit);
  return {};
}

std::string TextInput::View() const {
  const Style cursor = CursorStyle.Reverse();
  std::string out = PromptStyle.Render(Prompt);
  const std::u32string text = runes(ed_.Lines.front());
  if (text.empty() && !Placeholder.empty()) {
    std::u32string ph = runes(Placeholder);
    if (Width > 0) ph = std::u32string(fitting(ph, 0, Width));
    if (!focused_) return out + PlaceholderStyle.Render(utf8(ph));
    // Nothing of the placeholder fitted, so the cursor is drawn on a blank instead.
    if (ph.empty()) return out + cursor.Render(" ");
    return out + cursor.Render(utf8(ph.substr(0, 1))) + PlaceholderStyle.Render(utf8(ph.substr(1)));
  }
  const int c = std::clamp(ed_.CursorC, 0, static_cast<int>(text.size()));
  if (Width <= 0) return out + drawRow(text, c, TextStyle, focused_ ? &cursor : nullptr);
  // Scrolled sideways just enough that the cursor's cell is in view.
  offset_ = std::clamp(offset_, 0, c);
  auto span = [&](int from) {
    int w = 1;  // the cursor's cell
    for (int i = from; i < c; ++i) w += cells(text[static_cast<size_t>(i)]);
    return w;
  };
  while (offset_ < c && span(offset_) > Width) ++offset_;
  const std::u32string_view shown = fitting(text, static_cast<size_t>(offset_), Width);
  return out + drawRow(shown, c - offset_, TextStyle, focused_ ? &cursor : nullptr);
}

void TextArea::SetValue(std::string_view text) {
  setValue(ed_, text, true, CharLimit);
  scroll_ = 0;
}

void TextArea::InsertString(std::string_view text) { insert(ed_, clean(text, true), CharLimit); }

Cmd TextArea::Update(const Msg& m) {
  const auto* k = m.Get<KeyMsg>();
  if (focused_ && k != nullptr) applyKey(ed_, k->Key, true, CharLimit);
  return {};
}

std::string TextArea::View() const {
  const Styles& st = focused_ ? FocusedStyle : BlurredStyle;
  const Style cursor = CursorStyle.Reverse();
  const std::string prompt = st.Prompt.Render(Prompt);
  // At least one cell is kept for text even when the prompt fills the box.
  const int textWidth = std::max(1, width_ - tui::visibleWidth(Prompt));
  auto pad = [&](const Style& s, int used) { return s.Render(std::string(static_cast<size_t>(std::max(0, textWidth - used)), ' ')); };

  std::vector<std::string> rows;
  if (ed_.IsEmpty() && !Placeholder.empty()) {
    // Copied into a string at once, because the view points into a temporary that is gone after
    // this statement.
    const std::u32string ph(fitting(runes(Placeholder), 0, textWidth));
    std::string row = prompt;
    if (focused_ && !ph.empty()) {
      row += cursor.Render(utf8(ph.substr(0, 1))) + st.Placeholder.Render(utf8(ph.substr(1)));
    } else {
      row += st.Placeholder.Render(utf8(ph));
    }
    rows.push_back(row + pad(st.Text, tui::visibleWidth(utf8(ph))));
  } else {
    // Every logical line broken into rows of the text width; the cursor's row remembered.
    struct Piece {
      std::u32string text;
      int line;
      int cursor;  // -1: not on this row
    };
    std::vector<Piece> pieces;
    int cursorRow = 0;
    for (size_t i = 0; i < ed_.Lines.size(); ++i) {
      const std::u32string line = runes(ed_.Lines[i]);
      const bool here = static_cast<int>(i) == ed_.CursorR;
      size_t from = 0;
      // The body runs at least once, so an empty line still gets a row.
      do {
        std::u32string_view part = fitting(line, from, textWidth);
        // Taking one character anyway moves `from` forward; without it the loop would never end.
        if (part.empty() && from < line.size()) part = std::u32string_view(line).substr(from, 1);  // wider than the row
        const size_t to = from + part.size();
        int cur = -1;
        const size_t c = static_cast<size_t>(ed_.CursorC);
        // At a wrap point the cursor belongs to the next row, except at the end of the line. With
        // width 4, "abcdef" wraps to "abcd" and "ef": cursor 4 lands on "e", cursor 6 after "f".
        if (here && c >= from && (c < to || (c == to && to == line.size()))) {
          cur = static_cast<int>(c - from);
          // A full last row has no cell left for the cursor's blank, so -2 briefly marks that an
          // empty row must follow to hold it.
          if (c == to && tui::visibleWidth(utf8(part)) >= textWidth) cur = -2;  // goes on a row of its own
        }
        pieces.push_back(Piece{std::u32string(part), static_cast<int>(i), cur});
        if (cur >= 0) cursorRow = static_cast<int>(pieces.size()) - 1;
        if (cur == -2) {
          pieces.back().cursor = -1;
          pieces.push_back(Piece{U"", static_cast<int>(i), 0});
          cursorRow = static_cast<int>(pieces.size()) - 1;
        }
        from = to;
      } while (from < line.size());
    }
    // With height 6 and the cursor on row 9, the scroll may be 4 to 9. SetHeight keeps the height
    // at 1 or more, so the lower bound never exceeds the upper.
    scroll_ = std::clamp(scroll_, cursorRow - height_ + 1, cursorRow);
    scroll_ = std::max(0, scroll_);
    for (int r = scroll_; r < static_cast<int>(pieces.size()) && r < scroll_ + height_; ++r) {
      const Piece& p = pieces[static_cast<size_t>(r)];
      // Every wrapped row of the cursor's logical line gets this style, not just the row holding
      // the cursor.
      const Style& text = p.line == ed_.CursorR ? st.CursorLine : st.Text;
      // A focused cursor past the row's end is drawn as an extra blank, which must be counted or
      // the padding would make the row one cell too wide.
      const int used = tui::visibleWidth(utf8(p.text)) + (focused_ && p.cursor == static_cast<int>(p.text.size()) ? 1 : 0);
      rows.push_back(prompt + drawRow(p.text, p.cursor, text, focused_ ? &cursor : nullptr) + pad(text, used));
    }
  }
  while (static_cast<int>(rows.size()) < height_) rows.push_back(prompt + pad(st.Text, 0));
  return JoinVertical(Position::Left, rows);  // rows of one width: joined as they are
}

}  // namespace talmo::tuiapp
