/*
 * Turns the text a tool returned into coloured, indented rows. renderToolText strips the text,
 * asks the recognisers in a fixed order what kind it is and hands it to the matching renderer;
 * plainGitDiff takes whatever is left, ordinary prose included. The renderers split the text into
 * lines, put line numbers in a gutter and colour code by the language of the path, with a plain
 * theme colour where there is none. collapseToolBody then shortens finished rows, so it counts
 * rows after wrapping and not lines of the source text.
 */
#include "pellix/tui/tool_results.h"

#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "pellix/tui/highlight.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/view.h"

namespace pellix::tui {

namespace {

// appendWrapped's width - 4 and renderDiffRow's width - 11 both count on this being four columns.
constexpr std::string_view kIndent = "    ";

// Empty text gives one empty piece and a final newline adds one: "a\n" becomes "a" and "". Some
// callers drop that last piece. The pieces are views, so the text must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Compares characters directly, so the bytes of UTF-8 sequences, negative where char is signed,
// match nothing.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A tab becomes four blanks wherever it stands, not a jump to the next tab stop.
std::string expandTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

// Wraps to width - 4 with a four-blank hanging indent; every piece indented and coloured.
void appendWrapped(std::vector<std::string>& out, const Theme& t, std::string_view line, int width,
                   int color) {
  std::vector<std::string> pieces = wrapLine(line, width - 4, kIndent);
  // A line that wraps to nothing still takes a row, so blank lines in the output keep their place.
  if (pieces.empty()) pieces.emplace_back();
  for (const std::string& piece : pieces) out.push_back(std::string(kIndent) + t.FG256(color, piece));
}

// Reads a hunk range ("12,7" or "5") up to its comma; must be a number of at least 1.
bool rangeStart(std::string_view range, int& out) {
  size_t comma = range.find(',');
  if (comma != std::string_view::npos) range = range.substr(0, comma);
  int v = 0;
  auto [p, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  // A start of 0, as in the "-0,0" of a newly created file, fails too; plainGitDiff then goes on
  // counting from the numbers it already has.
  if (ec != std::errc() || p != range.data() + range.size() || v < 1) return false;
  out = v;
  return true;
}

}  // namespace

bool numberedLinePrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && i < line.size() && line[i] == '\t';
}

// "@@ -12,7 +15,9 @@ foo" gives 12 and 15: the old range ends at the first blank, the new one at
// the next blank or tab, and the rest is ignored. The leading "@@" may be absent.
hunkStart parseHunkHeader(std::string_view line) {
  if (line.starts_with("@@")) line.remove_prefix(2);
  line = trimSpace(line);
  if (!line.starts_with('-')) return {};
  line.remove_prefix(1);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view old_range = line.substr(0, blank);
  std::string_view rest = trimSpace(line.substr(blank + 1));
  if (!rest.starts_with('+')) return {};
  rest.remove_prefix(1);
  size_t end = rest.find_first_of(" \t");
  std::string_view new_range = end == std::string_view::npos ? rest : rest.substr(0, end);
  hunkStart h;
  // Returns a fresh value, since h may already hold the old start when the new range fails.
  if (!rangeStart(old_range, h.old_start) || !rangeStart(new_range, h.new_start)) return {};
  h.ok = true;
  return h;
}

bool looksLikeNumberedFile(std::string_view text) {
  int count = 0;
  int matches = 0;
  for (std::string_view line : splitLines(text)) {
    if (line.empty()) continue;
    // Only the first 20 non-empty lines are tested. The 21st is counted before the loop stops, so
    // a longer text needs 11 matches in those 20, while a text of exactly 20 lines needs 10.
    if (++count > 20) break;
    if (numberedLinePrefix(line)) ++matches;
  }
  return count != 0 && 2 * matches >= count;
}

bool looksLikeUnifiedDiff(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  bool change = false;
  for (std::string_view line : splitLines(text)) {
    if (line.empty() || line == "...") continue;
    char c = line.front();
    if (c == '+' || c == '-') {
      change = true;
    } else if (c != ' ') {
      // A line such as "@@ -1,3 +1,4 @@" ends up here, which leaves output with hunk headers to
      // the later branches of renderToolText.
      return false;
    }
  }
  // At least one changed line is required, or text that is merely indented would pass as a diff.
  return change;
}

bool looksLikeFileContent(std::string_view text) {
  return !trimSpace(text).empty() && text.find('\n') != std::string_view::npos;
}

std::vector<std::string> toolResultBlock(const Theme& t, std::string_view text, int width,
                                         int color) {
  std::vector<std::string> out;
  const std::string clean = stripTerminalControls(text, false);
  for (std::string_view line : splitLines(clean)) appendWrapped(out, t, line, width, color);
  return out;
}

Rows View::renderToolText(std::string_view raw, int width, int color, std::string_view path,
                          int start_line) const {
  // Tool output is laid out as plain text: its colours go with every other sequence. Tabs stay
  // for the listings that expand them; a shell transcript is cleaned by renderBashResult, which
  // also turns carriage-return redraws into lines.
  const std::string text = stripTerminalControls(raw, false, true);
  // The order matters: looksLikeFileContent accepts nearly any text of several lines, so with a
  // path known it would swallow listings and diffs if it were asked before the two stricter tests.
  if (looksLikeNumberedFile(text)) return renderNumberedFile(text, path);
  if (looksLikeUnifiedDiff(text)) return renderUnifiedDiff(text, width, path);
  if (!path.empty() && looksLikeFileContent(text)) return renderRawFile(text, path, start_line);
  if (text.starts_with("$ ")) {
    std::vector<std::string_view> views = splitLines(raw);
    std::vector<std::string> lines(views.begin(), views.end());
    return renderBashResult(Theme, lines, width, color);
  }
  return plainGitDiff(text, width, color, path);
}

Rows View::plainGitDiff(std::string_view text, int width, int color, std::string_view path) const {
  Rows out;
  // Turned on by the first "--- " or "+++ " line and never off again. Until then lines are wrapped
  // as prose, so a list written with "- " is not painted as removals.
  bool in_diff = false;
  int old_n = 1;
  int new_n = 1;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, line));
      in_diff = true;
    } else if (in_diff && line.starts_with("@@")) {
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, line));
      hunkStart h = parseHunkHeader(line);
      if (h.ok) {
        old_n = h.old_start;
        new_n = h.new_start;
      }
    } else if (in_diff && trimSpace(line) == "...") {
      out.emplace_back();
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, "..."));
    } else if (in_diff && line.starts_with(' ')) {
      // A context row shows the new number and steps both counters. After "@@ -12,7 +15,9 @@" the
      // first context row is 15; a removal following it is 13 and an addition 16.
      out.push_back(renderDiffRow(line, width, Theme.Muted, new_n, ' ', path));
      ++old_n;
      ++new_n;
    } else if (in_diff && line.starts_with('+')) {
      out.push_back(renderDiffRow(line, width, Theme.Tool, new_n++, '+', path));
    } else if (in_diff && line.starts_with('-')) {
      out.push_back(renderDiffRow(line, width, Theme.Error, old_n++, '-', path));
    } else {
      appendWrapped(out, Theme, line, width, color);
    }
  }
  return out;
}

