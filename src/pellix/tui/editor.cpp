/*
 * Keeps a terminal prompt's text as UTF-8 lines with a cursor, applies keys to it and lays it out
 * as wrapped rows. CursorR picks a line and CursorC counts decoded characters in it, not bytes, so
 * edits decode a line, change it and encode it again. HandleKey routes keys to the editing and
 * moving methods. Render stores its width in lastRenderWidth_, from which MoveVertical rebuilds
 * the rows; until a render has set it, up and down step by logical lines instead.
 */
#include "pellix/tui/editor.h"

#include <algorithm>

#include "base/term.h"
#include "base/text.h"
#include "pellix/tui/paste.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace text = talmo::base::text;
namespace term = talmo::base::term;

namespace {

// The loop advances by the byte count DecodeRune reports, so it relies on that being at least one
// for non-empty input.
std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out += text::DecodeRune(s.substr(i), &n);
    i += n;
  }
  return out;
}

std::string fromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (const char32_t c : r) text::AppendRune(out, c);
  return out;
}

// Measures in the unit CursorC uses: a character stored in two bytes counts as one.
int runeLen(const std::string& s) { return static_cast<int>(toRunes(s).size()); }

// Control characters other than tab are shown as U+FFFD: text from a paste or an extension must
// not reach the terminal as escape sequences. One character for one, so positions stay the same.
std::string displayLine(std::string_view line) {
  bool clean = true;
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F || b == 0xC2) clean = false;  // C2: C1 controls
  }
  if (clean) return std::string(line);
  std::u32string r = toRunes(line);
  for (char32_t& c : r) {
    if ((c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F)) c = 0xFFFD;
  }
  return fromRunes(r);
}

