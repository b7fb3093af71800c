// Operations whose own files have not been written yet, each doing the least that keeps the
// dispatcher honest: nothing, or a status line saying the feature is not available. Each file
// that takes one over deletes its entry here.
#include <string>
#include <utility>
#include <vector>

#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {
constexpr const char* kUnavailable = "This feature is not available in this build yet.";
}

// ---- Layout and banner ----
shellLayoutRects BruxShellModel::shellLayoutWithChrome(int64_t topBarHeight, int64_t inputBarHeight,
                                                       bool compact) const {
  shellLayoutRects r;
  r.leftWidth = width / 3;
  r.rightX = r.leftWidth + 1;
  r.rightWidth = std::max<int64_t>(width - r.rightX, 1);
  r.tileWidth = 35;
  r.tileHeight = 10;
  r.topBarHeight = topBarHeight;
  r.inputBarHeight = inputBarHeight;
  r.bodyHeight = std::max<int64_t>(height - topBarHeight - inputBarHeight, 1);
  r.bannerHeight = compact ? 2 : 13;
  return r;
}
shellLayoutRects BruxShellModel::shellLayout(bool compact) { return shellLayoutWithChrome(3, 3, compact); }
shellLayoutRects BruxShellModel::canonicalShellLayout() { return shellLayoutWithChrome(3, 3, true); }
bool BruxShellModel::shouldCompactBanner() { return true; }
bool BruxShellModel::fullBannerFits() { return false; }
std::tuple<int64_t, int64_t, int64_t> BruxShellModel::panelScrollState(int64_t, const shellLayoutRects&) {
  return {0, 1, 0};
}
void BruxShellModel::scrollFocusedPanel(int64_t, int64_t) {}
std::string BruxShellModel::View() {
  if (active) return active->View();
  return "";
}

// ---- Workspaces and slots ----
std::vector<ptySessionPtr> BruxShellModel::newPTYSessions(int count, int columns, int rows, int imageBase) {
  std::vector<ptySessionPtr> out;
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    auto s = std::make_shared<screens::ptySession>();
    s->index = i;
    char title[16];
    std::snprintf(title, sizeof title, "PTY %02d", i + 1);
    s->title = title;
    s->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(std::max(columns, 1), std::max(rows, 1)));
    s->messages.reserve(128);
    s->gfxImageID = imageBase + i;
    out.push_back(std::move(s));
  }
  return out;
}
std::vector<sessionWorkspace> BruxShellModel::newSessionWorkspaces(int count, int slots, int columns, int rows) {
  std::vector<sessionWorkspace> out;
  for (int w = 0; w < count; ++w) {
    sessionWorkspace ws;
    ws.name = std::string(1, static_cast<char>('A' + w));
    ws.ptySessions = newPTYSessions(slots, columns, rows, kWorkspaceImageBase + slots * w);
    out.push_back(std::move(ws));
  }
  return out;
}
void BruxShellModel::replaceSessionWorkspaces(const std::vector<uievents::Session>&) {}
int64_t BruxShellModel::addSessionWorkspace(const uievents::Session&) { return 0; }
void BruxShellModel::loadSessionWorkspace(int64_t index) {
  if (sessions.empty()) return;
  auto n = static_cast<int64_t>(sessions.size());
  activeSession = ((index % n) + n) % n;
  ptySessions = sessions[static_cast<size_t>(activeSession)].ptySessions;
  syncActivePTYFields();
}
void BruxShellModel::setActiveSession(int64_t index) { loadSessionWorkspace(index); }
void BruxShellModel::syncActivePTYFields() {
  ptySessionPtr s;
  if (selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size())) {
    s = ptySessions[static_cast<size_t>(selectedSession)];
  }
  if (!s) {
    ptyMessages.clear();
    ptyScroll = 0;
    ptyStatus = "IDLE";
    ptyCancel = nullptr;
    ptyAgentName.clear();
    ptyTerm.reset();
    ptySession.reset();
    ptyPaused = false;
    ptyAdapter.reset();
    return;
  }
  ptyMessages = s->messages;
  ptyScroll = s->scroll;
  ptyStatus = s->status;
  ptyCancel = s->cancel;
  ptyAgentName = s->agentName;
  ptyTerm = s->term;
  ptySession = s->session;
  ptyPaused = s->paused;
  ptyAdapter = s->adapter;
}
void BruxShellModel::resizePTYSessions() { syncActivePTYFields(); }
std::string BruxShellModel::sessionCWD() { return launchCWD; }
ptySessionPtr BruxShellModel::ptySessionAtWorkspace(int64_t workspace, int64_t slot) {
  const std::vector<ptySessionPtr>* list = nullptr;
  if (sessions.empty()) {
    if (workspace == 0 || workspace == activeSession) list = &ptySessions;
  } else if (workspace >= 0 && workspace < static_cast<int64_t>(sessions.size())) {
    list = &sessions[static_cast<size_t>(workspace)].ptySessions;
  }
  if (list == nullptr || slot < 0 || slot >= static_cast<int64_t>(list->size())) return nullptr;
  return (*list)[static_cast<size_t>(slot)];
}
std::pair<int64_t, int64_t> BruxShellModel::ptySlotSize(int64_t) { return {35, 10}; }
bool BruxShellModel::commitCurrentSelection() { return false; }
tuiapp::Cmd BruxShellModel::startPTYAgentForSlot(int64_t, const std::string&) {
  policyStatus = kUnavailable;
  return nullptr;
}
tuiapp::Cmd BruxShellModel::handleAgentEnterForSlot(int64_t, const std::string&) { return nullptr; }
tuiapp::Cmd BruxShellModel::handlePTYData(int64_t, int64_t, const std::string&) { return nullptr; }
void BruxShellModel::handlePTYExit(const ptySessionPtr& slot, int64_t, const std::optional<base::Error>& err) {
  if (!slot) return;
  slot->status = err ? "FAILED: " + err->Text() : "IDLE";
  slot->session.reset();
}
base::Result<void> BruxShellModel::writeToPTY(std::string_view) { return base::Fail("no PTY connected"); }

