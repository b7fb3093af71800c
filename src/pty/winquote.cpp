/*
 * Builds a command line by quoting the path and each argument separately and joining them with
 * single spaces.
 */
#include "pty/session.h"

namespace talmo::pty {

// Quotes one argument so the child's standard argument parser gets it back unchanged.
std::string QuoteWindowsArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') { ++slashes; continue; }
    if (c == '"') {
      // One pending backslash before a quote becomes three: two for itself, one escaping the
      // quote.
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Doubled, because trailing backslashes would otherwise escape the closing quote.
  out.append(2 * slashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view path, const std::vector<std::string>& args) {
  std::string out = QuoteWindowsArg(path);
  for (const auto& a : args) {
    out.push_back(' ');
    out += QuoteWindowsArg(a);
  }
  return out;
}

}  // namespace talmo::pty
