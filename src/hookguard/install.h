// Installing the hook: the settings stanza that makes Claude Code run `hook claude-code` before
// and after every tool use, printed for the user or merged into a settings file. Merging keeps
// everything else the file holds, and a second merge changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::hookguard {

// The hook flags `hook install` was given, written into the installed command so the hook runs
// with them; flags not given are left out and the hook's defaults apply.
struct HookFlags {
  std::optional<std::string> server_url;  // --server-url
  std::optional<std::string> policy_id;   // --policy-id
  std::optional<std::string> node_id;     // --node-id
  std::optional<bool> fail_open;          // --fail-open

  bool empty() const { return !server_url && !policy_id && !node_id && !fail_open; }
};

// "'<executable>' hook claude-code" and the given flags ("--server-url='<url>'", "--policy-id=...",
// "--node-id=...", "--fail-open" or "--fail-open=false"): the executable and every value one
// single-quoted shell word, so a path or value with blanks or shell characters runs as itself
// ("talmo" when the path is empty).
std::string HookCommandLine(std::string_view executable, const HookFlags& flags = {});

// {"hooks": {"PostToolUse": [...], "PreToolUse": [...]}}, each event holding one entry with
// matcher "*" and one command hook; two-space indentation, no final line break.
base::Result<std::string> InstallSnippet(std::string_view executable, const HookFlags& flags = {});

// Adds the entry to "PreToolUse" and "PostToolUse" of the settings file at `path` unless the
// event already holds a hook with our command (or, without flags, the unquoted form of it that
// earlier versions wrote). A hook of this executable's `hook claude-code` with other flags is
// changed to ours in place, so an event never runs two of them. Returns whether the file changed.
// The file is rewritten through a temporary file and a rename, keeping its mode (0644 for a new
// file), as the decoded tree encoded again: members in the file's order (ours appended),
// two-space indentation, a final line break when the file had one (a new file gets one). Errors:
// "read %s: %w", "parse existing %s: %w" (the file is left alone), "create settings directory:
// %w", "encode settings: %w", "write %s: %w".
base::Result<bool> MergeIntoSettings(const std::filesystem::path& path, std::string_view executable,
                                     const HookFlags& flags = {});

}  // namespace talmo::hookguard
