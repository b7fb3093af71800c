// Session workspaces and slot sets: each VUZ session row owns six agent slots; the active
// workspace's slots are mirrored into the model, root the event store and every agent launch.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "chathistory/store.h"
#include "pty/session.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {
// Keeps the slots of the workspaces and the model's working copy of the active one in step. Slots
// are shared pointers, so a workspace and the model's ptySessions refer to the same objects, while
// selections and scroll are plain values that persistActiveWorkspace must write back before
// another workspace is loaded. A second mirror, the pty fields, copies the selected slot and is
// refreshed by syncActivePTYFields after a change. New workspaces get blank slots and a queued
// replay of their recorded history.
constexpr int kNewSlotColumns = 35;
constexpr int kNewSlotRows = 10;

// The remainder takes the sign of the dividend, so n is added and reduced again: with n = 6, -1
// becomes 5 and 6 becomes 0. n must not be zero; callers rule out an empty list first.
int64_t wrapIndex(int64_t i, int64_t n) { return ((i % n) + n) % n; }

// Persists the active workspace, then makes workspace `index` (wrapped) active with its slot set,
// selections and grid scroll mirrored into the model.
void takeWorkspace(BruxShellModel& m, int64_t index, bool recomputeGridScroll) {
  // Must come before activeSession changes, or the old workspace's slots and selections would be
  // saved into the new one.
  m.persistActiveWorkspace();
  m.activeSession = wrapIndex(index, static_cast<int64_t>(m.sessions.size()));
  const auto& ws = m.sessions[static_cast<size_t>(m.activeSession)];
  m.ptySessions = ws.ptySessions;
  m.selectedSession = ws.selectedPTY;
  m.ptyGridScroll = ws.ptyGridScroll;
  m.currentSelection = ws.currentSelection;
  m.syncCurrentSelectionToFocus();
  // Overrides the saved scroll with one derived from the selection just loaded.
  if (recomputeGridScroll) m.ensurePTYGridScroll();
  m.syncActivePTYFields();
  m.resizePTYSessions();
  m.updateInputPrompt();
}
}  // namespace

std::vector<ptySessionPtr> BruxShellModel::newPTYSessions(int count, int columns, int rows, int imageBase) {
  std::vector<ptySessionPtr> out;
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    auto s = std::make_shared<screens::ptySession>();
    s->index = i;
    s->title = fmt::format("PTY {:02d}", i + 1);
    s->term = std::shared_ptr<vteterm::VirtualTerminal>(
        vteterm::NewVirtualTerminal(std::max(columns, 1), std::max(rows, 1)));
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
    // Each workspace takes its own run of image ids: with 6 slots, workspace 1 gets the base plus
    // 6 through 11, so ids do not collide between workspaces.
    ws.ptySessions = newPTYSessions(slots, columns, rows, kWorkspaceImageBase + slots * w);
    out.push_back(std::move(ws));
  }
  return out;
}

sessionWorkspace BruxShellModel::newSessionWorkspace(int slots, int columns, int rows, int64_t index,
                                                     const uievents::Session& row) {
  sessionWorkspace ws;
  ws.name = std::string(base::text::TrimSpace(row.name));
  // A blank name falls back to the session id, so the workspace still has a label.
  if (ws.name.empty()) ws.name = row.id;
  ws.session = row;
  ws.ptySessions = newPTYSessions(slots, columns, rows, kWorkspaceImageBase + slots * static_cast<int>(index));
  return ws;
}

// The pointer goes into the sessions vector, so it must not be kept across a call that adds or
// replaces workspaces.
sessionWorkspace* BruxShellModel::workspaceAt(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(sessions.size())) return nullptr;
  return &sessions[static_cast<size_t>(index)];
}

sessionWorkspace* BruxShellModel::activeWorkspace() {
  if (sessions.empty()) return nullptr;
  // An out-of-range index is repaired in the model itself, not just for this lookup.
  if (activeSession < 0 || activeSession >= static_cast<int64_t>(sessions.size())) activeSession = 0;
  return &sessions[static_cast<size_t>(activeSession)];
}