std::string View::renderDiffRow(std::string_view row, int width, int color, int line_number,
                                char sign, std::string_view path) const {
  if (row.empty()) return "";
  // The sign is dropped here because the gutter shows it. Tabs are expanded before the length is
  // measured, and the cut comes before colouring, as it would otherwise count and split escape
  // sequences.
  std::string body = expandTabs(row.substr(1));
  // Indent 4, sign 1, number and blank: numbers of up to five digits fit in the 11 columns. At
  // width 80 the body may have 69 bytes; a longer one keeps at most 66 and gets three dots.
  int budget = width - 11;
  if (budget >= 1 && static_cast<int>(body.size()) > budget) {
    if (budget > 3) {
      // Cut by bytes, then back off to a character boundary so the row stays valid UTF-8.
      size_t cut = static_cast<size_t>(width - 14);
      while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
      body = body.substr(0, cut) + "...";
    } else {
      // With room for one to three bytes, dots replace the whole body; with no room at all the
      // body is left uncut.
      body.assign(static_cast<size_t>(budget), '.');
    }
  }
  std::string coloured;
  std::string language = LanguageFromPath(path);
  if (!language.empty()) {
    std::vector<std::string> hl = Theme.HighlightCode(body, language);
    // The result must stay a single row, so if the highlighter gives none, several or an empty
    // one, the body takes the plain colour below.
    if (hl.size() == 1 && !hl[0].empty()) coloured = std::move(hl[0]);
  }
  const int sign_color = sign == ' ' ? Theme.Muted : color;
  if (coloured.empty()) coloured = Theme.FG256(sign_color, body);
  char gutter[32];
  std::snprintf(gutter, sizeof gutter, "%c%3d ", sign, line_number);
  return std::string(kIndent) + Theme.FG256(sign_color, gutter) + coloured;
}

