// The full-screen chat session: one object that holds the terminal, the prompt editor, the
// transcript view, the current agent, the live state of a running turn, the dialog slots and the
// spinner. Run owns the terminal until it returns: one loop task waits on one queue of typed
// events (keys, login events, update and release-notes results, redraw requests, a 120 ms tick)
// and draws at most one frame per 16 ms. Every other task changes state under `mu` and asks for
// a frame with invalidate().
//
// The session grows part by part: key dispatch, turns, dialogs, settings and the rest attach to
// the seams in `hooks` and to the dialog slots, and read or change the state fields below under
// the locks their comments name.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/core/agent.h"
#include "pellix/core/tool.h"
#include "pellix/modes/banners.h"
#include "pellix/modes/confirm_dialog.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/modes/loop_queue.h"
#include "pellix/modes/settings_store.h"
#include "pellix/modes/spinner.h"
#include "pellix/provider/message.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/loop_clock.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/terminal.h"
#include "pellix/tui/theme.h"
#include "pellix/tui/theme_files.h"
#include "pellix/tui/view.h"

namespace pellix::provider::auth {
class Manager;
}
namespace pellix::tools {
class Sandbox;
}
namespace pellix::swarm {
class Swarm;
}

namespace pellix::modes {

namespace base = talmo::base;

class settingsPiece;
class telegramPiece;
class loginModelPiece;

// What an agent builder hands back: the agent and the provider and model it was built for.
struct AgentBuild {
  std::shared_ptr<core::Agent> agent;
  std::string provider;
  std::string model;
};
using BuildAgentFunc = std::function<base::Result<AgentBuild>()>;
using BuildAgentForFunc = std::function<base::Result<AgentBuild>(const std::string& provider, const std::string& model)>;

// Everything the run-mode wiring gives the session. Copied whole into the session.
struct InteractiveConfig {
  tui::Terminal* Terminal = nullptr;  // must outlive the session
  tui::Theme Theme;
  std::string Model;
  std::string Provider;
  std::string AuthMethod;  // "oauth" marks a subscription login in the status bar
  std::string BaseURL;
  std::string Reasoning;
  std::string SystemPrompt;
  core::Registry Tools;
  int MaxSteps = 0;
  std::string CWD;
  std::optional<bool> InlineImagesEnabled;
  std::optional<bool> AutoSwarmEnabled;
  std::optional<bool> JailByDefault;
  std::optional<bool> RecursiveFileSuggest;
  std::optional<bool> RespectGitignore;
  std::string ThemeName;
  bool FlatTools = false;
  bool CompactUser = false;
  std::optional<bool> CompactMode;
  std::string TUIInputStyle;
  std::string TUIStatusPosition;
  std::string TUIWorkingPosition;
  std::string AutoSwarmSystemAddendum;
  // False when the run's tools are limited: auto-swarm then offers no spawn tool.
  bool SwarmToolAllowed = true;
  std::shared_ptr<core::Agent> Agent;  // absent: not logged in
  std::string InitialInput;
  provider::auth::Manager* AuthManager = nullptr;  // may be absent; must outlive the session
  BuildAgentFunc BuildAgent;
  std::function<base::Result<void>(bool)> SetKimiCLIFallbackDisabled;
  BuildAgentForFunc BuildAgentFor;
  BuildAgentForFunc BuildAgentForRescue;
  std::function<std::vector<std::string>()> LoggedInProviders;
  std::string PellixHome;
  std::string SessionsRoot;
  std::string Version;
  // Each delivers at most one value and is then closed.
  std::shared_ptr<base::Channel<UpdateInfo>> UpdateInfoChan;
  std::shared_ptr<tools::Sandbox> Sandbox;
  std::function<base::Result<void>(const std::string& path)> LoadSession;
  std::function<base::Result<void>(const std::string& dir)> ChangeCWD;
  std::function<std::string()> CurrentSessionPath;
  std::function<void()> FlushSession;
  std::function<void(const std::string& provider, const std::string& model)> PersistModel;
  std::function<void(const provider::Message&)> OnAssistant;
  std::function<void(const std::string& call_id, const core::ToolResult&)> OnToolResult;
  std::shared_ptr<base::Channel<ChangelogPayload>> ChangelogChan;
  std::function<void()> OnChangelogDismiss;
  bool NoYolo = false;
  std::shared_ptr<core::ConfirmGate> ConfirmGate;
  // Where the loop's time and timers come from; absent: the steady clock.
  tui::LoopClock* Clock = nullptr;
  // Settings: the quick-model slots (element n-1 is slot n), where each change is persisted
  // (absent: changes hold for this run only) and the theme options extensions bring.
  std::vector<QuickModelShortcut> QuickModelShortcuts;
  std::shared_ptr<pellix::modes::SettingsStore> SettingsStore;
  std::function<std::vector<tui::ThemeOption>()> ExtensionThemes;
  // The background sub-agents of the session; absent: no swarm.
  std::shared_ptr<swarm::Swarm> Swarm;
};

// The chat's cache key: a frame whose key equals the cached one reuses the cached lines.
struct chatCacheKey {
  int cols = 0;
  uint64_t agentRev = 0;
  std::string statusOK;
  std::string statusErr;
  std::string help;
  std::string extNotes;
  std::string shellBlock;
  bool updateAvailable = false;
  std::string updateCurrent;
  std::string updateLatest;
  std::string updateURL;
  bool welcomeShowVer = false;
  bool expandAll = false;
  int tailLimit = 0;
  bool operator==(const chatCacheKey&) const = default;
};

// Which suggestion list shows under the input.
enum class SuggestKind { None, Slash, File };

// What the rescue dialog opens with after a provider failure.
struct RescueRequest {
  std::string provider;  // the configured provider and model
  std::string model;
  std::vector<std::string> loggedIn;
  std::string failedProvider;
  std::string failedModel;
  std::string reason;
  std::string prompt;
};

// What an extension reload reports.
struct ExtReloadStats {
  int Stopped = 0;
  int Loaded = 0;
  int Ready = 0;
  int Errors = 0;
};

// Operations other parts of the interactive mode install before Run; each may be left empty.
struct InteractiveHooks {
  // Restarts every extension (with a stop grace of 2 seconds); absent: no extension manager.
  std::function<ExtReloadStats(const base::Context&)> reloadExtensions;
  // A known slash command line; true ends the session.
  std::function<bool(const base::Context&, const std::string& line)> runSlash;
  // The suggester showing for the input, and its handling of a key while it shows: none when the
  // key goes on to the editor, else whether the session ends.
  std::function<SuggestKind(const std::string& input)> suggesterShowing;
  std::function<std::optional<bool>(const base::Context&, const tui::Key&, SuggestKind)> suggesterKey;
  // Prompt history at the editor's top or bottom row; false when it declines the key.
  std::function<bool(const tui::Key&)> inputHistoryKey;
  // Path completion of the input's last token; true when it took the Tab.
  std::function<bool()> pathTabComplete;
  std::function<void()> pasteClipboard;
  // The submitted text and the clipboard images attached to it; the attachments are dropped
  // with dropClipboardImages. Absent: the text alone.
  std::function<std::pair<std::string, std::vector<provider::ImageBlock>>(const std::string& text)> preparePrompt;
  std::function<void()> dropClipboardImages;
  std::function<void(int slot)> quickModel;
  // Extension commands: whether one exists, and running it (on a task of the caller's).
  // The suggesters' cursors back to the top (after a submission or a cleared input).
  std::function<void()> resetSuggesters;
  std::function<bool(const std::string& name)> extensionHasCommand;
  std::function<void(const base::Context&, const std::string& name, const std::string& args)> invokeExtensionCommand;
  // Mirrors a submitted prompt to the paired Telegram chat.
  std::function<void(const std::string& text)> telegramSend;
  // Rescue after a failed turn: the one-line reason when another model may help (none: not a
  // rescue case), opening the dialog, and the model swap it ends in (true when swapped).
  std::function<std::optional<std::string>(const base::Error&)> rescueReason;
  std::function<void(const RescueRequest&)> openRescue;  // called with `mu` held
  std::function<bool(const std::string& provider, const std::string& model, bool rescue)> swapModel;
  // Login events from the login manager.
  std::function<void(const provider::auth::Event&)> handleAuthEvent;
  // Opens the login dialog when the session starts without an agent.
  std::function<void(const std::string& home)> openLogin;
  // Opens the release-notes dialog with a payload (body trimmed).
  std::function<void(const ChangelogPayload&)> openChangelog;
  // Animations of dialogs that keep the 120 ms tick drawing.
  std::function<bool()> dialogAnimating;
  // Suggestion rows for the input text (slash commands, files); none when nothing matches.
  std::function<std::vector<std::string>(const std::string& input, int width, const tui::Theme&)> suggestions;
  // The Telegram mirror: whether it is connected, and stopping it when the session ends.
  std::function<bool()> telegramActive;
  std::function<void()> stopTelegram;