void BruxShellModel::persistActiveWorkspace() {
  auto* ws = activeWorkspace();
  // An empty slot set is never saved. replaceSessionWorkspaces relies on this when it clears the
  // mirror before loading a new workspace.
  if (ws == nullptr || ptySessions.empty()) return;
  ws->ptySessions = ptySessions;
  ws->selectedPTY = selectedSession;
  ws->ptyGridScroll = ptyGridScroll;
  ws->currentSelection = currentSelection;
}

// The selection is a ring: 0 is the console, 1 to n are the slots and n + 1 is the supervisor, so
// 7 with six slots. Any other value leaves the focus alone.
void BruxShellModel::syncCurrentSelectionToFocus() {
  const auto n = static_cast<int64_t>(ptySessions.size());
  if (currentSelection == 0) {
    focus = focusConsole;
  } else if (currentSelection == n + 1) {
    focus = focusSupervisor;
  } else if (currentSelection >= 1 && currentSelection <= n) {
    focus = focusPTY;
  }
}

void BruxShellModel::ensurePTYGridScroll() {
  const auto n = static_cast<int64_t>(ptySessions.size());
  if (n == 0) {
    ptyGridScroll = 0;
  } else if (currentSelection >= 1 && currentSelection <= n) {
    // The selection counts slots from 1 and the scroll from 0, so selecting the third slot scrolls
    // to 2.
    ptyGridScroll = std::max<int64_t>(currentSelection - 1, 0);
  } else if (selectedSession >= 0) {
    ptyGridScroll = std::max<int64_t>(selectedSession - 1, 0);
  }
}

ptySessionPtr BruxShellModel::ptySessionAt(int64_t slot) {
  if (slot < 0 || slot >= static_cast<int64_t>(ptySessions.size())) return nullptr;
  return ptySessions[static_cast<size_t>(slot)];
}

ptySessionPtr BruxShellModel::activePTYSession() { return ptySessionAt(selectedSession); }

ptySessionPtr BruxShellModel::ptySessionAtWorkspace(int64_t workspace, int64_t slot) {
  if (auto* ws = workspaceAt(workspace)) {
    if (slot < 0 || slot >= static_cast<int64_t>(ws->ptySessions.size())) return nullptr;
    return ws->ptySessions[static_cast<size_t>(slot)];
  }
  // Without workspaces the loose slots answer for index 0 or the active index. Once workspaces
  // exist, a bad index yields null instead of a slot from the wrong one.
  if (sessions.empty() && (workspace == 0 || workspace == activeSession)) return ptySessionAt(slot);
  return nullptr;
}

void BruxShellModel::replaceSessionWorkspaces(const std::vector<uievents::Session>& rows) {
  // With no rows the current slots stay as the loose set, still bound: the agents in them (one the
  // user launched before the list arrived) keep running, and the selection keeps naming them.
  if (rows.empty() && !ptySessions.empty()) {
    // The model's ptySessions still hold references to these slots, so clearing the workspaces
    // does not destroy them.
    sessions.clear();
    activeSession = 0;
    sessionListSelected = 0;
    syncActivePTYFields();
    updateInputPrompt();
    return;
  }
  std::optional<std::string> activeID;
  // Copied before the workspaces are replaced, and matched by id because the new rows may come in
  // another order.
  if (auto* ws = activeWorkspace()) activeID = ws->session.id;
  closeUnboundSlots();

  std::vector<sessionWorkspace> built;
  int64_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    built.push_back(newSessionWorkspace(kSlotsPerWorkspace, kNewSlotColumns, kNewSlotRows, static_cast<int64_t>(i),
                                        rows[i]));
    // Without a match, next stays 0 and the first row becomes active; an empty id never matches.
    if (activeID && !activeID->empty() && rows[i].id == *activeID) next = static_cast<int64_t>(i);
  }
  sessions = std::move(built);
  // Runs after the move because it finds workspaces by index in sessions. The reads finish later,
  // and applyPTYReplay drops a result whose replay number no longer matches its slot.
  for (size_t w = 0; w < sessions.size(); ++w) hydrateWorkspacePTYHistory(static_cast<int64_t>(w));
  activeSession = next;
  sessionListSelected = next;

  if (!sessions.empty()) {
    // Without this, loading would first persist the old slots over those of a freshly built
    // workspace.
    ptySessions.clear();
    loadSessionWorkspace(next);
    return;
  }
  // Reached only when there are no rows and there were no slots on entry, so a loose set is made
  // to work with.
  if (ptySessions.empty()) ptySessions = newPTYSessions(kSlotsPerWorkspace, kNewSlotColumns, kNewSlotRows, kLooseImageBase);
  selectedSession = 0;
  currentSelection = 0;
  ptyGridScroll = 0;
  syncActivePTYFields();
  updateInputPrompt();
}

