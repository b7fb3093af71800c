/*
 * Turns the captured lines of a shell command into coloured rows for the transcript. Rendering
 * normalizes the lines first, so the exit-line search and the wrapping work on plain text. Colour
 * goes on after wrapping, because the wrapper takes plain text. Nothing is kept between calls.
 */
#include "pellix/tui/shell_output.h"

#include "base/term.h"
#include "base/text.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace text = talmo::base::text;

std::string normalizeBashOutputLine(std::string_view line) {
  const std::string clean = stripTerminalControls(line, false, true);
  std::string out;
  out.reserve(clean.size());
  int col = 0;
  size_t i = 0;
  while (i < clean.size()) {
    const auto c = static_cast<unsigned char>(clean[i]);
    if (c == '\t') {
      // Columns count cells, not bytes: a TAB at column 3 becomes 5 blanks, one at column 8 a full
      // 8.
      const int n = 8 - col % 8;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
    } else if (c == '\n') {
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++col;
      ++i;
    } else {
      size_t n = 0;
      col += talmo::base::term::RuneWidth(text::DecodeRune(std::string_view(clean).substr(i), &n));
      out.append(clean, i, n);
      i += n;
    }
  }
  return out;
}

std::vector<std::string> normalizeBashOutputLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    for (;;) {
      // "a\r\nb" gives "a", "" and "b", since each of the two characters cuts once.
      const size_t cut = rest.find_first_of("\r\n");
      out.push_back(normalizeBashOutputLine(rest.substr(0, cut)));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<std::string> renderBashResult(const Theme& theme, const std::vector<std::string>& lines,
                                          int width, int body_color) {
  const std::vector<std::string> cleaned = normalizeBashOutputLines(lines);
  size_t exit_line = cleaned.size();  // none
  // Only the last line that is not blank can be the exit line, so "[exit " printed earlier by the
  // command keeps the body colour.
  for (size_t i = cleaned.size(); i > 0; --i) {
    const std::string_view t = text::TrimSpace(cleaned[i - 1]);
    if (t.empty()) continue;
    if (t.starts_with("[exit ")) exit_line = i - 1;
    break;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    int role = body_color;
    if (i == 0 && cleaned[i].starts_with("$ ")) role = theme.Accent;
    else if (i == exit_line) role = theme.Muted;
    // The hanging indent adds to the four blanks put before each piece, so continuation text
    // starts at column 8.
    for (const std::string& piece : wrapLine(cleaned[i], width - 4, "    ")) {
      out.push_back("    " + theme.FG256(role, piece));
    }
  }
  return out;
}

}  // namespace pellix::tui
