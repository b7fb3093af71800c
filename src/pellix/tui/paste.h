// How a paste enters the prompt: large ones as numbered placeholders, pasted paths to existing
// files and directories as numbered chips or single-quoted for a shell, and both put back on
// submit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::tui {

// 0 for the empty text, else the LF count plus one unless the text ends with LF.
int countLines(std::string_view s);
// More than 10 lines or more than 1000 bytes.
bool pasteShouldCollapse(std::string_view s);
// "[pasted text #N C chars]" (bytes) up to 10 lines, else "[pasted text #N +L lines]".
std::string formatPastePlaceholder(int n, std::string_view text);

struct pasteToken {
  std::string text;
  bool isSpace = false;
};
// Maximal runs of blanks and of other characters; a backslash-escaped blank is an ordinary
// character (without its backslash).
std::vector<pasteToken> splitPreservingSeparators(std::string_view s);
// The existing path a pasted token names ("file://" URLs, paths starting with "/" or "~"), or
// nothing. Tokens holding shell metacharacters never name a path.
std::optional<std::string> normalisePathToken(std::string_view token);
// Whether the path exists (links followed); a leading "~" is the home directory.
bool pathExists(std::string_view path);
std::string unescapeBackslashes(std::string_view s);
// One POSIX shell word: single quotes, each quote inside as '\''.
std::string singleQuote(std::string_view s);
// A one-line text with every token naming an existing path single-quoted.
std::string quotePastedFilePaths(std::string_view s);

// The placeholders in `s` with a stored entry replaced by it; the others left as they are.
std::string expandPastePlaceholders(std::string_view s, const std::map<int, std::string>& pastes);
std::string expandFilePlaceholders(std::string_view s, const std::map<int, std::string>& files,
                                   const std::map<int, std::string>& dirs);

}  // namespace pellix::tui
