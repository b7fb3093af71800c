// The default runner: runs a sub-agent as a child process of this program in its swarm-agent
// mode, logs what the child prints, turns its events into activity, transcript and turn-end
// callbacks, and records how the child ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/swarm/event_log.h"
#include "pellix/swarm/swarm.h"

namespace pellix::swarm {

class execRunner : public Runner {
 public:
  explicit execRunner(Agent& a) : agent(&a) {}
  base::Result<void> Run(const base::Context& ctx, Sink& sink) override;

  Agent* agent;
  std::vector<std::string> Command;  // not empty: the whole command line, program first
  std::string SessionPath;           // not empty: in place of the agent's
  ChildInherit Inherit;              // what the default command line takes from the session
};

// The program, the self-invocation prefix, then the swarm-agent flags, the inherited flags and
// (unless resuming) the task. The session's model and provider stand in for empty ones.
std::vector<std::string> defaultChildArgs(const std::string& program, const Agent& a,
                                          const std::string& sessionPath,
                                          const std::string& inboxPath, const ChildInherit& from = {});
// A line of the child's output that is an event: begins with "{", decodes, has a type. A missing
// time is stamped now.
std::optional<Event> parseEventLine(std::string_view line);
void applyEventToSink(const Event& e, Sink& sink);
// Calls the agent's turn-end callback for a prompt turn's end (a "turn_end" carrying "step").
void notifyPromptTurnEnd(Agent& a, const Event& e);

// A number from a child's line as an int, clamped to the int range (the line may hold any
// number; converting an out-of-range double is undefined).
int clampToInt(double v);

// A text field of an event, when present and a string.
std::optional<std::string> textField(const Fields& f, const std::string& key);
// The non-empty text blocks of a message event's "content" list.
std::vector<std::string> messageTextBlocks(const Fields& f);

}  // namespace pellix::swarm
