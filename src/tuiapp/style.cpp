/*
 * Turns text blocks into rows, adds colour, blanks and borders to them, and joins them back into
 * one string. Style setters fill a plain property record, and nothing is checked or measured until
 * Render reads it. Render works from the inside out: wrapping, text colour, padding, height and
 * alignment, border, margin, then the final cuts, with each stage measuring the rows left by the
 * one before. The block functions reuse the same row helpers with an empty style, so the blanks
 * they add carry no colour. No state is shared between calls.
 */
#include "tuiapp/style.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/styled.h"

namespace talmo::tuiapp {

namespace tui = pellix::tui;

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Takes exactly "#" and six hex digits in either case, two per channel: "#ff8000" gives 255, 128,
// 0, the first from 15 * 16 + 15. Any other length or character gives nullopt.
std::optional<std::array<int, 3>> parseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (char c : hex.substr(1 + 2 * i, 2)) {
      v *= 16;
      if (c >= '0' && c <= '9') {
        v += c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v += c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v += c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    rgb[static_cast<size_t>(i)] = v;
  }
  return rgb;
}

// `base` is 38 for the foreground and 48 for the background, so "#ff8000" as foreground appends
// 38;2;255;128;0. An unreadable or empty colour leaves `params` untouched, without a stray
// semicolon.
void appendColor(std::string& params, int base, std::string_view hex) {
  const auto rgb = parseHex(hex);
  if (!rgb) return;
  if (!params.empty()) params += ';';
  params += std::to_string(base) + ";2;" + std::to_string((*rgb)[0]) + ";" + std::to_string((*rgb)[1]) + ";" +
            std::to_string((*rgb)[2]);
}

// `text` inside `sgr`, the style opened again after every reset the text carries.
std::string paint(std::string_view sgr, std::string_view text) {
  // With no style or no text nothing is added, not even a reset, so plain blocks stay free of
  // escapes.
  if (sgr.empty() || text.empty()) return std::string(text);
  std::string out(sgr);
  size_t at = 0;
  for (;;) {
    size_t hit = std::string_view::npos;
    size_t len = 0;
    // Finds the nearer of the two reset spellings. A missing one yields npos, the largest size_t,
    // so it cannot win the comparison below.
    for (std::string_view r : {kReset, std::string_view("\x1b[m")}) {
      const size_t h = text.find(r, at);
      if (h < hit) {
        hit = h;
        len = r.size();
      }
    }
    if (hit == std::string_view::npos) break;
    // Copies up to and including the reset, then opens the style again. With bold around "a",
    // reset, "b", the result is bold, a, reset, bold, b, reset, so a nested styled piece does not
    // end the outer style.
    out.append(text, at, hit + len - at);
    out += sgr;
    at = hit + len;
  }
  out.append(text, at);
  out += kReset;
  return out;
}

// Zero and negative counts give an empty string, so callers can pass a computed difference before
// the cast to size_t.
std::string blanks(std::string_view sgr, int n) { return n <= 0 ? std::string() : paint(sgr, std::string(static_cast<size_t>(n), ' ')); }

std::string repeatTo(std::string_view unit, int cells) {
  std::string out;
  // The floor of 1 keeps the loop moving when the unit is empty or has no width. Only whole units
  // are added: a unit 2 cells wide in 5 cells is repeated twice.
  const int w = std::max(1, tui::visibleWidth(unit));
  for (int i = 0; i + w <= cells; i += w) out += unit;
  return out;
}

std::vector<std::string> lines(std::string_view block) { return base::text::Split(block, "\n"); }

std::string joinLines(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

int widest(const std::vector<std::string>& rows) {
  int w = 0;
  for (const auto& r : rows) w = std::max(w, tui::visibleWidth(r));
  return w;
}

// Splits `n` spare cells before and after at `pos`.
std::pair<int, int> spread(Position pos, int n) {
  // A row or block already at or over the target gets nothing added, and neither half is ever
  // negative, which the size_t casts in alignHeight rely on.
  if (n <= 0) return {0, 0};
  switch (pos) {
    case Position::Top: return {0, n};
    // An odd cell goes after the content: 5 spare cells split into 2 and 3. Left and Right share
    // the values of Top and Bottom, so this switch serves both axes.
    case Position::Center: return {n / 2, n - n / 2};
    case Position::Bottom: return {n, 0};
  }
  return {0, n};
}

// Each row padded to `width` cells at `pos`, the added blanks in `sgr`.
void alignRows(std::vector<std::string>& rows, Position pos, int width, std::string_view sgr) {
  for (auto& r : rows) {
    const auto [before, after] = spread(pos, width - tui::visibleWidth(r));
    r = blanks(sgr, before) + r + blanks(sgr, after);
  }
}

// Rows added above and below to make `height` rows of `width` blanks.
void alignHeight(std::vector<std::string>& rows, Position pos, int height, int width, std::string_view sgr) {
  const auto [before, after] = spread(pos, height - static_cast<int>(rows.size()));
  const std::string blank = blanks(sgr, width);
  // Both counts were taken before the first insert, so growing the vector here does not disturb
  // the split.
  rows.insert(rows.begin(), static_cast<size_t>(before), blank);
  rows.insert(rows.end(), static_cast<size_t>(after), blank);
}

}  // namespace

Border RoundedBorder() {
  return Border{.Top = "─", .Bottom = "─", .Left = "│", .Right = "│", .TopLeft = "╭", .TopRight = "╮",
                .BottomLeft = "╰", .BottomRight = "╯", .MiddleLeft = "├", .MiddleRight = "┤", .Middle = "┼",
                .MiddleTop = "┬", .MiddleBottom = "┴"};
}

Border NormalBorder() {
  Border b = RoundedBorder();
  b.TopLeft = "┌";
  b.TopRight = "┐";
  b.BottomLeft = "└";
  b.BottomRight = "┘";
  return b;
}

std::string SGR(std::string_view fg, std::string_view bg, bool bold, bool italic, bool reverse) {
  std::string params;
  // All parameters go into a single sequence, so paint can restore the whole style with one
  // append. Bold with a red foreground "#ff0000" gives the parameters 1;38;2;255;0;0.
  for (const auto& [on, n] : {std::pair{bold, "1"}, std::pair{italic, "3"}, std::pair{reverse, "7"}}) {
    if (!on) continue;
    if (!params.empty()) params += ';';
    params += n;
  }
  appendColor(params, 38, fg);
  appendColor(params, 48, bg);
  return params.empty() ? std::string() : "\x1b[" + params + "m";
}

// Field is pasted after `p_.`, so it can be an indexed element such as Padding[SideTop] as well as
// a plain member. The copy is what lets one base style be shared and varied.
#define TALMO_STYLE_SETTER(Name, Type, Field) \
  Style Style::Name(Type v) const {           \
    Style s = *this;                          \
    s.p_.Field = v;                           \
    return s;                                 \
  }
TALMO_STYLE_SETTER(Bold, bool, Bold)
TALMO_STYLE_SETTER(Italic, bool, Italic)
TALMO_STYLE_SETTER(Reverse, bool, Reverse)
TALMO_STYLE_SETTER(PaddingTop, int, Padding[SideTop])
TALMO_STYLE_SETTER(PaddingRight, int, Padding[SideRight])
TALMO_STYLE_SETTER(PaddingBottom, int, Padding[SideBottom])
TALMO_STYLE_SETTER(PaddingLeft, int, Padding[SideLeft])
TALMO_STYLE_SETTER(MarginTop, int, Margin[SideTop])
TALMO_STYLE_SETTER(MarginRight, int, Margin[SideRight])
TALMO_STYLE_SETTER(MarginBottom, int, Margin[SideBottom])
TALMO_STYLE_SETTER(MarginLeft, int, Margin[SideLeft])
TALMO_STYLE_SETTER(Width, int, Width)
TALMO_STYLE_SETTER(Height, int, Height)
TALMO_STYLE_SETTER(MaxWidth, int, MaxWidth)
TALMO_STYLE_SETTER(MaxHeight, int, MaxHeight)
TALMO_STYLE_SETTER(Align, Position, AlignHorizontal)
TALMO_STYLE_SETTER(AlignVertical, Position, AlignVertical)
TALMO_STYLE_SETTER(BorderStyle, const tuiapp::Border&, Border)
TALMO_STYLE_SETTER(BorderTop, bool, BorderSides[SideTop])
TALMO_STYLE_SETTER(BorderRight, bool, BorderSides[SideRight])
TALMO_STYLE_SETTER(BorderBottom, bool, BorderSides[SideBottom])
TALMO_STYLE_SETTER(BorderLeft, bool, BorderSides[SideLeft])
#undef TALMO_STYLE_SETTER

Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  // The text is stored unchecked; a malformed colour is dropped later, when SGR builds the
  // sequence.
  s.p_.Foreground = hex;
  return s;
}

Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.p_.Background = hex;
  return s;
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.p_.Padding = {top, right, bottom, left};
  return s;
}

Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.p_.Margin = {top, right, bottom, left};
  return s;
}

