// The session's side of the extension host and its side dialogs: what extensions ask of the
// session (notes, prompts, slash commands, text insertion, panels), extension slash commands,
// the switch to a new working directory, and the extension panel, release-notes, jump, side-chat
// and skills dialogs with their openers.
//
// Requests arrive from other tasks (an extension's reader, an extension command's task). What
// they change that the loop reads is changed under the session's state lock; the prompt editor
// has no lock, so an insertion and a slash command are handed to the loop's task to run there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/modes/btw_dialog.h"
#include "pellix/modes/ext_panel_dialog.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/jump_dialog.h"
#include "pellix/modes/skills_dialog.h"

namespace pellix::modes {

// How long an extension has to answer one of its slash commands.
inline constexpr std::chrono::seconds kExtensionCommandLimit{30};
// The grace each extension gets to stop on /reload-ext.
inline constexpr std::chrono::seconds kExtensionReloadGrace{2};

struct extPanelSpec {
  std::string ID;
  std::string Title;
  std::vector<std::string> Lines;
  std::string Footer;
};

// An extension's answer to one of its slash commands.
struct extCommandResponse {
  std::string Action;
  std::string Prompt;
  std::string Insert;
  std::string Display;
  std::optional<extPanelSpec> OpenPanel;
  std::string Error;
};

// What the session uses of the extension manager; the run wiring adapts the real one.
class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;
  virtual bool HasCommand(const std::string& name) = 0;
  // The extension that registered the command; empty when none.
  virtual std::string CommandOwner(const std::string& name) = 0;
  virtual base::Result<extCommandResponse> Invoke(const base::Context& ctx, const std::string& name,
                                                  const std::string& args, std::chrono::nanoseconds limit) = 0;
  virtual void SendPanelKey(const std::string& ext, const std::string& panelID, const std::string& key,
                            const std::string& text) = 0;
  virtual void SendPanelClose(const std::string& ext, const std::string& panelID) = 0;
  virtual ExtReloadStats Reload(const base::Context& ctx, std::chrono::nanoseconds grace) = 0;
  // Every registered slash command, for the slash suggester.
  virtual std::vector<InteractiveHooks::ExtCommand> Commands() = 0;
};

// The piece's state on the session (`Interactive::sideDialogs_`).
struct sideDialogs {
  explicit sideDialogs(spinner::NowFunc now) : btw(std::move(now)) {}

  extPanelDialog panel;        // under the session's `mu`
  changelogDialog changelog;   // under `mu`
  jumpDialog jump;             // under `mu`
  btwDialog btw;               // its own lock
  skillsDialog skills;         // under `mu`
  bool pendingFork = false;    // under `mu`: the jump dialog picks a fork point
  // Its own lock: the slash suggester reads the commands while the redraw holds `mu`.
  std::mutex hostMu;
  std::shared_ptr<ExtensionHost> host;  // under `hostMu`
  std::function<std::vector<skillInfo>()> skillSnapshot;  // set before Run

  // Extension commands still waiting for their extension end when the session goes.
  std::mutex lifeMu;
  bool closed = false;
  std::set<std::shared_ptr<base::Context>> running;
};

// Installs the piece on a session: its state, dialogs and hooks.
void attachSideDialogs(Interactive& it);
// The extension manager the session talks to; also the /reload-ext hook when none is set.
void setExtensionHost(Interactive& it, std::shared_ptr<ExtensionHost> host);
// Where /skills takes its list from; unset, the list is empty.
void setSkillSnapshot(Interactive& it, std::function<std::vector<skillInfo>()> snapshot);

// Extension notes and requests.
void appendExtensionNote(Interactive& it, const std::string& ext, const std::string& message, const std::string& level);
void Notify(Interactive& it, const std::string& ext, const std::string& level, const std::string& message);
void Display(Interactive& it, const std::string& ext, const std::string& text);
void ClearNotes(Interactive& it, const std::string& ext);
// Inserted at the editor's cursor on the loop's task.
void Insert(Interactive& it, const std::string& text);
// A text starting with "!" runs as a shell escape; any other is handed to SubmitPrompt.
void SubmitOrQueue(Interactive& it, const std::string& text, std::vector<provider::ImageBlock> images);
// The text as a prompt whatever it starts with: a new turn, or queued on the agent while one runs.
void SubmitPrompt(Interactive& it, const std::string& text, std::vector<provider::ImageBlock> images);
// Run on the loop's task like a typed command; whether it asks to end the session is ignored.
void SubmitSlash(Interactive& it, const std::string& text);
void OpenPanel(Interactive& it, const std::string& ext, const std::string& id, const std::string& title,
               const std::vector<std::string>& lines, const std::string& footer);
void UpdatePanel(Interactive& it, const std::string& ext, const std::string& id, const std::string& title,
                 const std::vector<std::string>& lines, const std::string& footer);
void ClosePanel(Interactive& it, const std::string& ext, const std::string& id);
// The session after /cd: the new agent, provider, model and directory.
// Shows a warning of the run's session layer as the session's error line; one given while a
// resume runs is shown when the resume has ended (which sets the status lines itself).
void ShowSessionWarning(Interactive& it, const std::string& text);

void ApplyChangedCWD(Interactive& it, std::shared_ptr<core::Agent> agent, const std::string& provider,
                     const std::string& model, const std::string& dir);
// Runs an extension's slash command; call it on a task of its own.
void invokeExtensionCommand(Interactive& it, const base::Context& ctx, const std::string& name,
                            const std::string& args);

// Openers.
void openBtwDialog(Interactive& it, const std::vector<std::string>& words);
void openSkillsDialog(Interactive& it);
void openJumpDialog(Interactive& it, const std::vector<std::string>& words);
void applyJumpSelection(Interactive& it, int messageIdx, int turnNo);

}  // namespace pellix::modes
