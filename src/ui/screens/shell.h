// The full-screen shell's main screen: one tuiapp model holding the whole shell state (four tabs,
// the workspaces and their agent slots, the console, the harness panel, the event log, the
// policies and the network tab). Its operations are spread over files of their own, one per
// concern; this header is the one place that declares them all, so the files can grow side by side.
//
// Only the UI task touches the model. Background tasks (slot readers, watched agents, the harness
// pane) report through `events`, a queue of 128 messages, and the dispatcher keeps exactly one
// receive on it outstanding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentpolicy/policy.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "bitmapgfx/capability.h"
#include "incident/incident.h"
#include "pellix/tui/loop_clock.h"
#include "pellixembed/session.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "registry/records.h"
#include "registry/store.h"
#include "runner/agent.h"
#include "tuiapp/message.h"
#include "tuiapp/program.h"
#include "tuiapp/textinput.h"
#include "ui/screens/hooks.h"
#include "ui/styles.h"
#include "uievents/event.h"
#include "uievents/session.h"
#include "uievents/store.h"
#include "watchtower/watchtower.h"

namespace talmo::pty {
class TerminalSession;
class InputWriter;
}
namespace talmo::vteterm {
class VirtualTerminal;
}
namespace talmo::chathistory {
class Store;
}
namespace talmo::pellixguard {
class Evaluator;
class Policy;
}  // namespace talmo::pellixguard

