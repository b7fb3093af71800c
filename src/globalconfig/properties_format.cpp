/*
 * Parses properties text into a nested JSON object whose leaves are strings. Physical lines are
 * first joined into logical ones, then split into key and value, and only then unescaped, so that
 * escaped separators do not split. SetPath nests the value under the dotted key. The first bad
 * entry ends the parse with an error and no partial tree.
 */
#include "globalconfig/properties_format.h"

#include <string>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "globalconfig/key_tree.h"

namespace talmo::globalconfig {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Counts the backslashes that end `line`; an odd count means the line continues.
bool EndsWithContinuation(std::string_view line) {
  // A line ending in two backslashes holds an escaped backslash and does not continue; three make
  // an escaped one plus a continuation.
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Resolves escapes of a key or value: \t \n \r \f, \uXXXX (with surrogate pairs), any other
// escaped character stands for itself.
base::Result<std::string> Unescape(std::string_view s, size_t line_no) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // Gives -1 when fewer than four characters remain or one of them is no hex digit.
        auto read4 = [&](size_t at) -> int64_t {
          if (at + 4 > s.size()) return -1;
          int64_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            int d = base::encoding::HexDigitValue(s[at + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          return v;
        };
        int64_t cp = read4(i + 1);
        if (cp < 0) {
          return base::Fail(fmt::format("line {}: invalid unicode escape", line_no),
                            base::ErrorKind::kInvalid);
        }
        // Leaves `i` on the last digit, since the loop's own ++i steps past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
          int64_t low = read4(i + 3);
          // Without a valid low half nothing more is consumed here, and the next pass of the loop
          // handles the following escape.
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        base::text::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += e; break;
    }
  }
  return out;
}

}  // namespace

base::Result<base::json::Value> ParseProperties(std::string_view text) {
  base::json::Value root = base::json::Value::object();
  size_t pos = 0;
  size_t line_no = 0;
  auto next_line = [&]() {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    return line;
  };
  while (pos < text.size()) {
    std::string_view line = next_line();
    // Errors name the line where the entry starts, as joining moves `line_no` on.
    size_t start_line = line_no;
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    // Tested before joining, so a comment ending in a backslash does not swallow the next line.
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // Join continuation lines: drop the trailing backslash and the next line's leading blanks.
    std::string logical(line);
    while (EndsWithContinuation(logical)) {
      logical.pop_back();
      if (pos >= text.size()) break;
      std::string_view more = next_line();
      while (!more.empty() && IsSpace(more.front())) more.remove_prefix(1);
      logical += more;
    }
    // The key ends at the first unescaped '=', ':' or blank.
    size_t i = 0;
    while (i < logical.size()) {
      char c = logical[i];
      // `a\=b=c` gives the key `a=b`, since the escaped separator is stepped over.
      if (c == '\\') { i += 2; continue; }
      if (c == '=' || c == ':' || IsSpace(c)) break;
      ++i;
    }
    if (i > logical.size()) i = logical.size();
    std::string_view raw_key = std::string_view(logical).substr(0, i);
    while (i < logical.size() && IsSpace(logical[i])) ++i;
    // At most one separator is taken, so `a = =b` has the value `=b`.
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && IsSpace(logical[i])) ++i;
    std::string_view raw_value = std::string_view(logical).substr(i);

    auto key = Unescape(raw_key, start_line);
    if (!key) return base::Fail(key.error());
    auto value = Unescape(raw_value, start_line);
    if (!value) return base::Fail(value.error());
    if (key->empty()) {
      return base::Fail(fmt::format("line {}: missing key", start_line), base::ErrorKind::kInvalid);
    }
    if (KeyDepth(*key) > kMaxKeyDepth) {
      return base::Fail(fmt::format("line {}: nesting too deep", start_line), base::ErrorKind::kInvalid);
    }
    SetPath(root, *key, std::move(*value));
  }
  return root;
}

}  // namespace talmo::globalconfig
