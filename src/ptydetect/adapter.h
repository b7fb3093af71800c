// Recognises the native confirmation prompts of a coding CLI in its recent terminal output and
// extracts a best-effort proposed action. Adapters exist for "claude", "codex" and "opencode":
// each tries the prompts the CLIs drew when the guard was designed, and before them the prompts
// their current releases draw (recorded from those releases), each with its command.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::ptydetect {

// What a prompt asks about, as its CLI draws it: each is read by its own reader.
enum class PromptKind {
  kPattern,  // a question or menu of the forms the guard was first built for (any CLI)
  kCommand,  // a current release's shell-command box
  kFile,     // a current release's file prompt (write, edit, patch)
  kUnknown,  // a current release's approval form none of the readers knows
};

struct PromptAction {
  std::string Description;  // the matching pattern's description
  std::string ActionType;   // "shell_exec", "tool_confirmation" or "sandbox_escalation"
  // "tool", "raw_tail" (the text's last 400 bytes at most, cut where a character starts) and
  // "command" when captured.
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
  // The keys this CLI reads as the plain one-time yes and as no at this prompt. A menu is refused
  // with its cancel key, never with Enter after a letter it ignores; an empty YesKeys means no key
  // is known to pick the plain yes, so the prompt is not approved by typing.
  std::string YesKeys;
  std::string NoKeys;
  // Set when the request could not carry what the prompt shows (its start lies before the text
  // examined, or two readings of it disagree): the prompt is then denied for this reason, never
  // asked as read.
  std::string Refusal;
  // Set when the prompt shows an answer hint but its command cannot be read (a form this CLI's
  // release draws that is not known, or the line read would be the model's own words): it is
  // left to the user, not judged, and never approved by typing.
  std::string Unread;
  // The commands that could have drawn the prompt's rows where more than one could (a row the CLI
  // may have wrapped or ended a line at, a one-row box behind claude's gutter), at most
  // kMaxReadings: the prompt then names no "command"; each reading is asked on its own, and the
  // prompt is approved only when every reading is allowed. Empty when read exactly or refused.
  std::vector<std::string> Readings;
  // Which reader reads it (kept last, so that the fields above initialise as they always did).
  PromptKind Kind = PromptKind::kPattern;
  bool operator==(const PromptAction&) const = default;
};

// The most commands one prompt's rows are asked as; rows read as more are refused.
inline constexpr size_t kMaxReadings = 8;

// The refusal of a reading that took a rule of claude's box for the line above its question: the
// box's head is above the text read, or not drawn yet. On a screen it is no prompt (yet).
inline constexpr std::string_view kBoxHeadNotShown = "the prompt's box begins above the rows that can be read";

// Why a prompt is not judged yet: its CLI drew the form before its command (opencode's shell box
// with its command row still empty). It is waited for a while (DecidedPrompt), then left to the user.
inline constexpr std::string_view kCommandNotDrawn = "the prompt's command row is still empty";

// Immutable once built; Match and Read keep no state and may be called from any thread.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The first pattern (in order) that matches anywhere in `text`, or nothing.
  virtual std::optional<PromptAction> Match(std::string_view text) const = 0;
  // The prompt whose answer hint ends at `hintEnd`: the first pattern (in order) with a match
  // ending there, the match starting on the latest line (text the agent printed above a prompt
  // never lends it a command, and a hint inside a command never splits it). `cut`: the text starts
  // inside earlier output; a prompt whose start may lie before it is refused.
  virtual std::optional<PromptAction> Read(std::string_view text, size_t hintEnd, bool cut) const = 0;
  // Offsets just past each answer hint (the forms every pattern of this CLI ends in) in `text` that
  // end after `from`: a prompt's match can only end at one of them.
  virtual std::vector<size_t> HintEnds(std::string_view text, size_t from = 0) const = 0;
  virtual const std::string& Name() const = 0;
};

// The adapter for a tool name (trimmed, lower-cased), freshly compiled; none for other tools.
std::unique_ptr<Adapter> AdapterFor(std::string_view tool);

// The last 400 bytes of the examined text at most (all of it when shorter), as requests carry it,
// starting where a UTF-8 character starts.
std::string RawTail(std::string_view text);

}  // namespace talmo::ptydetect