namespace talmo::screens {

struct ptyReplay;

// ---- Enumerations ----

enum focusPanel : int64_t { focusConsole = 0, focusSupervisor = 1, focusPTY = 2 };
enum topMenuTab : int64_t { tabSessions = 0, tabCurrent = 1, tabPolicies = 2, tabNetwork = 3 };
enum sessionsPaneKind : int64_t { paneWorkspaces = 0, paneStaged = 1, paneHistory = 2, paneBundle = 3 };
// 0: no mouse text selection; other values name the panel holding it (see the mouse code).
using selectionScopeKind = int64_t;
enum bannerModeKind : int64_t { bannerAuto = 0, bannerCompact = 1, bannerFull = 2 };

inline constexpr size_t kEventQueueCapacity = 128;
inline constexpr int kSlotsPerWorkspace = 6;
inline constexpr int kLooseImageBase = 900;
inline constexpr int kWorkspaceImageBase = 1000;

// ---- Records shared with other screens ----

struct NetworkChoice {
  std::string Name;
  std::string Description;
  std::string Endpoint;
  bool Custom = false;
  bool operator==(const NetworkChoice&) const = default;
};

// The four rows of the network choices: three named networks and a custom endpoint.
std::vector<NetworkChoice> NetworkChoices();

struct DetectedAgent {
  std::string Name;
  std::string Path;
  bool Selected = false;
  bool operator==(const DetectedAgent&) const = default;
};

// The coding-agent programs found on this machine, in the known names' order.
std::vector<DetectedAgent> DetectInstalledAgents();

// The registry records, then every detected agent with a name and a path not yet present.
std::vector<registry::AgentRecord> mergeDetectedAgentRecords(std::vector<registry::AgentRecord> records,
                                                             const std::vector<DetectedAgent>& detected);

// The argument list of a console line (quotes and backslashes as a shell user expects).
std::vector<std::string> SplitCommandLine(std::string_view line);

// The shell's version text shown in the top bar; "dev" unless set at build time.
extern const char* const shellVersion;

// ---- The harness pane as the shell sees it ----

using DecisionRequest = pellixembed::DecisionRequest;
using Decision = pellixembed::Decision;

class pellixPanelSession {
 public:
  virtual ~pellixPanelSession() = default;
  virtual base::Result<Decision> RequestDecision(const base::Context& ctx, const DecisionRequest& req) = 0;
  virtual void Stop() = 0;
  virtual pellixembed::Terminal* Terminal() = 0;
  // Until the run ends or `ctx` does.
  virtual base::Result<void> Wait(const base::Context& ctx) = 0;
  // Whether the harness's approval dialog is asking one of RequestDecision's questions now.
  virtual bool AwaitsDecision() { return true; }
};

// Starts the harness in a pane: arguments, columns, rows, the notify callback and the typed
// initial prompt (kept apart from the arguments). Tests replace it.
using PellixPanelStarter = std::function<std::shared_ptr<pellixPanelSession>(
    std::vector<std::string> args, int columns, int rows, std::function<void()> notify, std::string initialPrompt)>;
PellixPanelStarter& startPellixPanelHook();

// ---- Layout ----

struct shellLayoutRects {
  int64_t leftWidth = 0;
  int64_t rightX = 0;
  int64_t rightWidth = 0;
  int64_t tileWidth = 0;
  int64_t tileHeight = 0;
  int64_t topBarHeight = 0;
  int64_t inputBarHeight = 0;
  int64_t bodyHeight = 0;
  int64_t bannerHeight = 0;
  bool operator==(const shellLayoutRects&) const = default;
};

// ---- Slots and workspaces ----

// One agent slot of a workspace.
struct ptySession {
  int64_t index = 0;
  std::string title;
  std::shared_ptr<vteterm::VirtualTerminal> term;
  std::shared_ptr<pty::TerminalSession> session;
  // The one writer of `session`'s input (typed bytes, replies, answers); made on first use.
  std::shared_ptr<pty::InputWriter> writer;
  std::shared_ptr<runner::AgentProcess> proc;
  std::function<void()> cancel;
  std::string agentName;
  std::string status = "IDLE";
  bool paused = false;
  bool approvalPending = false;
  // A confirmation prompt waits on the agent's screen (set by the prompt detection). While it
  // does, a character typed on a blank console line answers it instead of starting a line.
  bool promptShown = false;
  std::optional<ptydetect::PromptAction> approvalAction;
  uint64_t approvalGen = 0;
  // The user's own keys typed into the slot while its approval is pending, as ptydetect::KeysName
  // names them (letters, "\r" for Enter, "\x1b" for Escape): when the prompt is gone by the time
  // talmo's answer comes, these answered it.
  std::string keysWhilePending;
  // The prompt last decided while the screen still shows it: seen again there, it is not a new
  // request.
  ptydetect::DecidedPrompt decided;
  // The answer typed last, checked until the agent takes it (its prompt stops waiting): a menu's
  // keys are typed once more, then the prompt counts as not answered and is asked again.
  uint64_t answerGen = 0;
  std::string answerRetype;
  int answerTries = 0;
  // The prompt asked again because the agent did not take its answer (its PromptKey), and how
  // many times it was; past kPromptReasks it is left to the user. Reset once an answer is taken.
  std::string reaskedPrompt;
  int reasks = 0;
  std::shared_ptr<ptydetect::Adapter> adapter;
  std::shared_ptr<pellixguard::Evaluator> pellixEvaluator;
  std::vector<std::string> messages;
  int64_t scroll = 0;
  std::string chatID;
  std::shared_ptr<chathistory::Store> chatStore;
  int64_t gfxImageID = 0;
  uint64_t gfxGeneration = 0;
  uint64_t gfxPendingGeneration = 0;
  bool gfxPending = false;
  int64_t gfxPendingCols = 0;
  int64_t gfxPendingRows = 0;
  int64_t gfxCols = 0;
  int64_t gfxRows = 0;
  int64_t gfxFailures = 0;
  bool gfxDisabled = false;
  pellix::tui::LoopTime lastPTYResizeAt{};
  // Raised on every launch; messages of an agent task carry the launch they belong to, and those
  // of an earlier launch are ignored.
  uint64_t launchID = 0;
  // The chat replay in flight for the slot (0: none); a result for another one is stale.
  uint64_t replayID = 0;
  // Records the slot made while its replay was in flight, written once the replay has read the
  // chat so they are neither read back nor put before the history.
  struct heldChatRecord {
    std::string kind, role;
    base::json::Value payload;
  };
  std::vector<heldChatRecord> heldChat;
};
using ptySessionPtr = std::shared_ptr<ptySession>;

struct sessionWorkspace {
  std::string name;
  uievents::Session session;
  std::vector<ptySessionPtr> ptySessions;
  int64_t selectedPTY = 0;
  int64_t ptyGridScroll = 0;
  int64_t currentSelection = 0;
};

// ---- Messages ----
// Slot messages name the workspace (`session`) and the slot; `launch` is the slot's launchID when
// the task started (0: not tied to a launch).

struct agentTermDataMsg {
  int64_t session = 0, slot = 0;
  std::string data;
  uint64_t launch = 0;
  bool settled = true;  // the agent paused after it (see ptydetect::kDrawQuiet)
};
struct agentTermReadErrMsg {
  int64_t session = 0, slot = 0;
  base::Error err;
  uint64_t launch = 0;
};
struct agentTermExitMsg {
  int64_t session = 0, slot = 0;
  int64_t exitCode = 0;
  std::optional<base::Error> err;
  uint64_t launch = 0;
};
struct bruxLogMsg {
  watchtower::UILogLine line;
};
struct bruxIncidentMsg {
  std::shared_ptr<incident::Incident> incident;
};
struct bruxResultMsg {
  int64_t session = 0, slot = 0;
  watchtower::AgentResult result;
  uint64_t launch = 0;
};
struct pellixPanelUpdatedMsg {};
// The Ctrl+C confirmation of press `gen` has run out.
struct quitConfirmExpiredMsg {
  uint64_t gen = 0;
};
struct pellixPanelExitedMsg {
  std::shared_ptr<pellixPanelSession> session;
  std::optional<base::Error> err;
};
// Time to look again at which VUZ session the guards record into (look `gen`).
struct activeVUZSessionPollMsg {
  uint64_t gen = 0;
};
// The VUZ session the guards record into for work in `dir` ("" none), found by look `gen`.
struct activeVUZSessionMsg {
  uint64_t gen = 0;
  std::string dir, id;
};
// Time to see whether the answer typed into a slot (`gen`) was taken; or (`recheck`) to look again
// at a prompt passed over as a repeat of the one answered just before.
struct ptyAnswerCheckMsg {
  int64_t workspace = 0, slot = 0;
  uint64_t gen = 0;
  bool recheck = false;
};
struct pellixDecisionResultMsg {
  std::shared_ptr<pellixPanelSession> session;
  int64_t workspace = 0, slot = 0;
  uint64_t generation = 0;
  Decision decision;
  std::optional<base::Error> err;
};
// A slot's chat read back and replayed by a command. `replay` is the slot's replayID, `launch`
// its launchID and `linesBefore` the count of its lines when the command started.
struct ptyReplayLoadedMsg {
  int64_t session = 0, slot = 0;
  uint64_t replay = 0, launch = 0;
  size_t linesBefore = 0;
  std::shared_ptr<chathistory::Store> store;  // null: the slot has no chat
  std::string chatID;
  std::shared_ptr<ptyReplay> result;
  std::optional<base::Error> err;
};
struct ptyAgentLaunchedMsg {
  int64_t session = 0, slot = 0;
  uint64_t launch = 0;
};
struct bitmapFrameReadyMsg {
  int64_t session = 0, slot = 0;
  int64_t imageID = 0;
  uint64_t generation = 0;
  int64_t cols = 0, rows = 0;
  std::optional<base::Error> err;
};
// The registration screen opened from the agent picker has written the registry: the shell takes
// the terminal back and reloads its agent list.
struct agentRegistrationDoneMsg {};
struct terminalResultMsg {
  std::string output;
  std::optional<base::Error> err;
};
struct bruxAgentsLoadedMsg {
  std::vector<registry::AgentRecord> agents;
  std::optional<base::Error> err;
};
struct bruxEventsLoadedMsg {
  std::vector<uievents::Event> events;
  base::SysTime committedEventCutoff{};
  std::optional<base::Error> err;
};
struct bruxVUZSessionsLoadedMsg {
  std::vector<uievents::Session> sessions;
  std::optional<base::Error> err;
};
struct bruxVUZSessionCreatedMsg {
  uievents::Session session;
  std::optional<base::Error> err;
};
struct bruxEventStoredMsg {
  uievents::Event event;
  std::optional<base::Error> err;
};
struct bruxEventsCommittedMsg {
  std::vector<std::string> ids;
  std::string output;
  std::optional<base::Error> err;
};
struct agentPoliciesLoadedMsg {
  std::vector<agentpolicy::ScopedPolicy> policies;
  std::optional<base::Error> err;
};
struct agentPolicySavedMsg {
  agentpolicy::Policy policy;
  std::string scope;
  std::optional<base::Error> err;
};
struct networkProbeResultMsg {
  NetworkChoice choice;
  std::string endpoint;
  std::optional<base::Error> err;
};

// Chat payloads of slot transcripts; each key is left out when empty or zero.
struct ptyChatLifecyclePayload {
  std::string Agent;
  int64_t PID = 0;
  std::string Kind;
  int64_t ExitCode = 0;
  std::string Error;
};
struct ptyChatIOPayload {
  std::string Data;  // raw bytes, written as standard Base64
  std::string Text;
};

using EventQueue = base::Channel<tuiapp::Msg>;

// ---- Loaders (commands that touch only what they were given) ----

tuiapp::Cmd waitForBruxEvent(std::shared_ptr<EventQueue> queue);
tuiapp::Cmd loadBruxAgents(registry::Store store);
tuiapp::Cmd loadBruxEvents(std::shared_ptr<uievents::Store> store, std::string projectRoot);
tuiapp::Cmd loadBruxVUZSessions(std::shared_ptr<uievents::Store> store,
                                std::function<base::Result<ShellSessionSync>(const base::Context&)> syncHook);
tuiapp::Cmd loadAgentPolicies(std::string dir);
// The latest created_at of the repository's certified proof transactions; zero when none.
base::SysTime latestCertifiedTransactionTime(const std::string& root);

class AgentRegisterModel;

// ---- The shell model ----

class BruxShellModel : public tuiapp::Model {
 public:
  BruxShellModel(std::string themeName, std::string registryPath, bitmapgfx::Capability gfx, ShellHookSet hooks);
  ~BruxShellModel() override;

