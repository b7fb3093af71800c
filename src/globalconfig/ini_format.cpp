/*
 * Turns INI text into a nested JSON object in one pass over the lines. A header sets the section
 * name that prefixes the keys after it, and the joined dotted key goes to SetPath, which builds
 * the nested objects. The first malformed line ends the parse with an error naming that line, and
 * no partial tree is returned. Names keep the case they have in the file.
 */
#include "globalconfig/ini_format.h"

#include <string>

#include <fmt/format.h>

#include "globalconfig/key_tree.h"

namespace talmo::globalconfig {

namespace {

// Includes '\r', so trimming a line also removes the carriage return of a CRLF line ending.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

base::Error LineError(size_t line, std::string what) {
  return base::Error(fmt::format("line {}: {}", line, what), base::ErrorKind::kInvalid);
}

// A value is either quoted (quotes removed, text kept as is) or plain, where a ';' or '#' after a
// blank starts a comment.
base::Result<std::string> ParseValue(std::string_view v, size_t line_no) {
  v = Trim(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    // Nothing escapes a quote: the next character equal to the opening one closes the value, even
    // after a backslash.
    size_t close = v.find(v.front(), 1);
    if (close == std::string_view::npos) {
      return base::Fail(LineError(line_no, "unterminated quoted value"));
    }
    std::string_view tail = Trim(v.substr(close + 1));
    if (!tail.empty() && tail.front() != ';' && tail.front() != '#') {
      return base::Fail(LineError(line_no, fmt::format("unexpected text after quoted value: \"{}\"", tail)));
    }
    return std::string(v.substr(1, close - 1));
  }
  // With `a;b ;c` the ';' at index 1 follows 'a' and is kept, while the one at index 4 follows a
  // blank, so the value is `a;b`.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && IsBlank(v[i - 1])) {
      v = Trim(v.substr(0, i));
      break;
    }
  }
  return std::string(v);
}

}  // namespace

base::Result<base::json::Value> ParseIni(std::string_view text) {
  base::json::Value root = base::json::Value::object();
  std::string section;
  size_t pos = 0;
  size_t line_no = 0;
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;  // byte-order mark
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = Trim(text.substr(pos, end - pos));
    // Moved on before any `continue` below, so a skipped line cannot stall the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return base::Fail(LineError(line_no, fmt::format("unclosed section header \"{}\"", line)));
      }
      std::string_view tail = Trim(line.substr(close + 1));
      if (!tail.empty() && tail.front() != ';' && tail.front() != '#') {
        return base::Fail(LineError(line_no, fmt::format("unexpected text after section header: \"{}\"", tail)));
      }
      section = std::string(Trim(line.substr(1, close - 1)));
      if (section.empty()) return base::Fail(LineError(line_no, "empty section name"));
      if (KeyDepth(section) > kMaxKeyDepth) return base::Fail(LineError(line_no, "nesting too deep"));
      // An empty section still appears as a table.
      if (!FindPath(root, section)) SetPath(root, section, base::json::Value::object());
      continue;
    }
    // The first of either separator splits the line, so `url: a=b` gives the key `url` and the
    // value `a=b`.
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return base::Fail(LineError(line_no, fmt::format("expected key = value, got \"{}\"", line)));
    }
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return base::Fail(LineError(line_no, "missing key"));
    auto value = ParseValue(line.substr(sep + 1), line_no);
    if (!value) return base::Fail(value.error());
    // Key `port` under `[db.main]` becomes `db.main.port`; dots in the key itself nest further.
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (KeyDepth(full) > kMaxKeyDepth) return base::Fail(LineError(line_no, "nesting too deep"));
    // A repeated key replaces the earlier value.
    SetPath(root, full, std::move(*value));
  }
  return root;
}

}  // namespace talmo::globalconfig