  // The operations the slash commands and the key dispatch reach in the mode's other pieces; a
  // command whose operation is empty reports that it is not available.
  // Logout and the model dialog (with the current model and the logged-in providers); resuming
  // a session chosen in the session dialog.
  std::function<void()> openLogout;
  std::function<void(const std::string& target)> doLogout;
  // The model dialog marking `preselect` (empty: the session's model); closed without a choice,
  // it says so through modelDialogClosed.
  std::function<void(const std::string& preselect)> openModel;
  std::function<void()> modelDialogClosed;
  std::function<void(const std::string& path)> applySessionSelection;
  // The jump, side-chat and skills dialogs, given the words after the command.
  std::function<void(const std::vector<std::string>& words)> openJump;
  std::function<void(const std::vector<std::string>& words)> openBtw;
  std::function<void()> openSkills;
  // The jump dialog over a transcript for picking a fork point, and the fork it ends in (the
  // chosen user message's index in the agent's transcript).
  std::function<void(const std::vector<provider::Message>& transcript)> openJumpForFork;
  std::function<void(int messageIdx)> applyForkSelection;
  // The model dialog's choice goes to a quick-model slot waiting for one; true when it took it.
  std::function<bool(const std::string& provider, const std::string& model)> applyQuickModelSelection;
  // The file suggester follows a directory change.
  std::function<void(const std::string& cwd)> fileSuggesterCWD;
  // The session dialog over a sessions root for a directory, the session-operations menu, and
  // one operation by name with its argument text.
  std::function<void(const std::string& root, const std::string& cwd)> openSessions;
  std::function<void()> openSessionOps;
  std::function<void(const base::Context&, const std::string& action, const std::string& arg)> doSessionOp;
  // The /swarm command with the words after it; the swarm tool and the auto-swarm system prompt
  // switched on or off (after an agent was rebuilt, or by the setting).
  std::function<void(const base::Context&, const std::vector<std::string>& words)> runSwarm;
  std::function<void(bool on)> applyAutoSwarmTool;
  std::function<void(bool on)> applyAutoSwarmSystemPrompt;
  // The settings and Telegram dialogs, a Telegram action ("connect", "disconnect", "status"),
  // and the agent's Telegram tools switched on or off.
  std::function<void()> openSettings;
  std::function<void()> openTelegram;
  std::function<void(const std::string& action)> doTelegram;
  std::function<void(bool on)> applyTelegramTools;
  // The slash commands the extensions registered, for the slash suggester: the extension's
  // name, the command's name without "/" and its description. Absent: none. Called by the
  // redraw with `mu` held, and on the loop for keys.
  struct ExtCommand {
    std::string Extension, Name, Description;
  };
  std::function<std::vector<ExtCommand>()> extensionCommands;
  // Whether a swarm supervisor runs (the auto-swarm setting needs one); absent: none runs.
  std::function<bool()> swarmPresent;
  // The Telegram mirror's prompt submission: a new turn, or the text queued on the agent while a
  // turn runs; a leading "!" is part of the prompt, never a shell escape.
  std::function<void(const std::string& text, const std::vector<provider::ImageBlock>& images)> submitOrQueue;
  // A finished assistant reply's text for the paired Telegram chat (ends its typing indicator).
  std::function<void(const std::string& text)> telegramAssistantText;
  // Called once as the session goes, before its tasks are waited for: a piece ends the work it
  // still runs (a side-chat answer, an extension command waiting for its extension).
  std::function<void()> closing;
  // Path completion of the last token of a dialog's own input (the side chat's), against a
  // directory; true when it took the Tab.
  std::function<bool(tui::Editor& editor, const std::string& cwd)> pathTabCompleteEditor;
  // The swarm console wants a frame on every tick (it shows its list or a transcript).
  std::function<bool()> swarmTickRefresh;
};

class Interactive {
 public:
  // How long the commands that must not overlap a turn wait for it to stop.
  static constexpr tui::LoopDuration kIdleWait = std::chrono::seconds(2);