  void SetNetwork(const std::string& name, const std::string& endpoint);
  // Where bitmap frames, deletions and clipboard sequences go: the program's output (its lock is
  // the model's gfxMu). Unset: they are dropped.
  void SetOutput(std::shared_ptr<tuiapp::Output> out) { gfxOut = std::move(out); }

  tuiapp::Cmd Init() override;
  tuiapp::Next Update(const tuiapp::Msg& msg) override;
  std::string View() override;
  // Runs once: stops the pane and the agents, closes the stores.
  void Shutdown();

  // ---- Fields (the package's own; the UI task alone touches them) ----
  ui::Styles styles;
  int64_t width = 156, height = 53;
  std::string theme;
  registry::Store store{""};
  std::shared_ptr<EventQueue> events;
  bitmapgfx::Capability gfx;
  std::shared_ptr<tuiapp::Output> gfxOut;
  std::shared_ptr<pellixguard::Policy> pellixPolicy;
  bool pellixPolicyLoaded = false;
  bool pellixPolicyErrorShown = false;  // a rule file that failed to load is reported once
  int64_t focus = focusConsole;
  int64_t topTab = tabCurrent;
  int64_t selectedSession = 0;
  int64_t currentSelection = 0;
  int64_t activeSession = 0;
  int64_t sessionListSelected = 0;
  int64_t sessionsPane = paneWorkspaces;
  int64_t eventSelected = 0, eventFileSelected = 0;
  bool welcomeDismissed = false;
  bool mouseEnabled = true;
  tuiapp::TextArea input;
  std::vector<std::string> terminalBuf;
  int64_t terminalScroll = 0;
  bool cmdRunning = false;
  std::vector<std::string> supervisorBuf;
  int64_t supervisorScroll = 0;
  std::shared_ptr<pellixPanelSession> pellixSession;
  std::string pellixSessionCWD;
  std::string pellixStatus;
  int64_t pellixScrollbackSeen = 0;
  std::shared_ptr<uievents::Store> eventStore;
  std::vector<uievents::Event> supervisorEvents;
  base::SysTime committedEventCutoff{};
  std::map<std::string, uievents::Event> pendingDecisions;
  bool eventCommitInFlight = false;
  std::string eventCommitStatus;
  std::string chatPersistenceErr;
  std::vector<std::string> logBuf;
  int64_t logScroll = 0;
  struct logWrapCache {
    int64_t width = 0;
    size_t sourceLen = 0;
    std::vector<std::string> lines;
  } logWrap;
  std::vector<NetworkChoice> netChoice;
  int64_t netSelected = 1;
  bool netChecking = false;
  std::string netCheckErr;
  std::vector<agentpolicy::ScopedPolicy> policies;
  std::string policyScope = "project";
  int64_t policySelected = 0;
  bool policyEditorOpen = false;
  int64_t policyEditorField = 0;
  struct { std::string name, summary, contract; } policyDraft;
  tuiapp::TextArea policyInput;
  std::string policyStatus;
  std::vector<registry::AgentRecord> agents;
  int64_t agentPick = 0;
  int64_t draggingPanel = -1;
  int64_t dragStartY = 0, dragStartScroll = 0;
  selectionScopeKind selectionScope = 0;
  int64_t selectionStart = 0, selectionEnd = 0;
  bool selectionActive = false, selectionDragging = false, copyNotice = false;
  std::vector<ptySessionPtr> ptySessions;
  int64_t ptyGridScroll = 0;
  std::vector<sessionWorkspace> sessions;
  bool vuzSessionsLoaded = false;
  // The VUZ session the guards record into for the session directory, as last looked at.
  std::string activeVUZSession;
  uint64_t vuzSessionLook = 0;
  static constexpr auto kActiveVUZSessionPoll = std::chrono::seconds(1);
  bool vuzSessionInFlight = false;
  std::string vuzSessionStatus;
  bool vuzCWDPromptOpen = false;
  std::string launchCWD;
  // Mirror of the selected slot, refreshed by syncActivePTYFields.
  std::vector<std::string> ptyMessages;
  int64_t ptyScroll = 0;
  std::string ptyStatus = "IDLE";
  std::function<void()> ptyCancel;
  std::string ptyAgentName;
  std::shared_ptr<vteterm::VirtualTerminal> ptyTerm;
  std::shared_ptr<pty::TerminalSession> ptySession;
  bool ptyPaused = false;
  std::shared_ptr<ptydetect::Adapter> ptyAdapter;
  int64_t bannerMode = bannerAuto;
  std::string networkName = "UNSELECTED";
  std::string networkEndpoint;
  std::unique_ptr<tuiapp::Model> active;
  std::once_flag shutdownOnce;
  ShellHookSet hooks;
  std::string registryPath;  // as given (may be empty); handed on to the registration screen
  // Timers of the shell (resize debounce, delayed Enter); tests put a manual clock here.
  pellix::tui::LoopClock* clock = nullptr;
  // Ends with the model: tasks the shell starts (agents, commands) watch it.
  base::Context lifetime = base::Context::WithCancel(base::Context::Background());

