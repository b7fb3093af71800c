/*
 * Carries extension requests to the interactive session, and puts the extensions' verdict and the
 * user's confirmation in front of tool calls. Each session hook takes its own shared_ptr from the
 * cell, so the target stays alive for the whole call even if the cell is refilled meanwhile.
 * GuardedToolCallHook builds the check for one call, and AttachAgentExtHooks installs it on an
 * agent after the extension wiring.
 */
#include "pellix/cli/ext_hooks.h"

#include "pellix/extensions/agent_bridge.h"
#include "pellix/extensions/tool.h"

namespace pellix::cli {

using talmo::base::Context;

void interactiveExtHooks::ClearNotes(const std::string& ext) {
  if (auto iv = ivPtr->Get()) iv->ClearNotes(ext);
}

void interactiveExtHooks::ClosePanel(const std::string& ext, const std::string& id) {
  if (auto iv = ivPtr->Get()) iv->ClosePanel(ext, id);
}

// The same road as Notify, with the level fixed to "info".
void interactiveExtHooks::Display(const std::string& ext, const std::string& text) {
  if (auto iv = ivPtr->Get()) {
    iv->AppendExtensionNote(ext, text, "info");
    iv->RequestRedraw();
  }
}

void interactiveExtHooks::Insert(const std::string& text) {
  if (auto iv = ivPtr->Get()) {
    iv->Insert(text);
    iv->RequestRedraw();
  }
}

void interactiveExtHooks::Notify(const std::string& ext, const std::string& level, const std::string& msg) {
  if (auto iv = ivPtr->Get()) {
    // The target takes the text before the level, the reverse of this method's own parameters;
    // both are strings, so a swap would still compile.
    iv->AppendExtensionNote(ext, msg, level);
    iv->RequestRedraw();
  }
}

void interactiveExtHooks::OpenPanel(const std::string& ext, const extproto::PanelSpec& panel) {
  if (auto iv = ivPtr->Get()) iv->OpenPanel(ext, panel.ID, panel.Title, panel.Lines, panel.Footer);
}

void interactiveExtHooks::Submit(const std::string& text) {
  if (auto iv = ivPtr->Get()) iv->SubmitOrQueue(text);
}

void interactiveExtHooks::SubmitSlash(const std::string& text) {
  if (auto iv = ivPtr->Get()) iv->SubmitSlash(text);
}

void interactiveExtHooks::UpdatePanel(const std::string& ext, const std::string& id, const std::string& title,
                                      const std::vector<std::string>& lines, const std::string& footer) {
  if (auto iv = ivPtr->Get()) iv->UpdatePanel(ext, id, title, lines, footer);
}

std::vector<ExtensionToolInfo> extToolAdapter::Tools() {
  std::vector<ExtensionToolInfo> out;
  if (mgr == nullptr) return out;
  for (const extensions::ToolInfo& t : mgr->Tools()) out.push_back({t.Extension, t.Name, t.Description, t.Schema});
  return out;
}

std::shared_ptr<core::Tool> extToolAdapter::NewExtensionTool(const ExtensionToolInfo& info) {
  if (mgr == nullptr) return nullptr;
  return extensions::NewTool(*mgr, extensions::ToolInfo{info.Extension, info.Name, info.Description, info.Schema},
                             extensions::kToolTimeout);
}

std::function<core::ToolHookAnswer(const provider::ToolCallBlock&)> GuardedToolCallHook(
    extensions::Manager* mgr, std::shared_ptr<core::ConfirmGate> gate, Context ctx) {
  return [mgr, gate = std::move(gate), ctx](const provider::ToolCallBlock& call) {
    std::string modified;
    if (mgr != nullptr) {
      extensions::InterceptResult r = mgr->InterceptToolCall(ctx, call.id, call.name, call.arguments);
      // Returning here means the user is not asked about a call that an extension has already
      // refused.
      if (r.Block) return core::ToolHookAnswer{false, r.Reason, ""};
      modified = std::move(r.ModifiedArgs);
    }
    if (gate) {
      // Empty means that no replacement arguments came back, so the gate previews the call's own;
      // otherwise it must preview the replacement, or the user would approve something other than
      // what runs.
      const std::string& final_args = modified.empty() ? call.arguments : modified;
      core::GateAnswer a = gate->Check(call.name, core::BuildPreview(final_args, core::kPreviewLimit));
      if (!a.allow) return core::ToolHookAnswer{false, a.reason, ""};
    }
    return core::ToolHookAnswer{true, "", modified};
  };
}

void AttachAgentExtHooks(core::Agent* agent, std::shared_ptr<core::ConfirmGate> gate, extensions::Manager* mgr,
                         Context ctx) {
  if (agent == nullptr) return;
  if (mgr != nullptr) extensions::WireAgent(*mgr, *agent, ctx);
  // Assigned after WireAgent, so this combined guard is the hook that stays, whatever the wiring
  // put there.
  agent->before_tool_execute = GuardedToolCallHook(mgr, std::move(gate), ctx);
}

}  // namespace pellix::cli
