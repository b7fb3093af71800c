// The SESSIONS tab: the workspace list beside the staged and committed event lists and the event
// bundle, the keys that move between those panes, and the new-VUZ-session flow.
#include "ui/screens/sessions_tab.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "tuiapp/style.h"
#include "ui/screens/events.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {
// How long opening a VUZ session on the server may take.
constexpr auto kVUZSessionLimit = std::chrono::seconds(45);
}  // namespace

// Splits the tab into three columns with two one-cell gaps, and the middle column into staged
// above history. The minimum sizes win over the percentages, so the narrowest total is 24 + 30 +
// 18 + 2 = 74 columns.
sessionsPaneSizes sessionsEventPaneSizes(int64_t W, int64_t H) {
  sessionsPaneSizes s;
  s.workspaceWidth = std::max<int64_t>(W * 27 / 100, 24);
  s.eventWidth = std::max<int64_t>(W * 36 / 100, 30);
  const int64_t rest = W - s.workspaceWidth - s.eventWidth - 2;
  s.bundleWidth = std::max<int64_t>(rest, 28);
  // Second try when the wider minimum does not fit. At W = 80 the columns are 24 and 30 and rest
  // is 24; a bundle of 28 would make 84, so it falls back to 24 and the total is exactly 80.
  if (s.workspaceWidth + s.eventWidth + s.bundleWidth + 2 > W) s.bundleWidth = std::max<int64_t>(rest, 18);
  s.stagedHeight = std::max<int64_t>(H / 2, 4);
  s.historyHeight = std::max<int64_t>(H - s.stagedHeight, 4);
  // Both minimums can exceed a low tab. At H = 7 each half gets 4, so staged gives way and becomes
  // 3.
  if (s.stagedHeight + s.historyHeight > H) s.stagedHeight = std::max<int64_t>(H - s.historyHeight, 1);
  return s;
}

std::string sessionStatusLabel(std::string_view status) {
  std::string s(base::text::TrimSpace(status));
  if (s.empty()) return "inactive";
  // The cast to unsigned char is required: std::tolower is undefined for negative char values,
  // which bytes of UTF-8 text can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string BruxShellModel::renderWorkspacePane(int64_t w, int64_t h) {
  std::vector<std::string> rows{
      styles.GlowText().Render("SESSION_ROOT"),
      styles.Subtle.Render("WORKSPACES"),
      styles.Subtle.Render(clampLine(fmt::format("Active: {}  ·  PTYs: {}", pellix::tui::normalizeBashOutputLine(sessionLabel()),
                                                 ptySessions.size()),
                                     std::max<int64_t>(w - 6, 1))),
      "",
  };
  const auto n = static_cast<int64_t>(sessions.size());
  // The two-cell marker is why session text is clamped to w - 8 while unmarked rows use w - 6: at
  // w = 27 that is 19 + 2 = 21 cells, the width of the selection bar.
  auto listRow = [&](int64_t i, const std::string& text) {
    if (i == sessionListSelected) {
      rows.push_back(lightBlueSelection(w - 6).Render("› " + text));
    } else {
      rows.push_back(styles.InactiveTab().Render("  " + text));
    }
  };
  for (int64_t i = 0; i < n; ++i) {
    const auto& ws = sessions[static_cast<size_t>(i)];
    // Names and statuses come from the server: cleaned before they reach the terminal.
    const std::string text = fmt::format("Session {}  [{}]", pellix::tui::normalizeBashOutputLine(ws.name),
                                         pellix::tui::normalizeBashOutputLine(sessionStatusLabel(ws.session.status)));
    listRow(i, clampLine(text, std::max<int64_t>(w - 8, 1)));
  }
  // The row for a new session sits at index n, one past the last session; moveSessionsSelection
  // counts it as a selectable slot.
  listRow(n, vuzSessionInFlight ? "Initializing on RERUZODAROV..." : "+ New VUZ Session");
  if (!vuzSessionStatus.empty()) {
    rows.emplace_back();
    rows.push_back(styles.Subtle.Render(
        clampLine(pellix::tui::normalizeBashOutputLine(vuzSessionStatus), std::max<int64_t>(w - 6, 1))));
  }
  rows.emplace_back();
  rows.push_back(styles.Subtle.Render("Enter: open/create  ·  → Events  ·  ↑/↓ Select"));

  const int64_t inner = std::max<int64_t>(h - 2, 1);
  return renderBoxedPanel(panelBoxStyleForState(sessionsPane == paneWorkspaces ? 2 : 0), w, inner,
                          styles.GlowText().Render("SESSIONS"), joinRows(rows));
}

