// Screen readers: single cells, plain lines, styled lines with 24-bit colour sequences, the
// scrollback, a sampled miniature and two debugging texts. Every result is a copy.
#include <algorithm>
#include <charconv>
#include <string>

#include "base/text.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

// Turns the cells of the screen and the scrollback, with their attributes, into text. Plain lines
// are built by plainRow and whole styled rows by StyleWriter::row, and both write their characters
// through appendCell; the cell readers take a character's first code point from firstOf instead. A
// written space counts as a character here, unlike a cell that is blank or continues a wide
// character, and this decides where styled rows and screens end. The readers change no cell; the
// one state they write is the text kept per row slot, which RowText fills and LastTextRow reuses.
bool holdsChar(char32_t c) { return c != kBlankCell && c != kContinuationCell; }

// A cell's character as text; in portable form without the variation selectors, which some
// terminals would draw wider than the cell.
void appendCell(std::string& out, const VirtualTerminal& t, char32_t c, bool portable) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  // Below kClusterCell the cell value is itself one code point, so there is nothing to filter out
  // of it. A selector standing alone in a cell passes through here, which is why StyleWriter::row
  // blanks it beforehand.
  if (!portable || c < kClusterCell) {
    t.AppendCellText(out, c);
    return;
  }
  std::string text;
  t.AppendCellText(text, c);
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const char32_t r = base::text::DecodeRune(std::string_view(text).substr(i), &n);
    // At least one byte is consumed each time, so the loop ends even if decoding reports a size of
    // 0.
    n = std::max<size_t>(n, 1);
    if (r != 0xFE0E && r != 0xFE0F) out.append(text, i, n);
    i += n;
  }
}

