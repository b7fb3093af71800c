/*
 * Renders markdown in one pass over its lines, trying a fixed order of forms: fence, code inside a
 * fence, table, heading, quote, bullet, numbered item, plain text. Code is gathered in a buffer
 * and written out when its fence closes or the input ends. A table takes its header, separator and
 * body rows at once; its cells are styled, measured, fitted to the width, wrapped and padded, in
 * that order. The helpers keep no state between calls except the compiled patterns, which are
 * shared.
 */
#include "pellix/tui/markdown.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace text = talmo::base::text;

namespace {

// The patterns, compiled once. Latin-1 mode: every byte is one character, so bytes that are not
// valid UTF-8 still match negated classes and dots instead of breaking a span.
struct Patterns {
  static RE2::Options opts() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 heading{R"(^(#{1,6})\s+(.*)$)", opts()};
  RE2 bullet{R"(^(\s*)[-*+]\s+(.*)$)", opts()};
  RE2 numbered{R"(^(\s*)(\d+)\.\s+(.*)$)", opts()};
  RE2 separator_cell{R"(^:?-{3,}:?$)", opts()};
  RE2 bold{R"(\*\*([^*]+)\*\*)", opts()};
  RE2 italic{R"(\*([^*]+)\*)", opts()};
  RE2 code{R"(`([^`]+)`)", opts()};
};

// The static is built on the first call, once even if several threads arrive together, so later
// calls do not compile the patterns again.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view trimLeadingSpaces(std::string_view s) {
  const size_t n = s.find_first_not_of(' ');
  return n == std::string_view::npos ? std::string_view{} : s.substr(n);
}

// The pieces are views into `s`, which must outlive them. There is one more piece than there are
// line feeds: empty text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> splitLF(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string renderInline(std::string_view line, const Theme& theme) {
  const Patterns& p = patterns();
  std::string out(line);
  std::string code_rewrite = sgrFG(theme.Accent) + "\\1" + std::string(kReset);
  RE2::GlobalReplace(&out, p.code, code_rewrite);
  // Bold must go before italic: on "**a**" the italic pattern would match the inner "*a*" and
  // leave a stray star on each side. Codes 22 and 23 end only bold and only italic, so a colour
  // around the span stays on.
  RE2::GlobalReplace(&out, p.bold, "\x1b[1m\\1\x1b[22m");
  RE2::GlobalReplace(&out, p.italic, "\x1b[3m\\1\x1b[23m");
  return out;
}

// Starts with one cell and opens another at each bar it splits at, so empty text gives one empty
// cell. A backslash is read together with the character after it: "\|" becomes a plain bar, any
// other pair is kept whole, so "a\|b|c\d" gives "a|b" and "c\d".
std::vector<std::string> splitUnescapedPipes(std::string_view s) {
  std::vector<std::string> cells(1);
  size_t i = 0;
  auto next = [&](char32_t* r) {
    size_t n = 0;
    *r = text::DecodeRune(s.substr(i), &n);
    const size_t at = i;
    i += n;
    return at;
  };
  while (i < s.size()) {
    char32_t r;
    next(&r);
    if (r == '\\') {
      // A backslash at the end has nothing to escape and stays as text.
      if (i >= s.size()) {
        cells.back().push_back('\\');
        break;
      }
      char32_t r2;
      next(&r2);
      if (r2 != '|') cells.back().push_back('\\');
      text::AppendRune(cells.back(), r2);
    } else if (r == '|') {
      cells.emplace_back();
    } else {
      text::AppendRune(cells.back(), r);
    }
  }
  return cells;
}

std::vector<std::string> splitTableRow(std::string_view line) {
  std::string_view s = text::TrimSpace(line);
  // An empty result means the line is no table row at all; a lone "|" still gives one empty cell.
  // Callers rely on the difference to find where a table ends.
  if (s.find('|') == std::string_view::npos) return {};
  if (s.starts_with('|')) s.remove_prefix(1);
  if (s.ends_with('|')) s.remove_suffix(1);
  std::vector<std::string> cells = splitUnescapedPipes(s);
  for (std::string& c : cells) {
    replaceAll(c, "\\|", "|");
    c = std::string(text::TrimSpace(c));
  }
  return cells;
}