  explicit Interactive(InteractiveConfig cfg);
  ~Interactive();
  Interactive(const Interactive&) = delete;
  Interactive& operator=(const Interactive&) = delete;

  // Blocks for the whole session; call once. No error when the key dispatch ends the session;
  // the context's error when it ends; the terminal's error when raw mode cannot be entered.
  base::Result<void> Run(const base::Context& ctx);
  // The current agent (may be null).
  std::shared_ptr<core::Agent> Agent();

  // Puts a dialog into its slot; `onKey` gets the keys while it is the first open dialog and
  // returns true to end the session. The dialog must outlive the session.
  void SetDialog(DialogSlot slot, Dialog* dialog, std::function<bool(const tui::Key&)> onKey);
  // The first open dialog in slot order: the one drawn and the one given keys. Null: none.
  Dialog* openDialog(DialogSlot* slot = nullptr);

  // One redraw request; dropped when 8 are already waiting.
  void invalidate();
  void redraw();
  bool handleKey(const tui::Key& k);
  void armCtrlCExit();
  bool ctrlCExitArmed();
  void clearFileSuggestQuery();
  void applyInputCursorColor();

  // Scrolling: `n` lines back into older text; the bottom again.
  void scrollBy(int n);
  void scrollToBottom();
  // Page Up and Page Down step: rows - 6, at least 4.
  int chatPage();