Style Style::BorderForeground(std::string_view hex) const {
  Style s = *this;
  // Overwrites all four sides, so a colour for a single side has to be set after this call to
  // survive.
  s.p_.BorderColor.fill(std::string(hex));
  return s;
}

Style Style::BorderSideForeground(Side side, std::string_view hex) const {
  Style s = *this;
  s.p_.BorderColor[side] = hex;
  return s;
}

std::string Style::Render(std::string_view text) const {
  const Props& p = p_;
  std::string src;
  src.reserve(text.size());
  // Tabs become four spaces wherever they stand, not up to a tab stop, and carriage returns
  // vanish. This comes before any measuring, so the widths computed below hold for what is sent.
  for (char c : text) {
    if (c == '\t') {
      src += "    ";
    } else if (c != '\r') {
      src += c;
    }
  }
  std::vector<std::string> rows = lines(src);
  const int padL = std::max(0, p.Padding[SideLeft]);
  const int padR = std::max(0, p.Padding[SideRight]);

  if (p.Width > 0) {
    // Width covers the padding, so Width 20 with 2 cells each side wraps at 16. The floor of 1
    // still leaves room for text when the padding uses up the width; the rows then come out wider
    // than Width.
    const int wrapAt = std::max(1, p.Width - padL - padR);
    std::vector<std::string> wrapped;
    for (const auto& r : rows) {
      for (auto& w : tui::wrapANSILine(r, wrapAt)) wrapped.push_back(std::move(w));
    }
    rows = std::move(wrapped);
  }

  const std::string textSGR = SGR(p.Foreground, p.Background, p.Bold, p.Italic, p.Reverse);
  // Padding and alignment blanks take the background alone; bold, italic, reverse and foreground
  // stay on the text.
  const std::string spaceSGR = SGR("", p.Background, false, false);
  for (auto& r : rows) r = blanks(spaceSGR, padL) + paint(textSGR, r) + blanks(spaceSGR, padR);
  // These rows go in empty and are filled to the block's width by alignRows below, once that width
  // is known.
  rows.insert(rows.begin(), static_cast<size_t>(std::max(0, p.Padding[SideTop])), std::string());
  rows.insert(rows.end(), static_cast<size_t>(std::max(0, p.Padding[SideBottom])), std::string());

  // Runs after the padding rows are in, so Height counts them. Width 0 makes the new rows empty,
  // which is why this must come before alignRows. Content taller than Height is not cut.
  if (p.Height > static_cast<int>(rows.size())) alignHeight(rows, p.AlignVertical, p.Height, 0, spaceSGR);
  if (rows.size() > 1 || p.Width > 0) alignRows(rows, p.AlignHorizontal, std::max(p.Width, widest(rows)), spaceSGR);

  if (p.Border) {
    const Border& b = *p.Border;
    std::array<bool, 4> on = p.BorderSides;
    if (on == std::array<bool, 4>{}) on = {true, true, true, true};
    // Measured before the side characters are added. The rules repeat their middle over these
    // cells and add corners for the sides that are on: 10 cells of content with both sides one
    // cell wide gives rules of 12.
    const int w = widest(rows);
    auto edge = [&](Side s, std::string_view chars) { return paint(SGR(p.BorderColor[s], "", false, false), chars); };
    for (auto& r : rows) {
      r = (on[SideLeft] ? edge(SideLeft, b.Left) : "") + r + (on[SideRight] ? edge(SideRight, b.Right) : "");
    }
    auto rule = [&](Side s, const std::string& left, const std::string& mid, const std::string& right) {
      // A corner appears only if its vertical side is drawn, and it takes the colour of the top or
      // bottom edge, not of the side.
      std::string chars = (on[SideLeft] ? left : "") + repeatTo(mid, w) + (on[SideRight] ? right : "");
      return edge(s, chars);
    };
    if (on[SideTop]) rows.insert(rows.begin(), rule(SideTop, b.TopLeft, b.Top, b.TopRight));
    if (on[SideBottom]) rows.push_back(rule(SideBottom, b.BottomLeft, b.Bottom, b.BottomRight));
  }

  const int mL = std::max(0, p.Margin[SideLeft]);
  const int mR = std::max(0, p.Margin[SideRight]);
  if (mL > 0 || mR > 0) {
    // Margins are plain spaces, outside the background colour.
    for (auto& r : rows) r = std::string(static_cast<size_t>(mL), ' ') + r + std::string(static_cast<size_t>(mR), ' ');
  }
  if (p.Margin[SideTop] > 0 || p.Margin[SideBottom] > 0) {
    // Measured after the side margins are on, so the rows above and below span the full width.
    const std::string blank(static_cast<size_t>(widest(rows)), ' ');
    rows.insert(rows.begin(), static_cast<size_t>(std::max(0, p.Margin[SideTop])), blank);
    rows.insert(rows.end(), static_cast<size_t>(std::max(0, p.Margin[SideBottom])), blank);
  }

  if (p.MaxWidth > 0) {
    for (auto& r : rows) {
      const size_t before = r.size();
      r = tui::truncateToWidth(r, p.MaxWidth);
      // The cut may drop the reset at the row's end; a colour must not run into what follows.
      if (r.size() != before && r.find('\x1b') != std::string::npos && !r.ends_with(kReset)) r += kReset;
    }
  }
  // Keeps the top rows, so a bottom margin and bottom border are the first to go.
  if (p.MaxHeight > 0 && static_cast<int>(rows.size()) > p.MaxHeight) rows.resize(static_cast<size_t>(p.MaxHeight));
  return joinLines(rows);
}

