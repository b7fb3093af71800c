// The harness panel: starting the embedded harness with its arguments, sizing it, routing lines
// typed while it has the focus, keeping a scrolled-back view steady while output grows, and its
// drawing, including the decision-pending view an agent slot shows while the harness decides.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellixembed/session.h"
#include "ui/screens/panels.h"
#include "ui/screens/slots.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

// The embedded harness session as the shell's panel interface.
class embeddedPanelSession final : public pellixPanelSession {
 public:
  // Shares ownership of the session, so it lives as long as this wrapper does, including while the
  // exit waiter still holds the wrapper.
  explicit embeddedPanelSession(std::shared_ptr<pellixembed::Session> s) : s_(std::move(s)) {}
  base::Result<Decision> RequestDecision(const base::Context& ctx, const DecisionRequest& req) override {
    return s_->RequestDecision(ctx, req);
  }
  void Stop() override { s_->Stop(); }
  pellixembed::Terminal* Terminal() override { return s_->Terminal(); }
  base::Result<void> Wait(const base::Context& ctx) override { return s_->Wait(ctx); }
  bool AwaitsDecision() override { return s_->Asking(); }

 private:
  std::shared_ptr<pellixembed::Session> s_;
};


// The leading decimal number of the text; 0 when it has none (and on overflow).
int64_t leadingNumber(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Checked before the multiplication, so that n * 10 + 9 still fits in int64_t. The text "12ab"
    // gives 12, and "ab" gives 0.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}


// The message lines cleaned one for one, so line counts match supervisorBuf.
std::vector<std::string> cleanLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(pellix::tui::normalizeBashOutputLine(l));
  return out;
}

}  // namespace

// Returns a reference to one process-wide starter, so assigning to it replaces how each later
// panel is started. An empty function may be assigned: startPellixSupervisor then gets no session.
PellixPanelStarter& startPellixPanelHook() {
  static PellixPanelStarter hook = [](std::vector<std::string> args, int columns, int rows,
                                      std::function<void()> notify,
                                      std::string initialPrompt) -> std::shared_ptr<pellixPanelSession> {
    return std::make_shared<embeddedPanelSession>(pellixembed::Session::Start(
        std::move(args), columns, rows, std::move(notify), std::move(initialPrompt)));
  };
  return hook;
}

bool BruxShellModel::pellixPaneLive() const {
  // The status alone is not enough, since a start that yields no session also sets STARTING.
  // Callers rely on the pointer check when they dereference pellixSession after this returns true.
  return pellixSession != nullptr && (pellixStatus == "STARTING" || pellixStatus == "RUNNING");
}

tuiapp::Cmd BruxShellModel::handleSupervisorEnter(const std::string& text) {
  // Routed commands go first, so /console and /pty lines reach their targets instead of becoming
  // the harness's opening prompt.
  if (auto [taken, cmd] = routeSupervisorCommand(text); taken) return cmd;
  return startPellixSupervisor(text);
}

// The bool tells a handled line whose command is null from a line that was not handled. The words
// are joined again with single spaces: "/pty 2  ls   -la" sends "ls -la" to slot index 1. A bare
// "/console" or "/pty 2" has too few words and is not taken.
std::pair<bool, tuiapp::Cmd> BruxShellModel::routeSupervisorCommand(const std::string& text) {
  const auto fields = base::text::Fields(text);
  auto rest = [&](size_t from) { return joinRows(fields.begin() + from, fields.end(), " "); };
  if (fields.size() >= 2 && fields[0] == "/console") return {true, handleConsoleEnter(rest(1))};
  if (fields.size() >= 3 && fields[0] == "/pty") {
    // Users count slots from 1. A word without a leading number reads as 0 and so becomes index
    // -1.
    return {true, handleAgentEnterForSlot(leadingNumber(fields[1]) - 1, rest(2))};
  }
  return {false, nullptr};
}

// The size of the terminal inside the full-size panel. A left column of 80 with a body of 30 and a
// banner of 6 gives 75 columns and 22 rows. The 2 rows match the inner height in
// renderSupervisorPanel, and 75 fits the width - 4 cut made there.
std::pair<int64_t, int64_t> BruxShellModel::pellixSupervisorSize() {
  const auto layout = canonicalShellLayout();
  const int64_t columns = std::max<int64_t>(layout.leftWidth - 5, 1);
  const int64_t rows = std::max<int64_t>(std::max<int64_t>(layout.bodyHeight - layout.bannerHeight, 1) - 2, 1);
  return {columns, rows};
}