int64_t BruxShellModel::addSessionWorkspace(const uievents::Session& row) {
  for (size_t i = 0; i < sessions.size(); ++i) {
    // A known id only has its row and name refreshed; its slots, and whatever runs in them, stay
    // in place.
    if (sessions[i].session.id == row.id) {
      sessions[i].session = row;
      sessions[i].name = row.name;
      sessionListSelected = static_cast<int64_t>(i);
      return static_cast<int64_t>(i);
    }
  }
  const auto index = static_cast<int64_t>(sessions.size());
  sessions.push_back(newSessionWorkspace(kSlotsPerWorkspace, kNewSlotColumns, kNewSlotRows, index, row));
  hydrateWorkspacePTYHistory(index);
  return index;
}

void BruxShellModel::loadSessionWorkspace(int64_t index) {
  if (sessions.empty()) return;
  takeWorkspace(*this, index, /*recomputeGridScroll=*/true);
}

void BruxShellModel::setActiveSession(int64_t index) {
  if (sessions.empty()) {
    sessionListSelected = 0;
    return;
  }
  // Keeps the scroll this workspace was left with, unlike loadSessionWorkspace, which recomputes
  // it.
  takeWorkspace(*this, index, /*recomputeGridScroll=*/false);
  sessionListSelected = activeSession;
  // Reads activeSession rather than index, since takeWorkspace has wrapped it into range.
  rerootEventStore(sessions[static_cast<size_t>(activeSession)].session.cwd);
}

void BruxShellModel::setSelectedSession(int64_t index) {
  const auto n = static_cast<int64_t>(ptySessions.size());
  if (n == 0) {
    selectedSession = ptyGridScroll = currentSelection = 0;
    syncActivePTYFields();
    updateInputPrompt();
    return;
  }
  selectedSession = wrapIndex(index, n);
  // Kept one above the slot index, so the selection ring points at the same slot.
  currentSelection = selectedSession + 1;
  ensurePTYGridScroll();
  persistActiveWorkspace();
  syncActivePTYFields();
  resizePTYSessions();
  updateInputPrompt();
}

void BruxShellModel::cycleCurrentSelection(int64_t delta) {
  const auto n = static_cast<int64_t>(ptySessions.size());
  // The ring has n + 2 stops: with six slots, stepping back from 0 lands on 7, the supervisor.
  // Focus and the selected slot do not move until commitCurrentSelection.
  currentSelection = wrapIndex(currentSelection + delta, n + 2);
  ensurePTYGridScroll();
  persistActiveWorkspace();
  updateInputPrompt();
}

bool BruxShellModel::commitCurrentSelection() {
  // Remembered so the result can tell the caller whether the commit changed the focus or the slot.
  const auto oldFocus = focus;
  const auto oldSelected = selectedSession;
  const auto n = static_cast<int64_t>(ptySessions.size());
  syncCurrentSelectionToFocus();
  // Choosing the console or the supervisor leaves selectedSession on the slot it had.
  if (currentSelection >= 1 && currentSelection <= n) setSelectedSession(currentSelection - 1);
  persistActiveWorkspace();
  syncActivePTYFields();
  resizePTYSessions();
  updateInputPrompt();
  return focus != oldFocus || selectedSession != oldSelected;
}