  // Chat building; `mu` held.
  std::vector<std::string> cachedChatLocked(int width);
  std::pair<chatCacheKey, bool> chatCacheKeyLocked(int width);
  std::vector<std::string> buildChatLocked(int width);
  // One step of the stream pacer; true when something changed. `mu` not held.
  bool paceStreamStep();

  // Turns. A prompt that arrives while busy is queued; without an agent nothing happens.
  void startTurnWithImages(const base::Context& ctx, const std::string& prompt,
                           std::vector<provider::ImageBlock> images);
  // Runs the agent on what its transcript and queue already hold.
  void startContinue(const base::Context& ctx);
  void handleEvent(const core::AgentEvent& ev);
  bool shouldAutoCompactLocked();
  // Compaction; the caller makes sure the session is idle.
  void runCompact(const base::Context& ctx, bool autoCompact);
  void startShellEscape(const base::Context& ctx, const std::string& command);
  // Cancels the running job and withdraws its confirmations; true once the session is idle,
  // false when it is still busy after `idleWait`.
  bool cancelAndWaitForIdle();
  // Cancels the running job and denies its pending confirmations.
  void CancelTurn();
  // The /clear command: an empty transcript and a fresh context estimate.
  void clearTranscript();
  void openRescueDialog(const std::string& provider, const std::string& failedProvider, const std::string& model,
                        const std::string& reason, const std::string& prompt,
                        std::vector<provider::ImageBlock> images);
  void applyRescueSelection(const std::string& provider, const std::string& model, const std::string& prompt);
  // The /reload-ext command: restarts the extensions on a task and reports the counts.
  void runReloadExt(const base::Context& ctx);