// The first code point of a cell's character.
char32_t firstOf(const VirtualTerminal& t, char32_t c) {
  if (c < kClusterCell) return c;
  std::string text;
  t.AppendCellText(text, c);
  size_t n = 0;
  return text.empty() ? U' ' : base::text::DecodeRune(text, &n);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A default colour text as given by the caller. Styles compare colour texts, and the emulator's
// own colours are always upper case, so a default spelled the same way shares their key; any other
// spelling gets a key of its own that equals no stored colour.
struct DefaultColor {
  std::string_view text;
  // Compared with cell colours to decide whether a new style sequence is needed; it need not
  // describe a colour, so the text to emit is kept separately in param.
  uint32_t key = 0;
  std::string param;  // ";38;2;r;g;b" or ";48;2;r;g;b", empty when the text is no colour
};

// Must stay non-zero and differ from kColorSet combined with any 24-bit colour, otherwise a cell's
// own colour could be mistaken for the default.
constexpr uint32_t kOtherDefault = 1u << 25;

void appendRGB(std::string& out, const char* intro, uint32_t rgb) {
  out += intro;
  char buf[8];
  for (int shift = 16; shift >= 0; shift -= 8) {
    out += ';';
    auto r = std::to_chars(buf, buf + sizeof buf, (rgb >> shift) & 0xFF);
    out.append(buf, r.ptr);
  }
}

// hexToRGB: exactly "#" and six hex digits in either case.
bool hexToRGB(std::string_view s, uint32_t& rgb) {
  if (s.size() != 7 || s[0] != '#') return false;
  rgb = 0;
  for (size_t i = 1; i < 7; ++i) {
    if (!isHex(s[i])) return false;
    const char c = s[i];
    // isHex has passed, so whatever lies above '9' is a letter, and setting bit 0x20 folds its
    // case: 'C' becomes 'c' and gives 12.
    const uint32_t d = c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    rgb = (rgb << 4) | d;
  }
  return true;
}

// With "#C0C0C0" the text survives the round trip through ColorText, so the key equals that of a
// cell set to this colour and no style change is written between the two. "#c0c0c0" fills param
// with the same numbers but keeps kOtherDefault. Text that is no colour leaves param empty, so
// nothing is emitted for it.
DefaultColor defaultColor(std::string_view text, const char* intro) {
  DefaultColor d;
  d.text = text;
  d.key = kOtherDefault;
  uint32_t rgb = 0;
  if (!hexToRGB(text, rgb)) return d;
  appendRGB(d.param, intro, rgb);
  if (ColorText(CellAttr::kColorSet | rgb) == text) d.key = CellAttr::kColorSet | rgb;
  return d;
}

// Writes styled rows; keeps the defaults' keys and parameters so a row costs no parsing.
class StyleWriter {
 public:
  StyleWriter(std::string_view fg, std::string_view bg)
      : fg_(defaultColor(fg, ";38;2")), bg_(defaultColor(bg, ";48;2")) {}

  // The style text (sgrTrueColor) of effective colour keys and boldness.
  void style(std::string& out, uint32_t fg, uint32_t bg, bool bold) const {
    // Each style starts with a reset and is therefore complete in itself: leaving bold or
    // returning to a default without a parameter needs no sequence of its own. Bold pure red over
    // a background that is no colour gives "0;1;38;2;255;0;0".
    out += "\x1b[0";
    if (bold) out += ";1";
    color(out, fg, fg_, ";38;2");
    color(out, bg, bg_, ";48;2");
    out += 'm';
  }
  // A stored colour of 0 means the pen had none set, as after SGR 39 or 49, so the default's key
  // stands in.
  uint32_t fgKey(const CellAttr& a) const { return a.fg != 0 ? a.fg : fg_.key; }
  uint32_t bgKey(const CellAttr& a) const { return a.bg != 0 ? a.bg : bg_.key; }
  uint32_t defaultFg() const { return fg_.key; }
  uint32_t defaultBg() const { return bg_.key; }

  std::string blankLine(int n) const {
    if (n <= 0) return {};
    std::string out;
    style(out, fg_.key, bg_.key, false);
    out.append(static_cast<size_t>(n), ' ');
    out += "\x1b[0m";
    return out;
  }

  // One styled row (step 5 of the readers' rules) of w cells.
  std::string row(const VirtualTerminal& t, const char32_t* cells, const CellAttr* attrs, int w, bool portable) const {
    int last = w - 1;
    while (last >= 0 && !holdsChar(cells[last])) --last;
    // A row without characters is drawn wholly in the defaults, even where its cells carry a
    // background.
    if (last < 0) return blankLine(w);
    std::string out;
    out.reserve(static_cast<size_t>(w) + 64);
    bool wrote = false, prevBold = false;
    uint32_t lastFg = 0, lastBg = 0;
    for (int x = 0; x <= last; ++x) {
      char32_t c = cells[x];
      if (c == kContinuationCell) continue;
      // The lone selector becomes a blank rather than being dropped, so the columns after it keep
      // their places.
      if (c == kBlankCell || (portable && (c == 0xFE0E || c == 0xFE0F))) c = ' ';
      const uint32_t fg = fgKey(attrs[x]), bg = bgKey(attrs[x]);
      const bool bold = attrs[x].bold;
      // The first cell always writes a style, because the initial keys of 0 describe no real
      // state.
      if (!wrote || fg != lastFg || bg != lastBg || bold != prevBold) {
        style(out, fg, bg, bold);
        lastFg = fg;
        lastBg = bg;
        wrote = true;
      }
      appendCell(out, t, c, portable);
      prevBold = bold;
    }
    // The wide character just written already covers its continuation cell, so that cell must not
    // be padded again. With w = 10 and a wide character in columns 4 and 5, last moves from 4 to 5
    // and 4 blanks follow, not 5.
    if (last + 1 < w && cells[last + 1] == kContinuationCell) ++last;
    if (last + 1 < w) {
      // Padding uses the defaults whatever the attributes of the cells it replaces; the sequence
      // is left out when that style is already active.
      if (lastFg != fg_.key || lastBg != bg_.key || prevBold) style(out, fg_.key, bg_.key, false);
      out.append(static_cast<size_t>(w - last - 1), ' ');
    }
    out += "\x1b[0m";
    return out;
  }

 private:
  // The colour parameter of an effective colour key: a stored colour's, or the default's when
  // the key is the default's own.
  static void color(std::string& out, uint32_t key, const DefaultColor& def, const char* intro) {
    // A default spelled as ColorText spells it never gets here: its key is a stored colour and
    // takes the branch below, with the same numbers as its param.
    if (key == kOtherDefault) {
      out += def.param;
    } else if ((key & CellAttr::kColorSet) != 0) {
      appendRGB(out, intro, key & 0xFFFFFF);
    }
  }

  DefaultColor fg_, bg_;
};

// A plain line: blank cells as blanks, continuation cells left out, trailing blanks removed.
std::string plainRow(const VirtualTerminal& t, std::span<const char32_t> cells) {
  // Only the cells up to the last one that shows a character are converted; blocks never
  // written are passed over whole.
  size_t end = cells.size();
  constexpr size_t kBlock = 16;
  while (end >= kBlock) {
    char32_t any = 0;
    for (size_t i = end - kBlock; i < end; ++i) any |= cells[i];
    // The combined value proves the whole block blank only as long as kBlankCell is zero; another
    // value would need a comparison per cell.
    if (any != kBlankCell) break;
    end -= kBlock;
  }
  // Blocks holding written spaces stop the loop above, so those are trimmed here cell by cell.
  while (end > 0 && (cells[end - 1] == kBlankCell || cells[end - 1] == ' ' || cells[end - 1] == kContinuationCell)) {
    --end;
  }
  std::string out;
  out.reserve(end);
  for (char32_t c : cells.first(end)) {
    if (c == kContinuationCell) continue;
    if (c == kBlankCell) c = ' ';
    appendCell(out, t, c, false);
  }
  return out;
}

}  // namespace

