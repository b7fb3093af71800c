/*
 * Translates between the agent's events and hooks and the extension manager. Observed events go
 * one way: EventFor builds a frame and FanoutAgentEvent hands it to the manager. The hooks wait
 * for an intercept answer and turn it into allow, block or replace. WireAgent installs both on an
 * agent and should run once per agent, since each call wraps on_event again.
 */
#include "pellix/extensions/agent_bridge.h"

namespace pellix::extensions {

using talmo::base::Context;

std::optional<extproto::EventFromHost> EventFor(const core::AgentEvent& ev) {
  extproto::EventFromHost f;
  if (const auto* e = std::get_if<core::EvToolCall>(&ev)) {
    f.Event = "tool_call";
    f.ToolID = e->id;
    f.ToolName = e->name;
    // Empty arguments leave the field unset instead of sending an empty string as JSON.
    if (!e->args.empty()) f.ToolArgs = e->args;
  } else if (const auto* e = std::get_if<core::EvTurnStart>(&ev)) {
    f.Event = "turn_start";
    f.Step = e->step;
  } else if (const auto* e = std::get_if<core::EvTurnEnd>(&ev)) {
    f.Event = "turn_end";
    f.Stop = e->stop;
    if (e->err) f.Error = e->err->Text();
  } else if (const auto* e = std::get_if<core::EvAssistantMessage>(&ev)) {
    f.Event = "assistant_message";
    for (const auto& c : e->message.content) {
      // Text blocks are joined without a separator, so "ab" and "c" become "abc"; other block
      // kinds are left out.
      if (const auto* t = c.get<provider::TextBlock>()) f.Text += t->text;
    }
  } else {
    return std::nullopt;
  }
  return f;
}

void FanoutAgentEvent(Manager* manager, const core::AgentEvent& ev) {
  if (manager == nullptr) return;
  if (auto f = EventFor(ev)) manager->EmitEvent(std::move(*f));
}

std::function<core::ToolHookAnswer(const provider::ToolCallBlock&)> ToolCallHook(Manager& manager, Context ctx) {
  return [&manager, ctx](const provider::ToolCallBlock& call) {
    auto r = manager.InterceptToolCall(ctx, call.id, call.name, call.arguments);
    if (r.Block) return core::ToolHookAnswer{false, r.Reason, ""};
    // An empty ModifiedArgs means that the guards left the arguments as they were.
    return core::ToolHookAnswer{true, "", r.ModifiedArgs};
  };
}

std::function<core::TurnHookAnswer(int)> TurnHook(Manager& manager, Context ctx) {
  return [&manager, ctx](int step) {
    auto r = manager.InterceptTurnStart(ctx, step);
    return core::TurnHookAnswer{!r.Block, r.Reason};
  };
}

std::function<core::AssistantHookAnswer(const std::string&)> AssistantMessageHook(Manager& manager, Context ctx) {
  return [&manager, ctx](const std::string& text) {
    auto r = manager.InterceptAssistantMessage(ctx, text);
    if (r.Block) return core::AssistantHookAnswer{false, r.Reason, ""};
    return core::AssistantHookAnswer{true, "", r.ReplaceText};
  };
}

void WireAgent(Manager& manager, core::Agent& agent, Context ctx) {
  agent.before_tool_execute = ToolCallHook(manager, ctx);
  agent.before_turn = TurnHook(manager, ctx);
  agent.before_assistant_message = AssistantMessageHook(manager, ctx);
  // The old on_event is moved into the wrapper, so it stays in use behind the fan-out.
  agent.on_event = core::WrapSink([&manager](const core::AgentEvent& ev) { FanoutAgentEvent(&manager, ev); },
                                  std::move(agent.on_event));
}

}  // namespace pellix::extensions