tuiapp::Cmd BruxShellModel::startPellixSupervisor(const std::string& initialPrompt) {
  // A running session is left alone, and the input is not cleared. Past this point any session
  // still held is no longer live; it is stopped before its pointer is replaced.
  if (pellixPaneLive()) return nullptr;
  if (pellixSession) pellixSession->Stop();
  const auto [columns, rows] = pellixSupervisorSize();
  const std::string cwd = sessionCWD();
  const std::filesystem::path dir(cwd);
  std::vector<std::string> args{"--cwd",     cwd, "--session-root", (dir / ".talmo" / "pellix").string(),
                                "--chat-db", (dir / ".talmo" / "ui" / "chat.db").string()};
  // The typed prompt travels apart from the flags, so a prompt beginning with "-" stays text.
  std::string prompt = base::text::TrimSpace(initialPrompt).empty() ? std::string() : initialPrompt;
  // Captures the queue and not the model, so the callback touches no panel state. The result of
  // TrySend is dropped because the message carries no content: it only says that the panel
  // changed.
  auto notify = [queue = events] {
    if (queue) (void)queue->TrySend(tuiapp::Msg(pellixPanelUpdatedMsg{}));
  };
  auto& hook = startPellixPanelHook();
  pellixSession = hook ? hook(std::move(args), static_cast<int>(columns), static_cast<int>(rows), std::move(notify),
                              std::move(prompt))
                       : nullptr;
  pellixSessionCWD = cwd;
  pellixStatus = "STARTING";
  // Scroll offset and seen height belong to the previous terminal. If the old height stayed,
  // reconcilePellixScroll would measure the new session's growth against it.
  supervisorScroll = 0;
  pellixScrollbackSeen = 0;
  input.Reset();
  updateInputPrompt();
  if (!pellixSession) return nullptr;
  // The waiter ends with the program too, so that the program's way out never waits on the panel.
  return [session = pellixSession](const base::Context& ctx) -> tuiapp::Msg {
    pellixPanelExitedMsg out{session, std::nullopt};
    if (auto r = session->Wait(ctx); !r) out.err = std::move(r).error();
    return out;
  };
}

void BruxShellModel::resizePellixSupervisor() {
  if (!pellixSession) return;
  auto* term = pellixSession->Terminal();
  // A session may have no terminal, in which case there is nothing to resize.
  if (term == nullptr) return;
  const auto [columns, rows] = pellixSupervisorSize();
  term->Resize(static_cast<int>(columns), static_cast<int>(rows));
}

// The scroll offset counts from the bottom, so new output would slide a scrolled-back view. With
// 100 lines seen, 104 now and an offset of 10, the offset becomes 14 and the same lines stay in
// view. An offset of 0 keeps following the output.
void BruxShellModel::reconcilePellixScroll() {
  if (!pellixSession) return;
  auto* term = pellixSession->Terminal();
  if (term == nullptr) return;
  const int64_t h = term->ScrollbackHeight();
  const int64_t growth = h - pellixScrollbackSeen;
  // Recorded even when the view is not scrolled. Otherwise all the growth since the last update
  // would be added at once after the first scroll.
  pellixScrollbackSeen = h;
  if (growth > 0 && supervisorScroll > 0) supervisorScroll += growth;
}

std::vector<std::string> BruxShellModel::supervisorDisplayLines() {
  if (pellixPaneLive()) {
    // Once the pane is no longer live, or has no terminal, the message buffer is used instead.
    if (auto* term = pellixSession->Terminal()) {
      return term->ScrollbackLines(styles.Theme.Text, styles.Theme.Background);
    }
  }
  return cleanLines(supervisorBuf);
}