std::optional<std::vector<tableAlign>> parseTableSeparator(std::string_view line) {
  const std::vector<std::string> cells = splitTableRow(line);
  if (cells.size() < 2) return std::nullopt;
  std::vector<tableAlign> aligns;
  for (const std::string& cell : cells) {
    std::string c(text::TrimSpace(cell));
    // Blanks inside a rule are dropped before the match, so "- - -" counts as "---".
    std::erase(c, ' ');
    if (!RE2::FullMatch(c, patterns().separator_cell)) return std::nullopt;
    // The match guarantees at least three characters, so front and back exist. A colon on the
    // right alone aligns right, one on both sides centres, and "---" is left like ":---".
    const bool left = c.front() == ':', right = c.back() == ':';
    aligns.push_back(left && right ? alignCenter : right ? alignRight : alignLeft);
  }
  return aligns;
}

bool looksLikeTableHeader(std::string_view line, std::string_view next) {
  const size_t cells = splitTableRow(line).size();
  if (cells <= 1) return false;
  const auto sep = parseTableSeparator(next);
  // The counts must agree: "a | b" over "---|---|---" is not a table and its lines are rendered
  // one by one.
  return sep && sep->size() == cells;
}

// The budget never drops below three cells a column, so in a very narrow space the table stays
// wider than `width`. Example: widths 10, 4, 8 in 23 cells leave 23 - 9 - 1 = 13 for content, an
// excess of 9. Level 5 cuts 5 + 0 + 3 = 8 and level 4 would cut 10, so the cap is 5, one cell is
// left to take, and the result is 4, 4, 5.
void fitTableWidths(std::vector<int>& widths, int width) {
  const int n = static_cast<int>(widths.size());
  if (n == 0 || width <= 0) return;
  // Each column costs a blank, its content, a blank and a bar; the row starts with a bar.
  const long budget = std::max(width - 3 * n - 1, 3 * n);
  long sum = 0;
  for (int w : widths) sum += w;
  const long excess = sum - budget;
  if (excess <= 0) return;
  // Taking one cell at a time off the leftmost widest column ends where every column is capped
  // at some level L, the leftmost columns at that level one lower. Found directly, so a table of
  // long cells costs no more than a short one.
  auto cut = [&](long level) {
    long c = 0;
    for (int w : widths) c += std::max(0L, w - level);
    return c;
  };
  if (cut(3) <= excess) {  // nothing wider than three cells remains before the table fits
    for (int& w : widths) w = std::min(w, 3);
    return;
  }
  // The search can start at 4 because cut(3) was already too much. A higher level never cuts more,
  // which is what lets halving find the lowest one that fits.
  long lo = 4, hi = *std::max_element(widths.begin(), widths.end());  // cut(hi) == 0
  while (lo < hi) {  // the lowest level whose cut stays within the excess
    const long mid = lo + (hi - lo) / 2;
    if (cut(mid) <= excess) hi = mid;
    else lo = mid + 1;
  }
  // One level lower would cut more than the excess, so `rest` is smaller than the number of
  // columns at the cap, and a single cell off the leftmost of them uses it up.
  long rest = excess - cut(lo);
  for (int& w : widths) {
    if (w >= lo) {
      w = static_cast<int>(lo);
      if (rest > 0) {
        --w;
        --rest;
      }
    }
  }
}

std::string alignCell(std::string_view s, int width, tableAlign align) {
  const int spare = width - visibleWidth(s);
  if (spare <= 0) return std::string(s);
  int before = 0;
  // An odd spare cell goes to the right: "ab" centred in 5 gets one blank before and two after.
  if (align == alignCenter) before = spare / 2;
  else if (align == alignRight) before = spare;
  std::string out(static_cast<size_t>(before), ' ');
  out += s;
  out.append(static_cast<size_t>(spare - before), ' ');
  return out;
}

