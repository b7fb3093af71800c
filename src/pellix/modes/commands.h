// The tests and text forms the key dispatch, the turns and the shell escape share: what a
// submitted line is (slash command, shell escape, prompt), file-chip expansion, the too-large
// error test and the shell block's colouring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

// The built-in command names, in menu order (the hidden "/cd" is not among them).
const std::vector<std::string_view>& builtinSlashNames();

// "/" followed by a word of ASCII letters, digits, "_" and "-" (so "/usr/bin" is a prompt).
bool looksLikeSlashCommand(std::string_view text);
// The first word is a built-in command or "/cd".
bool isKnownSlashCommand(std::string_view text);
// The commands that must not overlap a running turn.
bool slashNeedsIdle(std::string_view word);

// "[file:p]" and "[dir:p/]" become `cwd` joined with p; the editor's numbered placeholders
// ("[file:1:...]") stay.
std::string expandFileChips(std::string_view text, std::string_view cwd);

// The command of a "!" line (blanks around the mark allowed); none for a lone "!".
std::optional<std::string> shellEscapeCommand(std::string_view line);
// The coloured block lines of a shell escape's output.
std::vector<std::string> renderShellBlock(std::string_view output, bool failed, const tui::Theme& theme);

bool isPayloadTooLargeError(std::string_view text);
// The notes without the "condensing history" warnings.
std::vector<std::string> stripAutoCompactNotes(const std::vector<std::string>& notes);

}  // namespace pellix::modes
