// Connects the extension host to an agent: agent events go to the extensions that watch them,
// and the agent's three guard hooks ask the extensions' intercept passes.
#pragma once

#include <optional>

#include "base/sync.h"
#include "pellix/core/agent.h"
#include "pellix/core/events.h"
#include "pellix/extensions/manager.h"
#include "pellix/extproto/frames.h"

namespace pellix::extensions {

// The event frame an agent event becomes, or nothing for the events extensions are not sent
// (everything but tool calls, turn starts and ends, and assistant messages).
std::optional<extproto::EventFromHost> EventFor(const core::AgentEvent& ev);

// Sends one agent event to its subscribers; nothing for a null manager.
void FanoutAgentEvent(Manager* manager, const core::AgentEvent& ev);

// Hooks that ask the intercept passes under `ctx` (the run's context); `manager` outlives them.
std::function<core::ToolHookAnswer(const provider::ToolCallBlock&)> ToolCallHook(Manager& manager,
                                                                                 talmo::base::Context ctx);
std::function<core::TurnHookAnswer(int)> TurnHook(Manager& manager, talmo::base::Context ctx);
std::function<core::AssistantHookAnswer(const std::string&)> AssistantMessageHook(Manager& manager,
                                                                                  talmo::base::Context ctx);

// Sets all three hooks on `agent` and puts the event fan-out in front of its own on_event.
// `manager` outlives the agent's runs.
void WireAgent(Manager& manager, core::Agent& agent, talmo::base::Context ctx);

}  // namespace pellix::extensions