void BruxShellModel::syncActivePTYFields() {
  // Comes before the copy, so whatever it changes in the slot is what the mirror picks up.
  applyFinishedLaunches();
  auto s = activePTYSession();
  if (!s) {
    // Every mirrored field is reset, so nothing of a previously selected slot stays visible or
    // referenced.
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
  // The lines are copied, not shared: code that changes a slot's messages has to sync again, as
  // applyPTYReplay does.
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

void BruxShellModel::resizePTYSessions() {
  auto& clk = loopClock();
  for (const auto& slot : ptySessions) {
    if (!slot) continue;
    auto [cols, rows] = ptySlotSize(slot->index);
    const int c = static_cast<int>(std::max<int64_t>(cols, 1));
    const int r = static_cast<int>(std::max<int64_t>(rows, 1));
    if (!slot->term) {
      slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(c, r));
      slot->lastPTYResizeAt = clk.Now();
    }
    if (slot->term->Width() != c || slot->term->Height() != r) {
      // A live session resized too recently skips both its terminal and its process, so the two
      // keep the same size; a later call catches up. A slot without a session resizes at once.
      if (slot->session && clk.Now() - slot->lastPTYResizeAt < kPTYResizeDebounce) continue;
      if (slot->session) {
        logBuf.push_back(fmt::format("[PTY] slot={} resize {}x{} -> {}x{}", slot->index, slot->term->Width(),
                                     slot->term->Height(), c, r));
      }
      slot->term->Resize(c, r);
      slot->lastPTYResizeAt = clk.Now();
    }
    // Runs even when the terminal already had the right size, so a session attached since then is
    // given it too. A failure is logged and the loop goes on to the next slot.
    if (slot->session) {
      if (auto res = slot->session->Resize(c, r); !res) {
        logBuf.push_back(fmt::format("[PTY] slot={} resize error: {}", slot->index, res.error().Text()));
      }
    }
  }
  syncActivePTYFields();
}

void BruxShellModel::rerootEventStore(const std::string& dir) {
  if (base::text::TrimSpace(dir).empty() || !eventStore) return;
  // Compares cleaned paths, so two spellings of one directory do not close and reopen the store.
  if (base::fs::CleanPath(eventStore->ProjectRoot()) == base::fs::CleanPath(dir)) return;
  (void)eventStore->Close();
  if (auto path = uievents::DatabasePath(dir); !path) {
    // A closed store would reopen at the old root and file this workspace's events there.
    logBuf.push_back(fmt::format("[EVENTS] cannot re-root event store to {}: {}", dir, path.error().Text()));
    eventStore.reset();
    return;
  }
  eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore(dir));
  // The listed events came from the previous root's store.
  supervisorEvents.clear();
}

std::string BruxShellModel::sessionCWD() {
  if (auto* ws = activeWorkspace(); ws != nullptr && !base::text::TrimSpace(ws->session.cwd).empty()) return ws->session.cwd;
  if (!base::text::TrimSpace(launchCWD).empty()) return launchCWD;
  return ".";
}

std::string BruxShellModel::sessionCWDAt(int64_t workspace) {
  if (auto* ws = workspaceAt(workspace); ws != nullptr && !base::text::TrimSpace(ws->session.cwd).empty()) {
    return ws->session.cwd;
  }
  // An unknown workspace or one with a blank directory falls back to the active workspace's
  // directory, then launchCWD, then ".".
  return sessionCWD();
}

pellix::tui::LoopClock& BruxShellModel::loopClock() {
  if (clock != nullptr) return *clock;
  // One static instance, so the returned reference stays valid and successive time differences
  // come from the same clock.
  static pellix::tui::RealLoopClock shared;
  return shared;
}

}  // namespace talmo::screens