Rows View::renderUnifiedDiff(std::string_view text, int width, std::string_view path) const {
  std::vector<std::string_view> lines = splitLines(text);
  // Drops the empty piece after a final newline, which would show as a blank row.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  Rows out;
  int old_n = 1;
  int new_n = 1;
  for (std::string_view line : lines) {
    if (line.empty()) {
      out.emplace_back();
    } else if (line == "...") {
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, "..."));
    } else if (line.front() == ' ') {
      out.push_back(renderDiffRow(line, width, Theme.Muted, new_n, ' ', path));
      ++old_n;
      ++new_n;
    } else if (line.front() == '+') {
      out.push_back(renderDiffRow(line, width, Theme.Tool, new_n++, '+', path));
    } else if (line.front() == '-') {
      out.push_back(renderDiffRow(line, width, Theme.Error, old_n++, '-', path));
    } else {
      // Not reached for text that looksLikeUnifiedDiff accepted, since it refuses other first
      // characters.
      appendWrapped(out, Theme, line, width, Theme.Muted);
    }
  }
  return out;
}

// Colours code lines: all at once in the path's language (padded or cut to the same count), or
// each in the tool-output colour.
Rows View::colourCode(const std::vector<std::string>& code, std::string_view path) const {
  std::string language = LanguageFromPath(path);
  Rows out;
  if (!language.empty()) {
    // The lines are joined so that the highlighter sees constructs that run over several lines,
    // such as block comments.
    std::string joined;
    for (size_t i = 0; i < code.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += code[i];
    }
    out = Theme.HighlightCode(joined, language);
    // Callers index the result by the line numbers of code without a bounds check, so both must
    // have the same length.
    out.resize(code.size());
    return out;
  }
  out.reserve(code.size());
  for (const std::string& c : code) out.push_back(Theme.FG256(Theme.ToolOut, c));
  return out;
}

Rows View::renderNumberedFile(std::string_view text, std::string_view path) const {
  // Runs parallel to code, one entry for each line. An empty gutter marks a line without a number;
  // a numbered one is never empty because a blank is appended.
  std::vector<std::string> gutters;
  std::vector<std::string> code;
  for (std::string_view line : splitLines(text)) {
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos && numberedLinePrefix(line)) {
      gutters.push_back(std::string(line.substr(0, tab)) + " ");
      code.push_back(expandTabs(line.substr(tab + 1)));
    } else {
      gutters.emplace_back();
      code.emplace_back(line);
    }
  }
  Rows coloured = colourCode(code, path);
  Rows out;
  out.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (!gutters[i].empty()) {
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, gutters[i]) + coloured[i]);
    } else {
      out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, coloured[i]));
    }
  }
  return out;
}

Rows View::renderRawFile(std::string_view text, std::string_view path, int start_line) const {
  std::vector<std::string_view> lines = splitLines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Index of the first trailing line that starts with "...". Lines from there on are shown muted,
  // without a number or syntax colour.
  size_t notes = lines.size();
  while (notes > 0 && lines[notes - 1].size() >= 3 && lines[notes - 1].starts_with("...")) --notes;
  // A blank line just before those goes with them: "a", "b", "", "... 5 more" numbers only the
  // first two.
  if (notes < lines.size() && notes > 0 && lines[notes - 1].empty()) --notes;
  std::vector<std::string> code;
  code.reserve(notes);
  for (size_t i = 0; i < notes; ++i) code.push_back(expandTabs(lines[i]));
  Rows coloured = colourCode(code, path);
  Rows out;
  out.reserve(lines.size());
  for (size_t i = 0; i < notes; ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%4d ", start_line + static_cast<int>(i));
    out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, num) + coloured[i]);
  }
  for (size_t i = notes; i < lines.size(); ++i) {
    out.push_back(std::string(kIndent) + Theme.FG256(Theme.Muted, lines[i]));
  }
  return out;
}

Rows View::collapseToolBody(Rows lines, bool has_image) const {
  // Bodies of up to 12 rows stay whole. 13 rows become 10, a blank and the note, so collapsing
  // always saves at least one row.
  if (ExpandAll || has_image || lines.size() <= 12) return lines;
  // Taken before the resize, as the note needs the full count: 13 rows read "3 more lines, 13
  // total".
  const size_t n = lines.size();
  lines.resize(10);
  lines.emplace_back();
  lines.push_back(Theme.FG256(Theme.Muted, "    ... (" + std::to_string(n - 10) + " more lines, " +
                                               std::to_string(n) + " total, ctrl+o to expand)"));
  return lines;
}

}  // namespace pellix::tui