  // ---- Dispatch (shell_dispatch.cpp, shell_keys.cpp) ----
  tuiapp::Next updateInner(const tuiapp::Msg& msg);
  tuiapp::Cmd handleKey(const tuiapp::KeyMsg& key);
  tuiapp::Cmd rearm() { return waitForBruxEvent(events); }
  // Ctrl+C: with agents running, the first press only asks; a second within kQuitConfirmWindow
  // (or one with nothing running) shuts the shell down and quits.
  tuiapp::Cmd handleCtrlC();
  // The agents Ctrl+C would stop: slots of every workspace with a process or a live session.
  int64_t runningAgentCount() const;
  static constexpr auto kQuitConfirmWindow = std::chrono::seconds(2);
  // When the first press came (absent: none pending), how many agents it named, and which press
  // the expiry message belongs to.
  std::optional<pellix::tui::LoopTime> quitArmedAt;
  int64_t quitArmedAgents = 0;
  uint64_t quitArmGen = 0;

  // ---- Operations, each defined in the file of its concern ----
  // Layout and banner.
  shellLayoutRects shellLayoutWithChrome(int64_t topBarHeight, int64_t inputBarHeight, bool compact) const;
  shellLayoutRects shellLayout(bool compact);
  shellLayoutRects canonicalShellLayout();
  bool shouldCompactBanner();
  bool fullBannerFits();
  // (total lines, visible lines, scroll) of a panel (a focusPanel value) under `layout`.
  std::tuple<int64_t, int64_t, int64_t> panelScrollState(int64_t panel, const shellLayoutRects& layout);
  void scrollFocusedPanel(int64_t panel, int64_t amount);