std::string StyledBlankLine(int n, std::string_view fg, std::string_view bg) {
  return StyleWriter(fg, bg).blankLine(n);
}

// Gives a blank outside the screen and on the second half of a wide character; of a cluster only
// the first code point is returned, where CellText gives all of it.
char32_t VirtualTerminal::CellAt(int x, int y) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return ' ';
  const char32_t c = scr_.row(y)[x];
  return holdsChar(c) ? firstOf(*this, c) : ' ';
}

std::string VirtualTerminal::CellText(int x, int y) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_ || !holdsChar(scr_.row(y)[x])) return " ";
  std::string out;
  AppendCellText(out, scr_.row(y)[x]);
  return out;
}

// Colours are empty text where the cell has none set; StyledScreen puts the caller's defaults
// there instead.
StyledCell VirtualTerminal::StyledCellAt(int x, int y) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_ || !holdsChar(scr_.row(y)[x])) return {};
  const CellAttr& a = scr_.rowAttrs(y)[x];
  return {firstOf(*this, scr_.row(y)[x]), ColorText(a.fg), ColorText(a.bg), a.bold};
}

// The result is always height_ rows of width_ cells. A cell without a character takes the caller's
// defaults, so a background left on it does not show.
std::vector<std::vector<StyledCell>> VirtualTerminal::StyledScreen(std::string_view fg, std::string_view bg) const {
  std::vector<std::vector<StyledCell>> out(static_cast<size_t>(height_));
  const StyledCell blank{' ', std::string(fg), std::string(bg), false};
  for (int y = 0; y < height_; ++y) {
    auto& row = out[static_cast<size_t>(y)];
    row.reserve(static_cast<size_t>(width_));
    const char32_t* cells = scr_.row(y);
    const CellAttr* attrs = scr_.rowAttrs(y);
    for (int x = 0; x < width_; ++x) {
      if (!holdsChar(cells[x])) {
        row.push_back(blank);
        continue;
      }
      const CellAttr& a = attrs[x];
      row.push_back({firstOf(*this, cells[x]), a.fg != 0 ? ColorText(a.fg) : std::string(fg),
                     a.bg != 0 ? ColorText(a.bg) : std::string(bg), a.bold});
    }
  }
  return out;
}

