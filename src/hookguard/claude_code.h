// The hook dialect of Claude Code: one JSON event per tool use ("PreToolUse" before it runs,
// "PostToolUse" after), answered with its "hookSpecificOutput" permission decision.
//
// Tools map to canonical actions: Bash -> "shell_exec" (context "command"), Edit and Write ->
// "file_write" and Read -> "file_read" ("path" from "file_path"), WebFetch -> "network_fetch"
// ("url"), WebSearch -> "network_search" ("query"), "mcp__<server>__<tool>" -> "mcp_tool_use"
// ("mcp_server", "mcp_tool", "raw_input": the tool input's whole JSON text byte for byte as the
// event holds it), anything else -> "tool_use" ("raw_input"). Every context also holds "cwd" and
// "tool". Values are whole: the engine decides on what would run, not on a prefix of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hookguard/adapter.h"

namespace talmo::hookguard {

class ClaudeCodeAdapter : public HookAdapter {
 public:
  std::string Name() const override { return "claude-code"; }
  // Fails with "parse claude code hook event: %w" when the bytes are not such an event (null, or
  // anything else that is not a JSON object, included). Events other than "PreToolUse" and
  // "PostToolUse" are reported as not guarded.
  base::Result<ParsedEvent> ParseEvent(const base::Context& ctx, std::string_view raw) const override;
  // The permission decision for an evaluated "PreToolUse" event; "{}" for every other event.
  base::Result<std::string> Respond(const Verdict& verdict, const ProposedAction& action) const override;
};

// Server and tool of an MCP tool name "mcp__<server>__<tool>" (both non-empty; the tool may hold
// "__" itself), or nullopt.
std::optional<std::pair<std::string, std::string>> SplitMCPToolName(std::string_view name);

}  // namespace talmo::hookguard