// Among ASCII, only letters, digits and the underscore belong to words. Everything above 0x7F does
// too, so an accented letter does not split a word.
bool isWordSep(char32_t r) {
  if (r == U'_' || r > 0x7F) return false;
  return !((r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9'));
}

bool isBlank(char32_t r) { return r == U' ' || r == U'\t'; }

int width(std::u32string_view r) { return term::StringWidth(fromRunes(r)); }

// One visual row of a logical line.
struct vrow {
  int logical = 0;
  // The range is half-open and counts characters of the logical line, without the lead.
  int runeStart = 0;
  int runeEnd = 0;
  int leadWidth = 0;
  std::string leadPrefix;
};

// The rows of one line with the character range each shows: the lead (first row) or indent
// removed from the front, and the blanks the wrap dropped skipped.
struct RowSpan {
  std::u32string text;  // the row's characters without its lead
  int start = 0;
  int end = 0;
  int next = 0;  // where the following row starts
  // Stays 0 when the row did not begin with the expected lead or indent.
  int prefixWidth = 0;
};

// Recovers which characters each wrapped row shows by walking rows and line in step, on the
// premise that wrapping drops nothing but blanks at a break. With lead "> ", the line "ab cd"
// wrapped to "> ab" and "  cd" gives the range 0 to 2 with next 3, then 3 to 5.
std::vector<RowSpan> spans(const std::vector<std::string>& rows, const std::string& lead,
                           const std::u32string& line, const std::string& indent) {
  std::vector<RowSpan> out;
  int s = 0;
  const int n = static_cast<int>(line.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string& prefix = r == 0 ? lead : indent;
    std::string_view row = rows[r];
    int pw = 0;
    if (row.starts_with(prefix)) {
      row.remove_prefix(prefix.size());
      pw = visibleWidth(prefix);
    }
    RowSpan sp;
    sp.text = toRunes(row);
    sp.start = s;
    sp.end = s + static_cast<int>(sp.text.size());
    sp.prefixWidth = pw;
    int j = sp.end;
    while (j < n && isBlank(line[j])) ++j;
    sp.next = j;
    s = j;
    out.push_back(std::move(sp));
  }
  return out;
}

struct Cursor {
  int row = 0;
  int col = 0;
};

// Turns a character position into a screen row and column. The first row whose end reaches the
// cursor wins, so at a break without dropped blanks the cursor shows at the end of the earlier
// row. Columns are display widths and include the lead.
Cursor locateCursor(const std::vector<std::string>& rows, const std::string& lead,
                    const std::u32string& line, int c, const std::string& indent) {
  const int n = static_cast<int>(line.size());
  const int e = std::min(n, c);
  const int indentWidth = visibleWidth(indent);
  const auto sp = spans(rows, lead, line, indent);
  for (size_t r = 0; r < sp.size(); ++r) {
    if (sp[r].end >= e) {
      const int take = e - sp[r].start;
      const int w = take > 0 ? width(std::u32string_view(sp[r].text).substr(0, take)) : 0;
      return {static_cast<int>(r), sp[r].prefixWidth + w};
    }
    // The cursor lies past the row's text, among the blanks dropped at the break, and is shown
    // where the next row's text starts. In "ab cd" broken after "ab", position 3 is beyond end 2
    // but within next 3, so it lands on row 1. On the last row it stays on that row.
    if (sp[r].next >= e) {
      return {static_cast<int>(r + 1 < sp.size() ? r + 1 : r), indentWidth};
    }
  }
  if (rows.empty()) return {0, visibleWidth(lead)};
  return {static_cast<int>(rows.size()) - 1, visibleWidth(rows.back())};
}

}  // namespace

// A CR LF pair and a lone CR each become one newline, so "a\r\nb\rc" turns into three lines.
// SetValue and insert rely on this because they split on the newline alone.
std::string normalizeEditorText(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

Editor NewEditor(std::string prompt) {
  Editor e;
  e.Prompt = std::move(prompt);
  return e;
}

std::string Editor::Value() const {
  std::string out;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += Lines[i];
  }
  return out;
}

void Editor::SetValue(std::string_view t) {
  const std::string norm = normalizeEditorText(t);
  Lines.clear();
  // Decoding and encoding again stores each line in the same form that later edits produce.
  for (const std::string& piece : text::Split(norm, "\n")) Lines.push_back(fromRunes(toRunes(piece)));
  CursorR = static_cast<int>(Lines.size()) - 1;
  CursorC = runeLen(Lines.back());
  // The recorded pastes, files and directories go with the replaced text, and their numbering
  // starts over.
  pastes_.clear();
  files_.clear();
  dirs_.clear();
  pasteSeq_ = fileSeq_ = dirSeq_ = 0;
}

// Run before the cursor is used as an index. Lines gets an entry first because std::clamp with an
// upper bound of -1 would be undefined, and the row is settled before the column, whose limit
// depends on it.
void Editor::clampCursor() {
  if (Lines.empty()) Lines.emplace_back();
  CursorR = std::clamp(CursorR, 0, static_cast<int>(Lines.size()) - 1);
  CursorC = std::clamp(CursorC, 0, runeLen(Lines[CursorR]));
}

// Text without a break is spliced into the current line. Otherwise the first piece joins what
// stood before the cursor and the last piece takes what stood after it: inserting "A\nB" at column
// 1 of "xy" gives "xA" and "By", with the cursor after the B.
void Editor::insert(std::string_view t) {
  clampCursor();
  const std::string norm = normalizeEditorText(t);
  std::u32string line = toRunes(Lines[CursorR]);
  const std::u32string head = line.substr(0, CursorC);
  const std::u32string tail = line.substr(CursorC);
  const std::vector<std::string> pieces = text::Split(norm, "\n");
  if (pieces.size() == 1) {
    const std::u32string ins = toRunes(pieces[0]);
    Lines[CursorR] = fromRunes(head + ins + tail);
    CursorC += static_cast<int>(ins.size());
    return;
  }
  std::vector<std::string> added;
  added.push_back(fromRunes(head + toRunes(pieces[0])));
  for (size_t i = 1; i + 1 < pieces.size(); ++i) added.push_back(fromRunes(toRunes(pieces[i])));
  const std::u32string last = toRunes(pieces.back());
  added.push_back(fromRunes(last + tail));
  Lines.erase(Lines.begin() + CursorR);
  Lines.insert(Lines.begin() + CursorR, added.begin(), added.end());
  CursorR += static_cast<int>(added.size()) - 1;
  CursorC = static_cast<int>(last.size());
}

void Editor::newline() {
  clampCursor();
  const std::u32string line = toRunes(Lines[CursorR]);
  Lines[CursorR] = fromRunes(line.substr(0, CursorC));
  Lines.insert(Lines.begin() + CursorR + 1, fromRunes(line.substr(CursorC)));
  ++CursorR;
  CursorC = 0;
}

void Editor::backspace() {
  clampCursor();
  if (CursorC > 0) {
    std::u32string line = toRunes(Lines[CursorR]);
    line.erase(CursorC - 1, 1);
    Lines[CursorR] = fromRunes(line);
    --CursorC;
  } else if (CursorR > 0) {
    // The length is taken before the lines are joined, since the cursor belongs at the seam and
    // not at the end of the joined line.
    const int join = runeLen(Lines[CursorR - 1]);
    Lines[CursorR - 1] += Lines[CursorR];
    Lines.erase(Lines.begin() + CursorR);
    --CursorR;
    CursorC = join;
  }
}

// At the end of a line this pulls the next one up. The cursor stays put in both cases.
void Editor::deleteForward() {
  clampCursor();
  std::u32string line = toRunes(Lines[CursorR]);
  if (CursorC < static_cast<int>(line.size())) {
    line.erase(CursorC, 1);
    Lines[CursorR] = fromRunes(line);
  } else if (CursorR + 1 < static_cast<int>(Lines.size())) {
    Lines[CursorR] += Lines[CursorR + 1];
    Lines.erase(Lines.begin() + CursorR + 1);
  }
}

// Skips separators first and then the word, ending on the word's first character: from the end of
// "foo bar  " it goes from 9 to 7 to 4. At column 0 it only steps to the end of the line above.
void Editor::moveWordLeft() {
  clampCursor();
  if (CursorC == 0) {
    if (CursorR > 0) {
      --CursorR;
      CursorC = runeLen(Lines[CursorR]);
    }
    return;
  }
  const std::u32string line = toRunes(Lines[CursorR]);
  while (CursorC > 0 && isWordSep(line[CursorC - 1])) --CursorC;
  while (CursorC > 0 && !isWordSep(line[CursorC - 1])) --CursorC;
}

// Skips the rest of the word and then the separators, so from 0 in "foo bar" it stops at 4, the
// start of the next word. At the end of a line it goes to column 0 of the next.
void Editor::moveWordRight() {
  clampCursor();
  const std::u32string line = toRunes(Lines[CursorR]);
  const int n = static_cast<int>(line.size());
  if (CursorC >= n) {
    if (CursorR + 1 < static_cast<int>(Lines.size())) {
      ++CursorR;
      CursorC = 0;
    }
    return;
  }
  while (CursorC < n && !isWordSep(line[CursorC])) ++CursorC;
  while (CursorC < n && isWordSep(line[CursorC])) ++CursorC;
}

void Editor::deleteWord() {
  clampCursor();
  // At column 0 moveWordLeft would change rows, and `end` would then refer to a different line, so
  // this case only joins the lines.
  if (CursorC == 0) {
    backspace();
    return;
  }
  const int end = CursorC;
  moveWordLeft();
  std::u32string line = toRunes(Lines[CursorR]);
  line.erase(CursorC, end - CursorC);
  Lines[CursorR] = fromRunes(line);
}

// Returns true only for Enter without Shift or Alt, leaving the text untouched for the caller to
// take. Keys not listed change nothing but a cursor that was out of range.
bool Editor::HandleKey(const Key& k) {
  clampCursor();
  switch (k.Kind) {
    case KeyRune:
      // A CR or LF that arrives as a character with Alt is treated like Alt+Enter.
      if (k.Alt && (k.Rune == U'\r' || k.Rune == U'\n')) {
        newline();
      } else {
        std::string s;
        text::AppendRune(s, k.Rune);
        insert(s);
      }
      return false;
    case KeyEnter:
      if (!k.Shift && !k.Alt) return true;
      newline();
      return false;
    case KeyBackspace:
      if (k.Alt) {
        deleteWord();
      } else {
        backspace();
      }
      return false;
    case KeyEscape:
      Clear();
      return false;
    // The result is dropped, so Up on the top row leaves the cursor where it is.
    case KeyUp:
      (void)MoveVertical(-1);
      return false;
    case KeyDown:
      (void)MoveVertical(1);
      return false;
    case KeyLeft:
      if (k.Alt) {
        moveWordLeft();
      } else if (CursorC > 0) {
        --CursorC;
      } else if (CursorR > 0) {
        --CursorR;
        CursorC = runeLen(Lines[CursorR]);
      }
      return false;
    case KeyRight:
      if (k.Alt) {
        moveWordRight();
      } else if (CursorC < runeLen(Lines[CursorR])) {
        ++CursorC;
      } else if (CursorR + 1 < static_cast<int>(Lines.size())) {
        ++CursorR;
        CursorC = 0;
      }
      return false;
    case KeyHome:
    case KeyCtrlA:
      CursorC = 0;
      return false;
    case KeyEnd:
    case KeyCtrlE:
      CursorC = runeLen(Lines[CursorR]);
      return false;
    case KeyDelete:
      deleteForward();
      return false;
    // Ctrl-U and Ctrl-K cut within the logical line, even when it is wrapped over several rows,
    // and never join lines.
    case KeyCtrlU: {
      const std::u32string line = toRunes(Lines[CursorR]);
      Lines[CursorR] = fromRunes(line.substr(CursorC));
      CursorC = 0;
      return false;
    }
    case KeyCtrlK: {
      const std::u32string line = toRunes(Lines[CursorR]);
      Lines[CursorR] = fromRunes(line.substr(0, CursorC));
      return false;
    }
    case KeyCtrlW:
      deleteWord();
      return false;
    case KeyPaste:
      handlePaste(k.Paste);
      return false;
    default:
      return false;
  }
}

EditorRender Editor::Render(int w) {
  clampCursor();
  lastRenderWidth_ = w;
  // Wrapping and measuring use the prompt without its escape sequences. The styled prompt is put
  // back on the first row at the end, if that row still begins with the plain text.
  const std::string plain = stripANSI(Prompt);
  const std::string indent(static_cast<size_t>(visibleWidth(plain)), ' ');
  EditorRender out;
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string& lead = i == 0 ? plain : indent;
    // Masking prints one star per character, so CursorC stays valid for the masked line.
    const std::string disp = Mask ? std::string(static_cast<size_t>(runeLen(Lines[i])), '*') : displayLine(Lines[i]);
    std::vector<std::string> rows = wrapLine(lead + disp, w, indent);
    if (static_cast<int>(i) == CursorR) {
      const Cursor c = locateCursor(rows, lead, toRunes(disp), CursorC, indent);
      // out.Rows holds only the rows of earlier lines at this point, so the sum must be formed
      // before this line's rows are appended: 3 earlier rows and c.row 1 give row 4.
      out.CursorRow = static_cast<int>(out.Rows.size()) + c.row;
      out.CursorCol = c.col;
    }
    for (auto& r : rows) out.Rows.push_back(std::move(r));
  }
  if (!out.Rows.empty() && out.Rows[0].starts_with(plain)) {
    out.Rows[0] = Prompt + out.Rows[0].substr(plain.size());
  }
  return out;
}