  // Workspaces and slots.
  std::vector<sessionWorkspace> newSessionWorkspaces(int count, int slots, int columns, int rows);
  std::vector<ptySessionPtr> newPTYSessions(int count, int columns, int rows, int imageBase);
  void replaceSessionWorkspaces(const std::vector<uievents::Session>& rows);
  int64_t addSessionWorkspace(const uievents::Session& row);
  void loadSessionWorkspace(int64_t index);
  void setActiveSession(int64_t index);
  void syncActivePTYFields();
  void resizePTYSessions();
  std::string sessionCWD();
  ptySessionPtr ptySessionAtWorkspace(int64_t workspace, int64_t slot);
  std::pair<int64_t, int64_t> ptySlotSize(int64_t slot);
  bool commitCurrentSelection();
  tuiapp::Cmd startPTYAgentForSlot(int64_t slot, const std::string& agentName);
  tuiapp::Cmd handleAgentEnterForSlot(int64_t slot, const std::string& text);
  // `settled`: the agent paused after writing `data`; its screen is looked at for a prompt then.
  tuiapp::Cmd handlePTYData(int64_t workspace, int64_t slot, const std::string& data, bool settled = true);
  void handlePTYExit(const ptySessionPtr& slot, int64_t exitCode, const std::optional<base::Error>& err);
  base::Result<void> writeToPTY(std::string_view bytes);

  // Input prompt, console commands and the agent picker.
  void updateInputPrompt();
  bool handleGlobalChord(const tuiapp::KeyMsg& key);
  tuiapp::Cmd handleConsoleEnter(const std::string& text);
  tuiapp::Cmd openAgentRegisterScreen();
  tuiapp::Cmd reloadAgentsIfPickerActive();
  static tuiapp::Cmd batchCommands(std::vector<tuiapp::Cmd> cmds);

  // Slot transcripts.
  void appendPTYChat(int64_t workspace, int64_t slot, const std::string& kind, const std::string& role,
                     const base::json::Value& payload);
  void setChatPersistenceError(const base::Error& err);
  // Starts reading back the chats of the workspace's slots: the commands it queues on
  // pendingCommands read and replay them, and applyPTYReplay puts the result in the slot.
  void hydrateWorkspacePTYHistory(int64_t workspace);
  void applyPTYReplay(const ptyReplayLoadedMsg& msg);
  // Writes the records `slot` held back while its history was read, and stops holding (a late
  // read result for it is then dropped).
  void writeHeldPTYChat(int64_t workspace, const ptySessionPtr& slot);
  // Commands started outside Update (the constructor, workspace changes); Init and the next
  // Update return them.
  std::vector<tuiapp::Cmd> pendingCommands;
  tuiapp::Cmd takePendingCommands();
  uint64_t lastReplayID = 0;

  // Stop, clean-up, shutdown.
  void stopFocusedPTY();

  // Event log and commit.
  uievents::Event newSupervisorEvent(const std::string& kind, const std::string& title, const std::string& detail,
                                     int64_t workspace, int64_t slot);
  tuiapp::Cmd storeSupervisorEvent(const ptySessionPtr& slot, uievents::Event ev);
  tuiapp::Cmd commitStagedEvents();
  void clampEventSelections();

  // Harness panel.
  tuiapp::Cmd handleSupervisorEnter(const std::string& text);
  tuiapp::Cmd startPellixSupervisor(const std::string& initialPrompt);
  void resizePellixSupervisor();
  void reconcilePellixScroll();
  // The pane exists and is starting or running.
  bool pellixPaneLive() const;

  // Guard approvals.
  pellixguard::Policy* ensurePellixPolicy();
  // Answers "n" to every open approval and returns the commands that record those denials.
  [[nodiscard]] tuiapp::Cmd denyPendingPTYDecisions(const std::string& reason);
  base::Result<void> writePTYDecision(int64_t workspace, int64_t slot, bool approved);
  // Keeps what the user typed into the slot while its approval is pending (`keys` as
  // ptySession::keysWhilePending holds them; `takeBack`: a Backspace).
  static void noteUserKeys(const ptySessionPtr& slot, std::string_view keys, bool takeBack = false);

  // SESSIONS tab and new sessions.
  void moveSessionsSelection(int64_t step);
  void enterSessionsPane();
  void leaveSessionsPane();
  void beginNewVUZSession();
  void cancelNewVUZSession();
  tuiapp::Cmd initializeNewVUZSession(const std::string& dirText);
  void moveSelectionBackward();

  // NETWORK tab.
  tuiapp::Cmd probeSelectedNetwork();
  tuiapp::Cmd probeNetworkChoice(const std::string& name, const std::string& description,
                                 const std::string& endpoint, bool custom, const std::string& endpointText);

  // Mouse.
  std::pair<bool, tuiapp::Cmd> handleMouse(const tuiapp::MouseMsg& m);

