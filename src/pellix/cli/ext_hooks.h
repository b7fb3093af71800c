// The harness side of the extension host: how extension requests reach the interactive session
// (dropped until it exists), how extension tools become agent tools, and the guard hooks every
// agent of a run gets: the extensions' intercepts, then the confirmation gate, and the fan-out of
// agent events to the extensions that watch them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "pellix/cli/system_prompt.h"
#include "pellix/core/agent.h"
#include "pellix/core/tool.h"
#include "pellix/extensions/manager.h"

namespace pellix::cli {

// What the interactive session offers extension requests. The interactive wiring implements it
// over the session once that exists.
class ExtensionRequestTarget {
 public:
  virtual ~ExtensionRequestTarget() = default;
  virtual void ClearNotes(const std::string& extension) = 0;
  virtual void ClosePanel(const std::string& extension, const std::string& panel_id) = 0;
  virtual void AppendExtensionNote(const std::string& extension, const std::string& text,
                                   const std::string& level) = 0;
  // Inserts at the prompt editor's cursor.
  virtual void Insert(const std::string& text) = 0;
  virtual void OpenPanel(const std::string& extension, const std::string& panel_id, const std::string& title,
                         const std::vector<std::string>& lines, const std::string& footer) = 0;
  // Submitted as a prompt, or queued while a turn runs.
  virtual void SubmitOrQueue(const std::string& text) = 0;
  virtual void SubmitSlash(const std::string& text) = 0;
  virtual void UpdatePanel(const std::string& extension, const std::string& panel_id, const std::string& title,
                           const std::vector<std::string>& lines, const std::string& footer) = 0;
  // A redraw request that never waits; dropped when one is already pending.
  virtual void RequestRedraw() = 0;
};

// The cell the wiring fills once the interactive session is built; empty before.
class InteractiveCell {
 public:
  void Set(std::shared_ptr<ExtensionRequestTarget> t) {
    std::lock_guard lk(mu_);
    target_ = std::move(t);
  }
  std::shared_ptr<ExtensionRequestTarget> Get() const {
    std::lock_guard lk(mu_);
    return target_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ExtensionRequestTarget> target_;
};

// Host hooks of an interactive run: each request looks at the cell when it arrives and is dropped
// while the cell is empty.
class interactiveExtHooks : public extensions::HostHooks {
 public:
  explicit interactiveExtHooks(std::shared_ptr<InteractiveCell> cell) : ivPtr(std::move(cell)) {}
  void ClearNotes(const std::string& ext) override;
  void ClosePanel(const std::string& ext, const std::string& id) override;
  void Display(const std::string& ext, const std::string& text) override;
  void Insert(const std::string& text) override;
  void Notify(const std::string& ext, const std::string& level, const std::string& msg) override;
  void OpenPanel(const std::string& ext, const extproto::PanelSpec& panel) override;
  void Submit(const std::string& text) override;
  void SubmitSlash(const std::string& text) override;
  void UpdatePanel(const std::string& ext, const std::string& id, const std::string& title,
                   const std::vector<std::string>& lines, const std::string& footer) override;

 private:
  std::shared_ptr<InteractiveCell> ivPtr;
};

// Extension tools as a run setup's tool source; `mgr` outlives the adapter and its tools.
class extToolAdapter : public ExtensionToolSource {
 public:
  explicit extToolAdapter(extensions::Manager* mgr) : mgr(mgr) {}
  std::vector<ExtensionToolInfo> Tools() override;
  std::shared_ptr<core::Tool> NewExtensionTool(const ExtensionToolInfo& info) override;

 private:
  extensions::Manager* mgr;
};

// The guard in front of a tool call: the extensions' intercepts first, so that the user confirms
// the call as it will run; then, with a gate, the gate on the final arguments. A refusal of
// either stops the call.
std::function<core::ToolHookAnswer(const provider::ToolCallBlock&)> GuardedToolCallHook(
    extensions::Manager* mgr, std::shared_ptr<core::ConfirmGate> gate, talmo::base::Context ctx);

// Sets the agent's tool, turn and assistant-message hooks and puts the event fan-out in front of
// its on_event. A null agent is left alone; a null host leaves only the gate; `mgr` outlives the
// agent's runs. `ctx` is the run's context, not a turn's.
void AttachAgentExtHooks(core::Agent* agent, std::shared_ptr<core::ConfirmGate> gate, extensions::Manager* mgr,
                         talmo::base::Context ctx);

}  // namespace pellix::cli