  // Confirmations: the agent gate's (four choices, on the run context) and the host shell's
  // (yes or no, on the caller's context).
  core::ConfirmDecision Confirm(const std::string& tool, const std::string& preview);
  core::ConfirmDecision ConfirmExternal(const base::Context& ctx, const std::string& tool, const std::string& preview);
  core::ConfirmDecision requestConfirmation(const base::Context& ctx, const std::string& tool,
                                           const std::string& preview, bool remember);
  // Whether the user trusts the project extension `name` in `dir` (yes or no, on the run
  // context). Blocks its caller, which must not be the loop, until answered; a closed session
  // answers no.
  bool ConfirmExtensionTrust(const std::string& name, const std::string& dir);
  // Queues `req` and waits for its answer; the context's end withdraws it.
  core::ConfirmDecision awaitConfirmation(const base::Context& ctx, std::shared_ptr<confirmRequest> req);
  // The session as the gate's confirmer; safe to keep past the session (then it denies).
  std::shared_ptr<core::Confirmer> AsConfirmer();

  // Tests and benchmarks: wait until the loop waits with nothing queued; frames drawn so far.
  void WaitIdle() { queue_->WaitIdle(); }
  int64_t FramesDrawn() const { return frames_.load(); }
  // Tests: wait until every turn, compaction and shell task, and what they started, has ended.
  void WaitTasks();

  InteractiveHooks hooks;

  // --- state; fields after `mu` are guarded by it unless marked "loop" ---
  InteractiveConfig cfg;   // loop (`mu` for model and provider)
  tui::Editor ed;          // loop
  tui::Renderer rend;      // under `mu`
  std::mutex mu;
  tui::View view;
  std::shared_ptr<core::Agent> agent;
  std::string streaming;                     // assistant text revealed so far
  bool streamOn = false;                     // a reply is being shown as it streams
  std::u32string streamPending;              // received text not yet revealed
  bool streamFlushPending = false;           // the reply ended: reveal the rest, then stop
  std::map<std::string, tui::ToolCallView> toolCalls;
  std::vector<std::string> toolOrder;
  std::map<std::string, int> toolGate;      // revealed-text length a tool call waits for
  std::string statusErr;
  std::string statusOK;
  std::vector<std::string> liveBlock;
  std::vector<std::string> helpBlock;
  provider::Usage cumUsage;
  int64_t lastCtxInput = 0;
  bool busy = false;
  std::function<void()> cancelTurn;
  int scrollOffset = 0;
  int prevScrollOffset = 0;
  int prevChatLen = 0;
  int prevChatCols = 0;
  int prevChatRows = 0;
  bool prevOverlayOpen = false;
  std::vector<std::string> chatCache;
  chatCacheKey chatCacheKey_;
  bool chatCacheValid = false;
  std::vector<std::string> queued;
  base::Context runCtx = base::Context::Background();
  std::string pendingPostCompactNote;
  bool autoCompacting = false;
  UpdateInfo updateInfo;
  int parkedTurn = 0;
  int parkedTotal = 0;
  int inputHistoryIndex = -1;  // loop
  std::optional<tui::LoopTime> lastCtrlC;
  std::optional<tui::LoopTime> welcomeStart;
  std::vector<std::string> extNotes;
  std::vector<std::string> shellBlock;
  bool shellRunning = false;
  bool sessionLoading = false;
  bool retryNoteShown = false;         // under `mu`: statusErr says a model request is retried
  std::string pendingSessionWarning;  // under `mu`: given while a resume ran, shown after it
  std::string pendingRescuePrompt;
  std::vector<provider::ImageBlock> pendingRescueImages;
  spinner spin;  // loop (read by the redraw under `mu`)
  // After a too-large failure the failed prompt is already in the transcript: the compaction
  // resumes the agent instead of sending it again.
  bool resumeAfterCompact = false;
  ConfirmDialog confirmDialog;  // its own lock
  tui::LoopDuration idleWait = kIdleWait;