  // Policy editor.
  tuiapp::Cmd handlePolicyEditorKey(const tuiapp::KeyMsg& key);
  void openPolicyEditor();

  // Bitmap frames.
  tuiapp::Cmd scheduleBitmapFrames();
  tuiapp::Cmd scheduleBitmapFrame(int64_t workspace, int64_t slot);
  std::pair<int64_t, int64_t> bitmapFrameSize(int64_t slot);

  // Drawing of the panels the frame places (each owned by its panel's file).
  std::string renderTerminalPanel(int64_t width, int64_t height);
  std::string renderPTYPanelForSlot(const ptySessionPtr& slot, int64_t width, int64_t height);
  std::string renderPTYOverviewGrid(const shellLayoutRects& layout);
  std::string renderSupervisorPanel(int64_t width, int64_t height);
  std::string renderSupervisorSidePanel(const shellLayoutRects& layout);
  std::string renderSessionsEventView(int64_t width, int64_t height);
  std::string renderWelcomePanel(int64_t width, int64_t height);
  std::string renderNavigationView(int64_t width, int64_t height);
  std::string renderNetworkSelect(const shellLayoutRects& layout);
  std::string renderNetworkSideColumn(const shellLayoutRects& layout);
  std::string connectionStatusLabel() const;

  // ---- Members of each file's own, one section per file ----

  // ---- Workspaces and slot sets (workspaces.cpp) ----
  sessionWorkspace newSessionWorkspace(int slots, int columns, int rows, int64_t index, const uievents::Session& row);
  // The active workspace (an out-of-range activeSession is reset to 0 first), or null.
  sessionWorkspace* activeWorkspace();
  sessionWorkspace* workspaceAt(int64_t index);
  void persistActiveWorkspace();
  void ensurePTYGridScroll();
  void syncCurrentSelectionToFocus();
  ptySessionPtr ptySessionAt(int64_t slot);
  ptySessionPtr activePTYSession();
  void setSelectedSession(int64_t index);
  void cycleCurrentSelection(int64_t delta);
  void rerootEventStore(const std::string& dir);
  std::string sessionCWDAt(int64_t workspace);
  // The model's clock, or a shared real one when none was set.
  pellix::tui::LoopClock& loopClock();

  // ---- Agent slot launch and tasks (slot_launch.cpp) ----
  // The slot a task's message names, or null when it belongs to an earlier launch (launch 0: any).
  ptySessionPtr ptySessionForLaunch(int64_t workspace, int64_t slot, uint64_t launch);
  // Applies what finished launch commands left for the UI task (sessions, processes, lines).
  void applyFinishedLaunches();
  struct launchBoard;
  std::shared_ptr<launchBoard> launches;
  uint64_t nextLaunchID = 0;
  // How container and remote agents' incidents are filed; tests put a no-op here.
  watchtower::IncidentFiler incidentFiler = watchtower::FileToVault;
  // Readers, waiters and relays of the slots; joined when the model goes (after `lifetime` ends).
  std::shared_ptr<base::TaskGroup> slotTasks = std::make_shared<base::TaskGroup>();

  // ---- Agent slot input, output and exit (slot_io.cpp) ----
  // Prompt detection on the slot's last 20 screen lines; the approval it opens is the approvals file's.
  tuiapp::Cmd detectPTYPrompt(int64_t workspace, const ptySessionPtr& slot);

  // ---- Console and agent slot panels (slot_panels.cpp) ----
  std::string renderPTYSessionTile(int64_t index, int64_t width, int64_t height);

  // ---- Layout and banner (layout.cpp) ----
  // The banner at `width`: the title line or the twelve art rows, then the divider with its marker.
  std::string renderBanner(int64_t width, bool compact) const;
  // One row of exactly `width` cells: a rule ending in a blank and `marker`.
  std::string renderBannerDivider(int64_t width, std::string_view marker) const;
  // A click on the marker: full when the banner is compact now, else compact.
  void toggleBannerMode();
  // The first scroll turns the automatic banner compact for good.
  void markScrolling();
  bool anyPTYScroll() const;
  bool anyPTYAgentRunning() const;

  // ---- Frame (frame.cpp) ----
  std::string renderTopBar();
  std::string renderCopyNotice() const;
  std::string renderContent(bool compact, const shellLayoutRects& layout);
  std::string renderCurrentSelectionPanel(int64_t width, int64_t height);
  std::string renderCurrentSideColumn(int64_t height, const shellLayoutRects& layout);
  // Also sizes `input` to the rows it shows.
  std::string renderInputBar();
  // The selection code of the focused item: 0 console, slot + 1, slot count + 1 the harness panel.
  int64_t committedSelection() const;
  // The active workspace's name, or "NONE".
  std::string sessionLabel() const;
  // The top bar's session: the active VUZ session when one is, else the workspace's label.
  std::string topBarSessionLabel() const;
  // Asks the hook which VUZ session is active for the session directory; the answer to the
  // latest look (`vuzSessionLook`) schedules the next one. `restart`: a new chain of looks,
  // after something that may have started or ended a session.
  tuiapp::Cmd pollActiveVUZSession(bool restart);