std::string BruxShellModel::renderSessionsEventView(int64_t width, int64_t height) {
  const auto s = sessionsEventPaneSizes(width, height);
  const std::string events = tuiapp::JoinVertical(
      tuiapp::Position::Left,
      {renderEventPane(s.eventWidth, s.stagedHeight, false), renderEventPane(s.eventWidth, s.historyHeight, true)});
  // The two single spaces are the gaps that sessionsEventPaneSizes subtracts from the width;
  // changing one means changing the other.
  return tuiapp::JoinHorizontal(tuiapp::Position::Top, {renderWorkspacePane(s.workspaceWidth, height), " ", events,
                                                        " ", renderEventFilesPane(s.bundleWidth, height)});
}

// Moves within the pane that has the focus; each list wraps at its ends.
void BruxShellModel::moveSessionsSelection(int64_t delta) {
  switch (sessionsPane) {
    case paneWorkspaces: {
      const auto n = static_cast<int64_t>(sessions.size());
      // There are n + 1 slots, the last being the new-session row, so the modulus is never zero.
      // With two sessions, up from slot 0 gives (-1 + 3) % 3 = 2, the new-session row.
      sessionListSelected = (((sessionListSelected + delta) % (n + 1)) + n + 1) % (n + 1);
      // Moving onto a session activates it at once. On the new-session row the active session
      // stays as it was.
      if (sessionListSelected < n) setActiveSession(sessionListSelected);
      return;
    }
    case paneStaged:
    case paneHistory:
      moveEventSelection(delta);
      return;
    default: {
      const auto* ev = selectedEvent();
      // Guards the modulus below, which would be zero for an event without files.
      if (ev == nullptr || ev->files.empty()) return;
      const auto count = static_cast<int64_t>(ev->files.size());
      eventFileSelected = (((eventFileSelected + delta) % count) + count) % count;
      return;
    }
  }
}

// Goes one level deeper: workspaces, then an event list, then the bundle. leaveSessionsPane is the
// way back.
void BruxShellModel::enterSessionsPane() {
  switch (sessionsPane) {
    case paneWorkspaces: {
      const auto staged = eventIndices(false);
      const auto history = eventIndices(true);
      // Staged events are preferred and history is the fallback. The index stored is the one
      // eventIndices returns, a position in supervisorEvents and not a row within the pane.
      if (!staged.empty()) {
        sessionsPane = paneStaged;
        eventSelected = staged.front();
      } else if (!history.empty()) {
        sessionsPane = paneHistory;
        eventSelected = history.front();
      } else {
        // With no events at all the focus still moves to the staged pane, but the selection is
        // left untouched as there is nothing to point at.
        sessionsPane = paneStaged;
        return;
      }
      // A file index from another event could lie past the end of this event's files, so it starts
      // again at 0.
      eventFileSelected = 0;
      return;
    }
    case paneStaged:
    case paneHistory:
      // The bundle shows the selected event, so it is only entered when the index points at an
      // existing one.
      if (eventSelected >= 0 && eventSelected < static_cast<int64_t>(supervisorEvents.size())) {
        sessionsPane = paneBundle;
      }
      return;
    default:
      return;
  }
}

void BruxShellModel::leaveSessionsPane() {
  if (sessionsPane == paneStaged || sessionsPane == paneHistory) {
    sessionsPane = paneWorkspaces;
  } else if (sessionsPane == paneBundle) {
    // The bundle does not remember which list it was opened from; the event's present state
    // decides, so one committed in the meantime leads back to history.
    sessionsPane = eventIsCommitted(eventSelected) ? paneHistory : paneStaged;
  }
}