// Keeps the character column, cut to the length of a shorter line, and ignores wrapping.
bool Editor::moveCursorLogical(int d) {
  if (d < 0 && CursorR > 0) {
    --CursorR;
  } else if (d > 0 && CursorR + 1 < static_cast<int>(Lines.size())) {
    ++CursorR;
  } else {
    return false;
  }
  CursorC = std::min(CursorC, runeLen(Lines[CursorR]));
  return true;
}

// Rebuilds the wrapped rows at the last rendered width, finds the one holding the cursor and moves
// d rows while keeping the display column. Returns false, with the cursor unmoved, when the target
// lies above the first or below the last row.
bool Editor::MoveVertical(int d) {
  clampCursor();
  if (lastRenderWidth_ <= 0) return moveCursorLogical(d);
  const std::string plain = stripANSI(Prompt);
  const int leadWidth = visibleWidth(plain);
  const std::string indent(static_cast<size_t>(leadWidth), ' ');
  std::vector<vrow> rows;
  std::vector<std::u32string> rowText;
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string& lead = i == 0 ? plain : indent;
    const std::string disp = Mask ? std::string(static_cast<size_t>(runeLen(Lines[i])), '*') : displayLine(Lines[i]);
    const auto wrapped = wrapLine(lead + disp, lastRenderWidth_, indent);
    bool first = true;
    for (auto& sp : spans(wrapped, lead, toRunes(disp), indent)) {
      rows.push_back(vrow{static_cast<int>(i), sp.start, sp.end, leadWidth, first ? lead : indent});
      first = false;
      rowText.push_back(std::move(sp.text));
    }
  }
  // The cursor's row: the last of its line whose range holds it (at a break the later row); a
  // cursor inside blanks the wrap dropped belongs to the row before them.
  int at = -1;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].logical != CursorR) continue;
    if (rows[r].runeStart <= CursorC && CursorC <= rows[r].runeEnd) at = static_cast<int>(r);
  }
  if (at < 0) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].logical == CursorR && rows[r].runeStart <= CursorC) at = static_cast<int>(r);
    }
  }
  if (at < 0) return moveCursorLogical(d);
  const vrow& cur = rows[at];
  // The minimum places a cursor inside dropped blanks at the end of the row's text, so the prefix
  // measured next stays within it.
  const int before = std::min(CursorC, cur.runeEnd) - cur.runeStart;
  const int wanted = width(std::u32string_view(rowText[at]).substr(0, before)) + cur.leadWidth;
  const int target = at + d;
  if (target < 0 || target >= static_cast<int>(rows.size())) return false;
  const vrow& t = rows[target];
  const std::u32string& tt = rowText[target];
  const int want = std::max(0, wanted - t.leadWidth);
  // Picks the longest prefix no wider than the wanted column. Widths are compared because a
  // character can take two columns: with two such characters and want 3, k = 2 measures 4, so
  // count is 1. If the row is too short, the cursor goes to its end.
  int count = static_cast<int>(tt.size());
  for (int k = 1; k <= static_cast<int>(tt.size()); ++k) {
    const int wk = width(std::u32string_view(tt).substr(0, k));
    if (wk > want) {
      count = k - 1;
      break;
    }
    if (wk == want) {
      count = k;
      break;
    }
  }
  CursorR = t.logical;
  CursorC = t.runeStart + count;
  return true;
}

}  // namespace pellix::tui