  // --- prompt input: history, completion, suggesters, slash commands ---
  std::unique_ptr<struct promptInput> promptInput_;  // prompt_input.h; set by attachPromptInput
  // The slash command dispatcher; true only for /exit.
  bool runSlash(const base::Context& ctx, const std::string& line);

  // --- login, logout, model dialogs, rescue ---
  std::unique_ptr<loginModelPiece> loginModel_;
  // Runs `fn` on a task of the session's, joined with the turn tasks (WaitTasks, destruction).
  void startTask(std::function<void()> fn) { go(std::move(fn)); }

  // --- extension host, panels, side chat, jump and skills dialogs ---
  // The piece's dialogs and state (side_dialogs.h; declared there in this namespace).
  std::unique_ptr<struct sideDialogs> sideDialogs_;
  // Runs `fn` on the loop's task (dropped once the loop has ended): what another task must not
  // do beside the loop's key handling and drawing, such as changing the prompt editor.
  void post(std::function<void()> fn);

  // --- session picker, tree and operations ---
  std::unique_ptr<struct sessionsPiece> sessionsPiece_;  // loop

  // --- swarm console ---
  std::unique_ptr<class swarmConsole> swarmConsole_;

  // --- settings and Telegram ---
  std::unique_ptr<settingsPiece> settings_;
  std::unique_ptr<telegramPiece> telegram_;
  // Under `mu`: a thinking level chosen while a turn ran; the agent takes it when the turn ends.
  std::optional<std::string> pendingReasoning;

  tui::LoopClock& clock() { return *clock_; }

 private:
  struct DialogEntry {
    Dialog* dialog = nullptr;
    std::function<bool(const tui::Key&)> onKey;
  };

  void throttledRedraw();
  void onTick();
  bool animating();
  void scrollUpkeepLocked(std::vector<std::string>& chat, int width, int chatRows);
  void keyReader(std::stop_token st);
  bool dispatchKey(const tui::Key& k);
  bool sessionKey(const tui::Key& k, bool* handled);
  bool submitInput();
  void beginTurnLocked(const base::Context& turnCtx);
  void launchTurn(const base::Context& turnCtx, std::function<base::Result<void>(const core::EventSink&)> run,
                  std::string prompt, std::vector<provider::ImageBlock> images);
  void afterCompact(const base::Context& ctx, bool autoCompact, base::Result<std::string> res);
  void setIdleLocked();
  void go(std::function<void()> fn);
  void closeConfirmations();
  base::Context followCtx();

  std::unique_ptr<tui::RealLoopClock> ownClock_;
  tui::LoopClock* clock_;
  std::shared_ptr<LoopQueue> queue_;
  std::array<DialogEntry, kDialogSlots> dialogs_{};
  std::atomic<int64_t> frames_{0};
  // Throttle state: loop only.
  std::optional<tui::LoopTime> lastRedraw_;
  bool redrawPending_ = false;
  std::optional<uint64_t> throttleTimer_;
  std::condition_variable idleCv_;  // with `mu`: `busy` went off
  bool confirmClosed_ = false;      // under `mu`: questions are denied
  // The gate's view of the session; cleared when the session goes, so a late ask is denied.
  struct confirmLink : core::Confirmer {
    std::mutex mu;
    Interactive* s = nullptr;
    core::ConfirmDecision Confirm(const std::string& tool, const core::Preview& preview) override;
  };
  std::shared_ptr<confirmLink> confirmer_;
  // Turn, compaction and shell tasks; finished ones are joined as new ones start. Last member,
  // so that the session waits for them before anything else goes.
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  bool closing_ = false;  // under tasksMu_
  std::vector<task> tasks_;
};

std::unique_ptr<Interactive> NewInteractive(InteractiveConfig cfg);

// The bytes written when the session takes the terminal (before the working-directory report);
// tui::terminalRestoreSequence gives it back.
std::string terminalSetupSequence();

}  // namespace pellix::modes