std::vector<std::vector<char32_t>> VirtualTerminal::ScreenSnapshot() const {
  std::vector<std::vector<char32_t>> out(static_cast<size_t>(height_));
  for (int y = 0; y < height_; ++y) {
    const char32_t* cells = scr_.row(y);
    auto& row = out[static_cast<size_t>(y)];
    row.reserve(static_cast<size_t>(width_));
    for (int x = 0; x < width_; ++x) row.push_back(holdsChar(cells[x]) ? firstOf(*this, cells[x]) : U' ');
  }
  return out;
}

std::vector<std::string> VirtualTerminal::Screen() const {
  std::vector<std::string> out;
  size_t keep = 0;
  for (int y = 0; y < height_; ++y) {
    out.push_back(plainRow(*this, RowCells(y)));
    // Empty rows between text are kept and only those after the last text go: with text on rows 0
    // and 3 the result has 4 lines.
    if (!out.back().empty()) keep = out.size();
  }
  out.resize(keep);
  return out;
}

int VirtualTerminal::LastTextRow(int from) const {
  for (int y = height_ - 1; y >= std::max(from, 0); --y) {
    if (!RowText(y).empty()) return y;
  }
  return -1;
}

const std::string& VirtualTerminal::RowText(int y) const {
  const auto slot = static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]);
  if (!scr_.textKept[slot]) {
    scr_.text[slot] = plainRow(*this, RowCells(y));
    scr_.textKept[slot] = 1;
  }
  return scr_.text[slot];
}

// Cuts by columns before trimming, so blanks just left of the cut are removed too; a wide
// character whose first cell lies inside is kept whole. The kept row text is neither used nor
// filled.
std::string VirtualTerminal::RowTextUpTo(int y, int columns) const {
  const auto cells = RowCells(y);
  return plainRow(*this, cells.first(static_cast<size_t>(std::clamp(columns, 0, width_))));
}

std::vector<std::string> VirtualTerminal::RenderedScrollbackLines() const {
  std::vector<std::string> out;
  out.reserve(sbLen_ + static_cast<size_t>(height_));
  for (size_t i = 0; i < sbLen_; ++i) out.push_back(plainRow(*this, ScrollbackCells(static_cast<int>(i))));
  for (std::string& line : Screen()) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> VirtualTerminal::styledScreenLines(std::string_view fg, std::string_view bg, bool portable,
                                                            int maxRows) const {
  const StyleWriter w(fg, bg);
  int lastRow = height_ - 1;
  // A row of written spaces counts here, while Screen trims it to nothing, so the styled lines can
  // outnumber the plain ones.
  const auto rowHoldsChar = [&](int y) { return std::any_of(scr_.row(y), scr_.row(y) + width_, holdsChar); };
  while (lastRow >= 0 && !rowHoldsChar(lastRow)) --lastRow;
  // The limit counts back from the last row with a character, not from the bottom of the screen:
  // with lastRow 9 and maxRows 4, rows 6 to 9 are returned. A negative limit means all rows.
  const int first = maxRows < 0 ? 0 : std::max(lastRow + 1 - maxRows, 0);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(lastRow + 1 - first));
  for (int y = first; y <= lastRow; ++y) out.push_back(w.row(*this, scr_.row(y), scr_.rowAttrs(y), width_, portable));
  return out;
}

