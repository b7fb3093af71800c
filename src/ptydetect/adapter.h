// Recognises the native confirmation prompts of a coding CLI in its recent terminal output and
// extracts a best-effort proposed action. Adapters exist for "claude", "codex" and "opencode".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talmo::ptydetect {

struct PromptAction {
  std::string Description;  // the matching pattern's description; also names the prompt kind
  std::string ActionType;   // "shell_exec", "tool_confirmation" or "sandbox_escalation"
  // "tool", "raw_tail" (last 400 bytes of the text) and "command" when captured.
  std::map<std::string, std::string> Context;
  // Byte offset just past the match in the examined text.
  size_t End = 0;
  // Set when the prompt was found on a screen (screen.h): the rows it stands on, from its first
  // row to the cursor's, and their text, so a redraw can be told from a change.
  int Row = -1;
  int LastRow = -1;
  std::string Lines;
  bool operator==(const PromptAction&) const = default;
};

// Immutable once built; Match keeps no state and may be called from any thread.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The first pattern (in order) that matches anywhere in `text`, or nothing.
  virtual std::optional<PromptAction> Match(std::string_view text) const = 0;
  virtual const std::string& Name() const = 0;
};

// The adapter for a tool name (trimmed, lower-cased), freshly compiled; none for other tools.
std::unique_ptr<Adapter> AdapterFor(std::string_view tool);

}  // namespace talmo::ptydetect
