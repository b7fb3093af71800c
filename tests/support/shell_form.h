// The oracle's form of a shell command, told apart from the guards' own reading: the tests judge
// a reader that merges blanks by it. Header-only, dependency-free.
#pragma once

#include <string>
#include <string_view>

namespace talmo::testsupport::promptprop {

// A command as the shell tells it from others, by a tokenizer of its own: outside quotes (and
// where no backslash escapes it) blanks and tabs between words are one blank and none at a line's
// ends, empty lines before the first are none, and a line end after a control operator (";", "&",
// "|", "&&", "||") is a blank too; inside quotes and in a here-doc's body (the lines after
// `<<WORD` up to WORD's) as written.
inline std::string ShellForm(std::string_view cmd) {
  std::string out, delimiter;
  char quote = 0;
  bool blank = false, control = false;
  for (size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (quote == 0 && c == '\n' && out.empty()) continue;  // empty lines before the first command are none
    if (quote == 0 && (c == ' ' || c == '\t' || (c == '\n' && control && delimiter.empty()))) {
      blank = !out.empty() && out.back() != '\n';
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    control = quote == 0 && (c == ';' || ((c == '&' || c == '|') && (out.empty() || (out.back() != '>' && out.back() != '<'))));
    out += c;
    if (quote == 0 && c == '\n' && !delimiter.empty()) {
      // The body, line by line, up to the delimiter's line (leading tabs or blanks aside).
      for (i = i + 1; i < cmd.size();) {
        size_t eol = cmd.find('\n', i);
        if (eol == std::string_view::npos) eol = cmd.size();
        const std::string_view line = cmd.substr(i, eol - i);
        out += line;
        if (eol < cmd.size()) out += '\n';
        i = eol + 1;
        if (line.substr(std::min(line.find_first_not_of(" \t"), line.size())) == delimiter) break;
      }
      i -= 1;
      delimiter.clear();
      if (i + 1 >= cmd.size() && !out.empty() && out.back() == '\n') out.pop_back();
      continue;
    }
    if (quote != '\'' && c == '\\' && i + 1 < cmd.size()) {
      out += cmd[++i];
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && c == '<' && i + 2 < cmd.size() && cmd[i + 1] == '<' && cmd[i + 2] != '<') {
      size_t j = i + 2;
      if (cmd[j] == '-') ++j;
      while (j < cmd.size() && (cmd[j] == ' ' || cmd[j] == '\t')) ++j;
      for (; j < cmd.size() && std::string_view(" \t\n;&|<>()").find(cmd[j]) == std::string_view::npos; ++j) {
        if (cmd[j] != '\'' && cmd[j] != '"' && cmd[j] != '\\') delimiter += cmd[j];
      }
    }
  }
  return out;
}

}  // namespace talmo::testsupport::promptprop
