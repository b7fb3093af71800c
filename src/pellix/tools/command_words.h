// Reading a shell command line the way the sandbox's checks need it: the programs it names (for
// the allowlist) and the target of a leading `cd` (for the jail). The splitting ignores quotes
// on purpose: it cuts at more places than the shell does, never fewer, so every command the
// shell would start begins a segment that is looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::tools {

// One command of a line: the program word as written (quotes at its ends removed) and its last
// path element, which the allowlist compares.
struct CommandWord {
  std::string word;
  std::string name;
  std::vector<std::string> assignments;  // leading "NAME=value" words, in order
};

// The commands of a line: "&&", "||", "|" and a single "&" count as ";", every segment gives its
// program word; empty names and "cd" are left out.
std::vector<CommandWord> CommandWords(std::string_view line);
// The names only.
std::vector<std::string> CommandNames(std::string_view line);
// The program word of one segment: leading variable assignments are passed over.
CommandWord FirstCommandWord(std::string_view segment);
std::string FirstCommandName(std::string_view segment);

// The last element of a slash-separated path ("dir/" names dir).
std::string PathBase(std::string_view path);

// True for a word the shell takes as a variable assignment ("NAME=..." or "NAME+=...").
bool IsAssignment(std::string_view word);

// The directory of a segment that is a `cd` command: none for a bare "cd", "cd -" or anything
// else; surrounding matching quotes are removed.
std::optional<std::string> CdTarget(std::string_view segment);
// The segment of a line the jail's cd check looks at: up to the first ";" then the first "&&".
std::string_view LeadingSegment(std::string_view line);

}  // namespace pellix::tools