std::vector<std::string> VirtualTerminal::styledScrollback(std::string_view fg, std::string_view bg,
                                                          bool portable) const {
  const StyleWriter w(fg, bg);
  std::vector<std::string> out;
  out.reserve(sbLen_ + static_cast<size_t>(height_));
  for (size_t i = 0; i < sbLen_; ++i) {
    // Scrollback rows are sbWidth_ cells wide, which is the length to read and pad to, not width_.
    out.push_back(w.row(*this, ScrollbackCells(static_cast<int>(i)).data(), ScrollbackAttrs(static_cast<int>(i)).data(),
                        static_cast<int>(sbWidth_), portable));
  }
  for (std::string& line : styledScreenLines(fg, bg, portable)) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> VirtualTerminal::StyledLines(std::string_view fg, std::string_view bg) const {
  return styledScreenLines(fg, bg, false);
}

std::vector<std::string> VirtualTerminal::PortableStyledLines(std::string_view fg, std::string_view bg) const {
  return styledScreenLines(fg, bg, true);
}

std::vector<std::string> VirtualTerminal::StyledTailLines(std::string_view fg, std::string_view bg, int rows,
                                                          bool portable) const {
  // Clamped because a negative count would lift the limit instead of giving no rows.
  return styledScreenLines(fg, bg, portable, std::max(rows, 0));
}

std::vector<std::string> VirtualTerminal::StyledScrollbackLines(std::string_view fg, std::string_view bg) const {
  return styledScrollback(fg, bg, false);
}

std::vector<std::string> VirtualTerminal::PortableStyledScrollbackLines(std::string_view fg,
                                                                        std::string_view bg) const {
  return styledScrollback(fg, bg, true);
}

std::vector<std::string> VirtualTerminal::Minimap(int columns, int rows, std::string_view fg,
                                                  std::string_view bg) const {
  // Nothing is sampled when the whole screen fits; if only one dimension fits, that one is clamped
  // to the screen and the other sampled.
  if (columns >= width_ && rows >= height_) return StyledLines(fg, bg);
  const int C = std::clamp(columns, 1, width_);
  const int R = std::clamp(rows, 1, height_);
  const StyleWriter w(fg, bg);
  std::vector<std::string> out;
  size_t keep = 0;
  for (int i = 0; i < R; ++i) {
    // Picks evenly spaced rows, rounding down and starting at row 0: for 24 rows into 10, i = 3
    // reads row 7. The product is computed wide so that it cannot overflow.
    const int y = static_cast<int>(static_cast<long long>(i) * height_ / R);
    const char32_t* cells = scr_.row(y);
    const CellAttr* attrs = scr_.rowAttrs(y);
    std::string line;
    bool wrote = false, prevBold = false, any = false;
    uint32_t lastFg = 0, lastBg = 0;
    for (int k = 0; k < C; ++k) {
      const int x = static_cast<int>(static_cast<long long>(k) * width_ / C);
      const uint32_t cfg = w.fgKey(attrs[x]), cbg = w.bgKey(attrs[x]);
      const bool bold = attrs[x].bold;
      if (!wrote || cfg != lastFg || cbg != lastBg || bold != prevBold) {
        w.style(line, cfg, cbg, bold);
        lastFg = cfg;
        lastBg = cbg;
        wrote = true;
      }
      if (holdsChar(cells[x])) {
        any = true;
        AppendCellText(line, cells[x]);
      } else {
        // The blank keeps the sampled cell's own colours, so coloured areas without text remain
        // visible, unlike the padding in StyleWriter::row.
        line += ' ';
      }
      prevBold = bold;
    }
    line += "\x1b[0m";
    out.push_back(std::move(line));
    if (any) keep = out.size();
  }
  out.resize(keep);
  return out;
}

// Any written cell counts, a space included, so this can be true while Screen returns no lines.
bool VirtualTerminal::Dirty() const {
  return std::any_of(scr_.grid.begin(), scr_.grid.end(), [](char32_t c) { return c != kBlankCell; });
}

std::string VirtualTerminal::Stats() const {
  return "vt{rows=" + std::to_string(height_) + " cols=" + std::to_string(width_) +
         " cx=" + std::to_string(scr_.cx) + " cy=" + std::to_string(scr_.cy) + "}";
}

// Unlike Screen, this keeps every row and all trailing blanks, and a continuation cell gives a
// blank of its own, so each cell leaves something in the text.
std::string VirtualTerminal::String() const {
  std::string out;
  out.reserve(static_cast<size_t>(width_ + 1) * static_cast<size_t>(height_));
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out += '\n';
    const char32_t* cells = scr_.row(y);
    for (int x = 0; x < width_; ++x) {
      if (holdsChar(cells[x])) {
        AppendCellText(out, cells[x]);
      } else {
        out += ' ';
      }
    }
  }
  return out;
}

}  // namespace talmo::vteterm
