// Recognises the native confirmation prompts of a coding CLI in its recent terminal output and
// extracts a best-effort proposed action. Adapters exist for "claude", "codex" and "opencode".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::ptydetect {

struct PromptAction {
  std::string Description;  // the matching pattern's description; also names the prompt kind
  std::string ActionType;   // "shell_exec", "tool_confirmation" or "sandbox_escalation"
  // "tool", "raw_tail" (last 400 bytes of the text) and "command" when captured.
  std::map<std::string, std::string> Context;
  // Byte offsets of the match in the examined text: where it starts and just past its end.
  size_t Start = 0;
  size_t End = 0;
  // Where the prompt stands once placed on a screen (screen.h): its rows from the first to the one
  // of its answer hint, the rows' text (the last row up to where the prompt ended on it), the rows
  // scrolled off until then, and whether it is a selection menu.
  int Row = -1;
  int LastRow = -1;
  std::string Lines;
  long long Scrolled = 0;
  bool Menu = false;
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

// Offsets just past each answer hint (the y/N forms or the menu marker "❯" every prompt pattern
// ends in) in `text` that end after `from`: a prompt's match can only end at one of them.
std::vector<size_t> AnswerHintEnds(std::string_view text, size_t from = 0);

// The adapter for a tool name (trimmed, lower-cased), freshly compiled; none for other tools.
std::unique_ptr<Adapter> AdapterFor(std::string_view tool);

}  // namespace talmo::ptydetect