std::string BruxShellModel::renderSupervisorPanel(int64_t width, int64_t height) {
  // Two rows go to the border, and two more to the header and the gap under it: a height of 24
  // gives 22 inner rows and 20 for the body.
  const int64_t inner = std::max<int64_t>(height - 2, 1);
  const int64_t body = std::max<int64_t>(inner - 2, 1);
  auto box = panelBoxStyleForPanel(focusSupervisor)
                 .Width(static_cast<int>(std::max<int64_t>(width - 2, 1)))
                 .Height(static_cast<int>(inner));
  const std::string title = styles.GlowText().Render("SUPERVISOR_RESPONSES");
  const std::string status =
      styles.Subtle.Render(pellixSession && !pellixSessionCWD.empty()
                               ? "STATUS: PELLIX CWD " + pellix::tui::normalizeBashOutputLine(pellixSessionCWD)
                               : std::string("STATUS: MONITORING"));
  // Draws the titled, scrollable form used for message lines and for scrollback. The window's
  // first index and the full line count go along so that the scroll bar can show the position.
  auto framed = [&](const std::vector<std::string>& lines) {
    const auto [first, window] = visiblePanelWindow(lines, body, supervisorScroll);
    const std::string content =
        renderPanelContent(panelHeaderRow(title, status, width - 2),
                           renderScrollableBody(window, first, static_cast<int64_t>(lines.size()), body,
                                                supervisorScroll, width - 2, scopeSupervisor),
                           inner);
    return box.Render(content);
  };

  auto* term = pellixSession ? pellixSession->Terminal() : nullptr;
  // Only the terminal's presence is tested, not pellixPaneLive, so the last screen stays visible
  // after the harness ends for as long as the session is held.
  if (term != nullptr) {
    if (supervisorScroll > 0 && term->ScrollbackHeight() > 0) {
      return framed(term->ScrollbackLines(styles.Theme.Text, styles.Theme.Background));
    }
    // The unscrolled terminal gets no title row and uses all the inner rows, which is why
    // pellixSupervisorSize takes off only the border.
    auto lines = term->Lines(styles.Theme.Text, styles.Theme.Background);
    if (lines.empty()) {
      lines.push_back(styles.Subtle.Render("Pellix supervisor " + base::text::ToLower(pellixStatus) + "..."));
    }
    // Keeps the newest rows: 30 lines in 22 inner rows lose the first 8. The resize below pads a
    // shorter screen with blank rows, so the box keeps its height.
    if (static_cast<int64_t>(lines.size()) > inner) lines.erase(lines.begin(), lines.end() - inner);
    for (auto& l : lines) l = clampLine(l, std::max<int64_t>(width - 4, 1));
    lines.resize(static_cast<size_t>(inner));
    return box.Render(joinRows(lines));
  }
  auto lines = cleanLines(supervisorBuf);
  if (lines.empty()) {
    lines.push_back(styles.Subtle.Render("[SUPERVISOR] Press Enter to start the native Pellix supervisor."));
  }
  return framed(lines);
}

std::string BruxShellModel::renderSupervisorSidePanel(const shellLayoutRects& layout) {
  // A height of 8 leaves 6 inner rows. The terminal is sized for the large panel, so this small
  // view shows its last 6 rows, cut to the narrower width.
  return tuiapp::JoinVertical(tuiapp::Position::Left, {renderSupervisorPanel(layout.rightWidth, 8),
                                                       renderConsoleLogStrip(layout.rightWidth, 5)});
}

std::string BruxShellModel::renderApprovalPendingInPellix(const ptydetect::PromptAction& action, int64_t rows,
                                                          int64_t columns) {
  std::vector<std::string> lines{
      "",
      styles.Warning.Render("[ DECISION PENDING IN PELLIX ]"),
      "",
      styles.Text.Render("Action: " + pellix::tui::normalizeBashOutputLine(action.ActionType)),
      styles.Subtle.Render(pellix::tui::normalizeBashOutputLine(action.Description)),
      "",
      styles.GlowText().Render("Open the Pellix supervisor panel to approve or deny."),
  };
  // Clamping keeps a negative row count from turning into a huge size_t in the resize. With few
  // rows the end goes first: 4 rows keep the heading and the action but lose the description and
  // the hint.
  const int64_t kept = std::clamp<int64_t>(rows, 0, static_cast<int64_t>(lines.size()));
  lines.resize(static_cast<size_t>(kept));
  return renderScrollableBody(lines, 0, kept, rows, 0, columns + 3, scopeAgent);
}

}  // namespace talmo::screens
