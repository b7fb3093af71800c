#include "pellix/tui/shell_output.h"

#include "base/term.h"
#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace text = talmo::base::text;

size_t skipEscapeSequence(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '\x1b') return i + 1;
  if (i + 1 >= s.size()) return s.size();
  const char kind = s[i + 1];
  if (kind == '[') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 64 && c <= 126) return j + 1;
    }
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    }
    return s.size();
  }
  return i + 2;
}

std::string normalizeBashOutputLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  int col = 0;
  size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      i = skipEscapeSequence(line, i);
      continue;
    }
    if (c < 0x80) {
      if (c == '\t') {
        const int n = 8 - col % 8;
        out.append(static_cast<size_t>(n), ' ');
        col += n;
      } else if (c >= 32 && c != 127) {
        out.push_back(static_cast<char>(c));
        ++col;
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = text::DecodeRune(line.substr(i), &n);
    if (r == 0xFFFD && n == 1) {  // not the start of a valid UTF-8 character
      ++i;
      continue;
    }
    out.append(line.substr(i, n));
    col += talmo::base::term::RuneWidth(r);
    i += n;
  }
  return out;
}

std::vector<std::string> normalizeBashOutputLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    for (;;) {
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
    for (const std::string& piece : wrapLine(cleaned[i], width - 4, "    ")) {
      out.push_back("    " + theme.FG256(role, piece));
    }
  }
  return out;
}

}  // namespace pellix::tui