// ---- Input prompt, console commands, agent picker ----
void BruxShellModel::updateInputPrompt() {}
bool BruxShellModel::handleGlobalChord(const tuiapp::KeyMsg&) { return false; }
tuiapp::Cmd BruxShellModel::handleConsoleEnter(const std::string&) {
  terminalBuf.emplace_back(kUnavailable);
  logBuf.emplace_back(kUnavailable);
  return nullptr;
}
tuiapp::Cmd BruxShellModel::reloadAgentsIfPickerActive() { return nullptr; }
tuiapp::Cmd BruxShellModel::batchCommands(std::vector<tuiapp::Cmd> cmds) { return tuiapp::Batch(std::move(cmds)); }

// ---- Slot transcripts ----
void BruxShellModel::appendPTYChat(int64_t, int64_t, const std::string&, const std::string&, const base::json::Value&) {}
void BruxShellModel::setChatPersistenceError(const base::Error&) {}
void BruxShellModel::hydrateWorkspacePTYHistory(int64_t) {}

// ---- Stop, clean-up, shutdown ----
void BruxShellModel::stopFocusedPTY() {}
void BruxShellModel::Shutdown() {
  std::call_once(shutdownOnce, [&] {
    if (pellixSession) pellixSession->Stop();
    if (eventStore) (void)eventStore->Close();
  });
}

// ---- Event log and commit ----
uievents::Event BruxShellModel::newSupervisorEvent(const std::string& kind, const std::string& title,
                                                   const std::string& detail, int64_t workspace, int64_t slot) {
  uievents::Event ev;
  ev.kind = kind;
  ev.title = title;
  ev.detail = detail;
  ev.workspace = workspace;
  ev.slot = slot;
  return ev;
}
tuiapp::Cmd BruxShellModel::storeSupervisorEvent(const ptySessionPtr&, uievents::Event) { return nullptr; }
tuiapp::Cmd BruxShellModel::commitStagedEvents() {
  eventCommitStatus = kUnavailable;
  return nullptr;
}
void BruxShellModel::clampEventSelections() {}

// ---- Harness panel ----
tuiapp::Cmd BruxShellModel::handleSupervisorEnter(const std::string&) {
  supervisorBuf.emplace_back(kUnavailable);
  return nullptr;
}
tuiapp::Cmd BruxShellModel::startPellixSupervisor(const std::string&) { return nullptr; }
void BruxShellModel::resizePellixSupervisor() {}
void BruxShellModel::reconcilePellixScroll() {}
bool BruxShellModel::pellixPaneLive() const {
  return pellixSession != nullptr && (pellixStatus == "STARTING" || pellixStatus == "RUNNING");
}
PellixPanelStarter& startPellixPanelHook() {
  static PellixPanelStarter hook;
  return hook;
}

// ---- Guard approvals ----
pellixguard::Policy* BruxShellModel::ensurePellixPolicy() { return nullptr; }
void BruxShellModel::denyPendingPTYDecisions(const std::string&) {}
base::Result<void> BruxShellModel::writePTYDecision(int64_t, int64_t, bool) { return {}; }

// ---- SESSIONS tab ----
void BruxShellModel::moveSessionsSelection(int64_t) {}
void BruxShellModel::enterSessionsPane() {}
void BruxShellModel::leaveSessionsPane() {}
void BruxShellModel::beginNewVUZSession() { vuzSessionStatus = kUnavailable; }
void BruxShellModel::cancelNewVUZSession() { vuzCWDPromptOpen = false; }
tuiapp::Cmd BruxShellModel::initializeNewVUZSession(const std::string&) {
  vuzCWDPromptOpen = false;
  vuzSessionStatus = kUnavailable;
  return nullptr;
}
void BruxShellModel::moveSelectionBackward() {}

// ---- NETWORK tab ----
tuiapp::Cmd BruxShellModel::probeSelectedNetwork() {
  netCheckErr = kUnavailable;
  return nullptr;
}
tuiapp::Cmd BruxShellModel::probeNetworkChoice(const std::string&, const std::string&, const std::string&, bool,
                                               const std::string&) {
  netCheckErr = kUnavailable;
  return nullptr;
}
std::vector<NetworkChoice> NetworkChoices() { return {}; }

// ---- Mouse ----
std::pair<bool, tuiapp::Cmd> BruxShellModel::handleMouse(const tuiapp::MouseMsg&) { return {false, nullptr}; }

// ---- Panels the frame places ----
std::string BruxShellModel::renderTerminalPanel(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderPTYPanelForSlot(const ptySessionPtr&, int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderPTYOverviewGrid(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::renderSupervisorPanel(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderSupervisorSidePanel(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::renderSessionsEventView(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderNetworkSelect(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::renderNetworkSideColumn(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::connectionStatusLabel() const { return "Network: Disconnected"; }

// ---- Others ----
base::SysTime latestCertifiedTransactionTime(const std::string&) { return {}; }

}  // namespace talmo::screens