  // ---- Panel boxes, scrollable bodies, console log strip (panels.cpp) ----
  tuiapp::Style panelBoxStyleForState(int64_t state) const;
  tuiapp::Style panelBoxStyle(bool focused) const;
  // panel: focusConsole or focusSupervisor.
  tuiapp::Style panelBoxStyleForPanel(int64_t panel) const;
  // Exactly `rows` rows: each shown line cut to width - 3 cells (highlighted when it lies in the
  // selection of `scope`), then its scroll bar glyph.
  std::string renderScrollableBody(const std::vector<std::string>& lines, int64_t first, int64_t total, int64_t rows,
                                   int64_t scroll, int64_t width, selectionScopeKind scope) const;
  // The console log, cleaned of control sequences and wrapped at `width`; cached in logWrap.
  const std::vector<std::string>& wrappedLogLines(int64_t width);
  // The wrap of the width asked for before the last: the CURRENT tab asks for the left panel's
  // width and the strip's in every frame, and one cache alone would rewrap the whole log twice.
  logWrapCache logWrapPrevious;
  std::string renderConsoleLogStrip(int64_t width, int64_t height);
  // ---- Key bindings (shell_keys.cpp) ----
  // The Enter rules: by tab, then by focus and the console input's text.
  tuiapp::Cmd handleEnterKey();

  // ---- Input prompt, console commands, agent picker (input_prompt.cpp) ----
  // The picker's lines for a slot body of `rows` lines.
  std::vector<std::string> agentPickerLines(int64_t rows);
  // Adds outside text (a command's output, an error text from a hook or server) to the console
  // and its log, line by line, each cleaned of escape and control sequences first.
  void appendConsoleOutput(const std::string& text);

  // ---- Slot transcripts (transcripts.cpp) ----
  // Makes sure the slot holds its chat (none for a workspace without VUZ session).
  base::Result<void> ensurePTYChat(int64_t workspace, const ptySessionPtr& slot);
  void writePTYChatRecord(int64_t workspace, const ptySessionPtr& slot, const std::string& kind,
                          const std::string& role, const base::json::Value& payload);
  // The transcript followed by every non-blank line of the terminal's scrollback and screen.
  static std::vector<std::string> appendPTYTerminalSnapshot(std::vector<std::string> transcript,
                                                            const vteterm::VirtualTerminal* term);

  // ---- Stop, clean-up, shutdown (shutdown.cpp) ----
  // Resets a slot to idle; its transcript, terminal and chat handle stay.
  void cleanupPTYSlot(const ptySessionPtr& slot);
  // Stops the slot's agent (5 s) and calls its cancel function; "STOPPING..." only when `live`.
  void stopPTYSlot(const ptySessionPtr& slot, bool live);
  // Ends and resets every slot of the current list and closes their chat handles.
  void closeUnboundSlots();

  // ---- Event log and event panes (events.cpp, event_panes.cpp) ----
  // Whether supervisorEvents[i] counts as committed: its status, else the certified-proof cut-off.
  bool eventIsCommitted(int64_t i) const;
  // Indices of supervisorEvents whose committed state is `committed`, in list order.
  std::vector<int64_t> eventIndices(bool committed) const;
  const uievents::Event* selectedEvent() const;
  void moveEventSelection(int64_t delta);
  void moveToOtherEventPane(bool fromHistory);
  std::string renderEventPane(int64_t width, int64_t height, bool committed);
  std::string renderEventFilesPane(int64_t width, int64_t height);
  std::string eventCommitButtonLabel() const;

  // ---- Harness panel (harness_panel.cpp) ----
  // (taken, command) for "/console <line>" and "/pty <n> <line>".
  std::pair<bool, tuiapp::Cmd> routeSupervisorCommand(const std::string& text);
  std::pair<int64_t, int64_t> pellixSupervisorSize();
  std::vector<std::string> supervisorDisplayLines();
  std::string renderApprovalPendingInPellix(const ptydetect::PromptAction& action, int64_t rows, int64_t columns);

  // ---- Guard approvals (approvals.cpp) ----
  // Entry from the slot output handling on a prompt match: local rules first (a deny is answered
  // at once), then the decision is asked of the harness panel.
  tuiapp::Cmd handlePromptActionForSlot(int64_t workspace, int64_t slot, const ptydetect::PromptAction& action);
  // Takes the decision event pending under (workspace, slot, generation) out of pendingDecisions,
  // or starts a "Supervisor decision" one, with its "Outcome:" line added.
  uievents::Event settlePendingDecision(int64_t workspace, int64_t slot, uint64_t generation, bool approved);
  // Whether the slot's screen still shows the prompt it waits on (always, without one pending).
  bool pendingPromptShown(const ptySessionPtr& slot) const;
  // Types the answer decided for the slot's pending prompt, unless the user's own key answered it
  // first (the prompt is gone and the user typed at it meanwhile): then nothing is typed and
  // `takenBy` names that key. `error`: why the answer could not be typed.
  struct pendingAnswer {
    std::string takenBy, error;
  };
  pendingAnswer answerPendingPrompt(int64_t workspace, const ptySessionPtr& slot, bool approved);
  // Adds to a decision event what came of its answer (answerPendingPrompt).
  static void noteAnswer(uievents::Event& ev, const pendingAnswer& a);
  // Schedules the check that the answer just typed into `slot` was taken.
  void checkAnswerTaken(int64_t workspace, const ptySessionPtr& slot, std::string retype);
  tuiapp::Cmd answerCheckDue(const ptyAnswerCheckMsg& m);
  // How often a prompt whose answer the agent did not take is asked again before it is left to
  // the user.
  static constexpr int kPromptReasks = 2;
  // Where the keyboard was when a prompt moved it to the harness panel (tab, focus, selection,
  // workspace). Unset: no approval holds the keyboard.
  struct keyboardPlace {
    int64_t topTab = 0, focus = 0, currentSelection = 0, workspace = 0;
  };
  std::optional<keyboardPlace> keyboardBeforeApproval;
  // Whether an approval still holds the keyboard in the harness panel: set by a prompt, dropped
  // once the user has put the keyboard elsewhere.
  bool approvalHoldsKeyboard();
  // Once no approval is open, the keyboard goes back to where the prompt took it from, unless the
  // user has moved it since.
  void returnKeyboardAfterApproval();