// Wraps each cell to its column and makes the row as tall as its tallest cell; shorter cells are
// filled with blanks so the bars line up. The number of columns comes from `widths`: a missing
// cell counts as empty and a missing alignment as left.
std::vector<std::string> renderTableRow(const std::vector<std::string>& cells,
                                        const std::vector<int>& widths,
                                        const std::vector<tableAlign>& aligns, const Theme& theme,
                                        bool header) {
  std::vector<std::vector<std::string>> wrapped;
  size_t height = 1;
  for (size_t c = 0; c < widths.size(); ++c) {
    std::vector<std::string> lines =
        wrapANSILine(c < cells.size() ? std::string_view(cells[c]) : std::string_view{}, widths[c]);
    if (lines.empty()) lines.emplace_back();
    if (header) {
      // Each wrapped line opens and closes bold by itself, because the lines of different cells
      // are laid side by side and bold left open would run into the bar and the next column.
      for (std::string& l : lines) l = "\x1b[1m" + l + "\x1b[22m";
    }
    height = std::max(height, lines.size());
    wrapped.push_back(std::move(lines));
  }
  const std::string bar = theme.FG256(theme.Muted, "|");
  std::vector<std::string> out;
  for (size_t h = 0; h < height; ++h) {
    std::string row = bar;
    for (size_t c = 0; c < widths.size(); ++c) {
      row.push_back(' ');
      const std::string_view cell = h < wrapped[c].size() ? std::string_view(wrapped[c][h]) : "";
      row += alignCell(cell, widths[c], c < aligns.size() ? aligns[c] : alignLeft);
      row.push_back(' ');
      row += bar;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string renderTableSeparator(const std::vector<int>& widths,
                                 const std::vector<tableAlign>& aligns, const Theme& theme) {
  const std::string bar = theme.FG256(theme.Muted, "|");
  std::string row = bar;
  for (size_t c = 0; c < widths.size(); ++c) {
    const int w = widths[c];
    const tableAlign a = c < aligns.size() ? aligns[c] : alignLeft;
    std::string rule;
    // The colons are part of the column's width: a centred column of 5 gets ":---:". At least one
    // dash is kept, so a centred rule needs three cells, the smallest width renderTable starts
    // from.
    if (a == alignCenter) {
      rule = ":" + std::string(static_cast<size_t>(std::max(w - 2, 1)), '-') + ":";
    } else if (a == alignRight) {
      rule = std::string(static_cast<size_t>(std::max(w - 1, 1)), '-') + ":";
    } else {
      rule = std::string(static_cast<size_t>(std::max(w, 0)), '-');
    }
    row.push_back(' ');
    row += theme.FG256(theme.Muted, rule);
    row.push_back(' ');
    row += bar;
  }
  return row;
}

// Lines that do not form a table are returned as they came. The separator fixes the number of
// columns, and body lines without a bar are skipped.
std::vector<std::string> renderTable(const std::vector<std::string>& lines, int width,
                                     const Theme& theme) {
  if (lines.size() < 2) return lines;
  const auto aligns = parseTableSeparator(lines[1]);
  if (!aligns) return lines;
  const size_t cols = aligns->size();
  std::vector<std::vector<std::string>> rows;
  rows.push_back(splitTableRow(lines[0]));
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> cells = splitTableRow(lines[i]);
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  std::vector<int> widths(cols, 3);
  for (auto& row : rows) {
    // Short rows gain empty cells and long ones lose their extra cells, so the loops below can
    // index every row up to `cols`.
    row.resize(cols);
    for (size_t c = 0; c < cols; ++c) {
      // Styling comes before measuring so that the markers it removes, such as the stars of bold,
      // do not widen the column.
      row[c] = renderInline(row[c], theme);
      widths[c] = std::max(widths[c], visibleWidth(row[c]));
    }
  }
  fitTableWidths(widths, width);
  std::vector<std::string> out = renderTableRow(rows[0], widths, *aligns, theme, true);
  out.push_back(renderTableSeparator(widths, *aligns, theme));
  for (size_t r = 1; r < rows.size(); ++r) {
    for (std::string& l : renderTableRow(rows[r], widths, *aligns, theme, false)) {
      out.push_back(std::move(l));
    }
  }
  return out;
}

std::string RenderMarkdown(std::string_view input, int width, const Theme& theme) {
  const Patterns& p = patterns();
  const std::vector<std::string_view> lines = splitLF(input);
  std::string out;
  bool in_code = false;
  std::string code, language;
  std::string_view fence_indent;

  auto flush = [&] {
    // A fence closed straight after it was opened writes nothing.
    if (code.empty()) return;
    std::string_view body = code;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!language.empty()) {
      for (const std::string& l : theme.HighlightCode(body, language)) {
        out += l;
        out.push_back('\n');
      }
    } else {
      for (std::string_view l : splitLF(body)) {
        out += theme.FG256(theme.Accent, l);
        out.push_back('\n');
      }
    }
    code.clear();
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = trimLeadingSpaces(line);
    // Inside a block, any line that begins with three backticks after its blanks closes it, and
    // whatever follows the backticks is ignored. Testing this first keeps code lines away from all
    // the other forms.
    if (trimmed.starts_with("```")) {
      if (!in_code) {
        fence_indent = line.substr(0, line.size() - trimmed.size());
        language = std::string(text::TrimSpace(trimmed.substr(3)));
        in_code = true;
      } else {
        flush();
        language.clear();
        in_code = false;
      }
      continue;
    }
    if (in_code) {
      // The indent of the opening fence is taken off, so a block inside a list item starts at the
      // left edge. With a fence indented by two, a line indented by four keeps two blanks; a line
      // with less indent than the fence is kept whole.
      code += line.starts_with(fence_indent) ? line.substr(fence_indent.size()) : line;
      code.push_back('\n');
      continue;
    }
    // Tables are tried before headings and lists, so a header such as "- a | b" over "---|---" is
    // a table and not a bullet.
    if (i + 1 < lines.size() && looksLikeTableHeader(line, lines[i + 1])) {
      std::vector<std::string> table{std::string(line), std::string(lines[i + 1])};
      size_t j = i + 2;
      while (j < lines.size() && splitTableRow(lines[j]).size() > 1) table.emplace_back(lines[j++]);
      for (const std::string& l : renderTable(table, width <= 0 ? 80 : width, theme)) {
        out += l;
        out.push_back('\n');
      }
      // `j` is the first line after the table, and the loop's own step moves on to it.
      i = j - 1;
      continue;
    }
    re2::StringPiece g1, g2, g3;
    if (RE2::FullMatch(piece(line), p.heading, &g1, &g2)) {
      // The hashes stay in the output, since they are what shows the heading's level.
      std::string title(view(g1));
      title.push_back(' ');
      title += text::TrimSpace(view(g2));
      out += "\x1b[1m" + theme.FG256(theme.Accent, title) + "\x1b[22m\n";
      continue;
    }
    // The blank after the mark is required; a bare ">" falls through to plain text. Blanks before
    // the mark are dropped.
    if (trimmed.starts_with("> ")) {
      out += theme.FG256(theme.Muted, "┃ ");
      out += renderInline(trimmed.substr(2), theme);
      out.push_back('\n');
      continue;
    }
    // Removing the marker before inline styling keeps the star of "* a *b*" from being paired with
    // the next one as italic. The white space in front is copied, so nested items keep their
    // depth.
    if (RE2::FullMatch(piece(line), p.bullet, &g1, &g2)) {
      out += view(g1);
      out += theme.FG256(theme.Accent, "• ");
      out += renderInline(view(g2), theme);
      out.push_back('\n');
      continue;
    }
    // The number is shown as written; items are not counted anew.
    if (RE2::FullMatch(piece(line), p.numbered, &g1, &g2, &g3)) {
      out += view(g1);
      out += theme.FG256(theme.Accent, std::string(view(g2)) + ". ");
      out += renderInline(view(g3), theme);
      out.push_back('\n');
      continue;
    }
    out += renderInline(line, theme);
    out.push_back('\n');
  }
  if (in_code) flush();  // an unterminated fence still shows its code
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace pellix::tui