// Opens the prompt for a directory in the shell's shared input line, which is why the line is
// emptied and its prompt refreshed here, on cancel and on start.
void BruxShellModel::beginNewVUZSession() {
  if (vuzSessionInFlight) return;
  vuzCWDPromptOpen = true;
  vuzSessionStatus = "Enter a local CWD below, or press Enter to use " + sessionCWD();
  input.Reset();
  updateInputPrompt();
}

void BruxShellModel::cancelNewVUZSession() {
  vuzCWDPromptOpen = false;
  vuzSessionStatus = "New VUZ session cancelled.";
  input.Reset();
  updateInputPrompt();
}

// Checks the directory first and only then starts the task. Each failed check sets a status and
// returns with vuzCWDPromptOpen unchanged, so an open prompt stays open for another try.
tuiapp::Cmd BruxShellModel::initializeNewVUZSession(const std::string& dirText) {
  if (vuzSessionInFlight) return nullptr;
  if (!hooks.InitializeVUZSessionHook) {
    vuzSessionStatus = "VUZ initialization is unavailable.";
    return nullptr;
  }
  const std::string text(base::text::TrimSpace(dirText));
  // Blank text means the session's current directory, as the prompt offers.
  auto abs = base::fs::AbsPath(text.empty() ? sessionCWD() : text);
  if (!abs) {
    vuzSessionStatus = "Invalid CWD: " + abs.error().Text();
    return nullptr;
  }
  std::error_code ec;
  const auto st = std::filesystem::status(*abs, ec);
  // Covers both outcomes: a lookup error shows the system's message, and a not-found status
  // without an error gets the fixed text.
  if (ec || !std::filesystem::exists(st)) {
    vuzSessionStatus = "Invalid CWD: " + (ec ? ec.message() : std::string("no such file or directory"));
    return nullptr;
  }
  if (!std::filesystem::is_directory(st)) {
    vuzSessionStatus = "Invalid CWD: path is not a directory.";
    return nullptr;
  }
  vuzCWDPromptOpen = false;
  // Set before the command is returned, so that another request is turned away by the check at the
  // top while this one is running.
  vuzSessionInFlight = true;
  vuzSessionStatus = "Initializing VUZ session in " + *abs + "...";
  input.Reset();
  updateInputPrompt();
  // The row is cached by the dispatcher once the new workspace is active, so it lands in that
  // workspace's event store only and never in the store of the project shown before.
  return [hook = hooks.InitializeVUZSessionHook, dir = *abs](const base::Context& ctx) -> tuiapp::Msg {
    // The hook and directory are copies, so the task reads nothing from the model. The limited
    // context is cancelled as soon as the hook returns, whether it succeeded or failed.
    const auto limited = base::Context::WithTimeout(ctx, kVUZSessionLimit);
    auto r = hook(limited, dir);
    limited.Cancel();
    if (!r) return bruxVUZSessionCreatedMsg{{}, r.error()};
    return bruxVUZSessionCreatedMsg{std::move(*r), std::nullopt};
  };
}

// Steps back by one in the current tab's list, wrapping from the first entry to the last.
void BruxShellModel::moveSelectionBackward() {
  switch (topTab) {
    case tabSessions: {
      const auto n = static_cast<int64_t>(sessions.size());
      if (n == 0) {
        sessionListSelected = 0;
        return;
      }
      // Counts from the active session, not from the highlighted row, so on the new-session row it
      // goes to the session before the active one.
      setActiveSession(activeSession - 1 < 0 ? n - 1 : activeSession - 1);
      return;
    }
    case tabCurrent:
      cycleCurrentSelection(-1);
      return;
    case tabPolicies: {
      const auto count = static_cast<int64_t>(policies.size());
      // Adding count modulo count + 1 is a step back by one, with one slot past the policies. With
      // three policies, 2 gives 5 % 4 = 1 and 0 gives 3, the extra slot.
      policySelected = (policySelected + count) % (count + 1);
      return;
    }
    default: {
      const auto count = static_cast<int64_t>(netChoice.size());
      if (count > 0) netSelected = (netSelected + count - 1) % count;
      // The last check's error belonged to the previous choice, so it is dropped when the
      // selection moves.
      netCheckErr.clear();
      return;
    }
  }
}

}  // namespace talmo::screens