  // ---- Policy editor (policy_editor.cpp) ----
  void selectPolicyField(int64_t index);
  tuiapp::Cmd savePolicyCmd();
  std::string renderPolicyEditor(int64_t width, int64_t height);
  void stashPolicyField();
  void togglePolicyScope();
  std::string policyScopeLabel() const;
  // Set while a save runs: a second Ctrl+S is ignored until its agentPolicySavedMsg arrives (the
  // dispatcher clears it), so one form never writes two policy files.
  bool policySaveInFlight = false;

  // ---- Welcome panel and policy navigation (welcome_policies.cpp) ----
  std::string welcomeSpinner();
  void DismissWelcome() { welcomeDismissed = true; }
  // Milliseconds the welcome animation is drawn at: the model's clock, else the system clock.
  int64_t welcomeClockMillis();

  // ---- Bitmap frames (bitmap_frames.cpp) ----
  // The dispatcher's handling of a frame result: clears the in-flight mark, records the frame as
  // shown or starts the next one, and counts failures (three in a row disable the slot).
  tuiapp::Cmd applyBitmapFrameReady(const bitmapFrameReadyMsg& msg);
  // On an agent's exit: all frame state but the image id back to the start, and a command that
  // deletes the slot's image on the terminal (none without graphics or without an image id).
  tuiapp::Cmd resetBitmapFrames(const ptySessionPtr& slot);

  // ---- SESSIONS tab (sessions_tab.cpp) ----
  std::string renderWorkspacePane(int64_t width, int64_t height);

  // ---- NETWORK tab (network_tab.cpp) ----
  // The health probe of a switch; tests replace it so that no probe leaves the machine.
  std::function<base::Result<void>(const base::Context& ctx, const std::string& endpoint)> networkProbe;

  // ---- Mouse, scrolling and text selection (mouse.cpp) ----
  // What lies under the pointer: a panel (a focusPanel value, -1 none), its text scope (0 none)
  // and the line of that scope (-1 none).
  struct mouseHit {
    int64_t panel = -1;
    selectionScopeKind scope = 0;
    int64_t line = -1;
    bool operator==(const mouseHit&) const = default;
  };
  mouseHit hitTestMouse(int64_t x, int64_t y, const shellLayoutRects& layout);
  mouseHit hitTestCurrentView(int64_t x, int64_t y, const shellLayoutRects& layout);
  mouseHit hitTestNetworkView(int64_t x, int64_t y, const shellLayoutRects& layout) const;
  bool isBannerIconHit(int64_t x, int64_t y, const shellLayoutRects& layout) const;
  bool isSessionsCommitButtonHit(int64_t x, int64_t y, const shellLayoutRects& layout) const;
  // (selection code, inside) of the CURRENT tab's right-hand column at the pointer.
  std::pair<int64_t, bool> currentSideSelectionAt(int64_t x, int64_t y, const shellLayoutRects& layout) const;
  bool updateCurrentHoverFromPoint(int64_t x, int64_t y, const shellLayoutRects& layout);
  int64_t lineAtPointForCurrent(selectionScopeKind scope, int64_t y, const shellLayoutRects& layout);
  std::vector<std::string> displayLinesForScope(selectionScopeKind scope, const shellLayoutRects& layout);
  std::vector<std::string> ptyDisplayLines() const;
  bool extendSelectionFromMouse(int64_t x, int64_t y, const shellLayoutRects& layout);
  void setPanelScrollFromMouse(int64_t panel, int64_t y, const shellLayoutRects& layout);
  std::pair<std::string, bool> selectionText();
  bool copySelection();
  void clearSelection();
  // Puts copied text on the system clipboard; false when that did not work (OSC 52 follows).
  // Tests replace it.
  std::function<bool(const std::string&)> clipboardProgram;

};

// The shell model as its two builders make it: constructor, network, one window-size update.
std::unique_ptr<BruxShellModel> NewBruxShellModel(const std::string& themeName, const std::string& registryPath,
                                                  bitmapgfx::Capability gfx, ShellHookSet hooks);

}  // namespace talmo::screens
