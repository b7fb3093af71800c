// What the hook guard needs of one coding CLI's hook dialect: reading its tool event into a
// canonical action and writing the verdict back in the CLI's own answer format.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::hookguard {

// The canonical form of one hook event.
struct ProposedAction {
  std::string ActionType;                      // "shell_exec", "file_write", ... (see claude_code.h)
  std::map<std::string, std::string> Context;  // sent to the policy engine and used for evidence
  std::string Summary;                         // one human-readable line
  bool Blocking = false;                       // not run yet, so it may still be denied
  bool operator==(const ProposedAction&) const = default;
};

// The guard's outcome for one event. Evaluated is true when the policy engine was asked.
struct Verdict {
  bool Allowed = false;
  std::string Reason;
  bool Evaluated = false;
  bool operator==(const Verdict&) const = default;
};

// ParseEvent's result: the action, the CLI's own session id, and whether the event is one the
// guard handles at all.
struct ParsedEvent {
  ProposedAction Action;
  std::string SessionID;
  bool Guarded = false;
};

class HookAdapter {
 public:
  virtual ~HookAdapter() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<ParsedEvent> ParseEvent(const base::Context& ctx, std::string_view raw) const = 0;
  virtual base::Result<std::string> Respond(const Verdict& verdict, const ProposedAction& action) const = 0;
};

}  // namespace talmo::hookguard