int BlockWidth(std::string_view block) { return widest(lines(block)); }

int BlockHeight(std::string_view block) { return static_cast<int>(lines(block).size()); }

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string>> cols;
  size_t height = 0;
  for (const auto& b : blocks) {
    cols.push_back(lines(b));
    height = std::max(height, cols.back().size());
  }
  std::vector<std::string> out(height);
  for (auto& c : cols) {
    const int w = widest(c);
    // Brings every column to `height` rows, which keeps c[i] in range below. A one-row block
    // beside a three-row one at Center gets one blank row above and one below.
    alignHeight(c, pos, static_cast<int>(height), w, "");
    for (size_t i = 0; i < height; ++i) {
      out[i] += c[i];
      // Fills short rows out to the column's width, so the next block starts at the same cell on
      // every row.
      out[i].append(static_cast<size_t>(std::max(0, w - tui::visibleWidth(c[i]))), ' ');
    }
  }
  return joinLines(out);
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  std::vector<std::string> rows;
  for (const auto& b : blocks) {
    for (auto& r : lines(b)) rows.push_back(std::move(r));
  }
  alignRows(rows, pos, widest(rows), "");
  return joinLines(rows);
}

std::string Place(int width, int height, Position horizontal, Position vertical, std::string_view block) {
  std::vector<std::string> rows = lines(block);
  // Taking the larger width keeps the added blank rows as wide as a block that exceeds the area. A
  // 4 x 1 block centred in 10 x 5 gets 3 cells on each side and 2 rows above and below.
  const int w = std::max(width, widest(rows));
  alignRows(rows, horizontal, w, "");
  alignHeight(rows, vertical, height, w, "");
  return joinLines(rows);
}

}  // namespace talmo::tuiapp
