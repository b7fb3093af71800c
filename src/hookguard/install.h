// Installing the hook: the settings stanza that makes Claude Code run `hook claude-code` before
// and after every tool use, printed for the user or merged into a settings file. Merging keeps
// everything else the file holds, and a second merge changes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::hookguard {

// "'<executable>' hook claude-code": the executable as one single-quoted shell word, so a path
// with blanks or shell characters runs as itself ("talmo" when the path is empty).
std::string HookCommandLine(std::string_view executable);

// {"hooks": {"PostToolUse": [...], "PreToolUse": [...]}}, each event holding one entry with
// matcher "*" and one command hook; two-space indentation, no final line break.
base::Result<std::string> InstallSnippet(std::string_view executable);

// Adds the entry to "PreToolUse" and "PostToolUse" of the settings file at `path` unless the
// event already holds a hook with our command (or the unquoted form of it that earlier versions
// wrote). Returns whether the file changed. The file is rewritten through a temporary file and a
// rename, keeping its mode (0644 for a new file), as the decoded tree encoded again: members in
// the file's order (ours appended), two-space indentation, a final line break when the file had
// one (a new file gets one). Errors: "read %s: %w", "parse
// existing %s: %w" (the file is left alone), "create settings directory: %w", "encode settings:
// %w", "write %s: %w".
base::Result<bool> MergeIntoSettings(const std::filesystem::path& path, std::string_view executable);

}  // namespace talmo::hookguard
