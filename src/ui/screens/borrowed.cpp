// The least of what the frame and slot files define, so this file's neighbours build before they
// land; remove with borrowed.h.
#include "ui/screens/borrowed.h"

#include <algorithm>
#include <chrono>

#include "pellix/tui/renderer.h"
#include "pellix/tui/styled.h"
#include "pty/session.h"

namespace talmo::screens {

namespace tui = pellix::tui;

// A width of zero or less gives an empty string, so callers can pass the result of a subtraction
// such as width - 6 without checking it first.
std::string clampLine(std::string_view s, int64_t n) {
  if (n <= 0) return "";
  return tui::truncateToWidth(s, static_cast<int>(n));
}

// The row is built for width - 2 columns. With width 40, a left part of 10 and a right part of 8,
// c is 38 and the gap 20. The gap never falls below 2, so when both parts are too long the final
// clamp cuts the right one.
std::string panelHeaderRow(std::string_view left, std::string_view right, int64_t width) {
  const int64_t c = std::max<int64_t>(width - 2, 1);
  const int64_t gap = c - tui::visibleWidth(left) - tui::visibleWidth(right);
  std::string row(left);
  row.append(static_cast<size_t>(std::max<int64_t>(gap, 2)), ' ');
  row += right;
  return clampLine(row, c);
}

std::string renderPanelContent(std::string_view header, std::string_view body, int64_t innerHeight) {
  std::string out(header);
  if (innerHeight < 2) return out;
  // Two rows have no space for a blank line between header and body; three or more do. The body is
  // not cut to innerHeight here.
  out += innerHeight == 2 ? "\n" : "\n\n";
  out += body;
  return out;
}

std::pair<int64_t, std::vector<std::string>> visiblePanelWindow(const std::vector<std::string>& lines, int64_t rows,
                                                                int64_t scroll) {
  const auto n = static_cast<int64_t>(lines.size());
  if (rows <= 0 || n == 0) return {0, {}};
  const int64_t s = std::clamp<int64_t>(scroll, 0, std::max<int64_t>(n - rows, 0));
  const int64_t end = n - s;
  const int64_t start = std::max<int64_t>(end - rows, 0);
  return {start, std::vector<std::string>(lines.begin() + start, lines.begin() + end)};
}

base::Result<void> writeTextThenKey(pellix::tui::LoopClock& clock, const std::shared_ptr<pty::TerminalSession>& w,
                                    std::string_view text, std::string_view key) {
  if (text.empty()) {
    if (auto r = w->Write(key); !r) return base::Fail(r.error());
    return {};
  }
  if (auto r = w->Write(text); !r) return base::Fail(r.error());
  // The callback holds its own copy of the key, since the view may be gone by then, and shares
  // ownership of the session. A failure of this late write is dropped: success tells only that the
  // text was written.
  clock.AfterFunc(std::chrono::milliseconds(100), [w, k = std::string(key)] { (void)w->Write(k); });
  return {};
}

tuiapp::Style BruxShellModel::panelBoxStyleForState(int64_t state) const {
  const char* color = state == 2 ? "#1E3A8A" : state == 1 ? "#8AB4F8" : "#FFFFFF";
  return tuiapp::Style().BorderStyle(tuiapp::NormalBorder()).BorderForeground(color).Padding(0, 1);
}

tuiapp::Style BruxShellModel::panelBoxStyleForPanel(int64_t panel) const {
  return panelBoxStyleForState(focus == panel ? 2 : 0);
}

std::string BruxShellModel::renderScrollableBody(const std::vector<std::string>& lines, int64_t, int64_t, int64_t rows,
                                                 int64_t, int64_t width, selectionScopeKind) const {
  std::string out;
  // Exactly `rows` rows come out, blank past the last line, so the body's height does not depend
  // on its content.
  for (int64_t i = 0; i < rows; ++i) {
    if (i > 0) out += '\n';
    if (i < static_cast<int64_t>(lines.size())) out += clampLine(lines[static_cast<size_t>(i)], width - 3);
  }
  return out;
}

std::string BruxShellModel::renderConsoleLogStrip(int64_t width, int64_t height) {
  return panelBoxStyleForState(0).Width(static_cast<int>(std::max<int64_t>(width - 2, 1)))
      .Height(static_cast<int>(std::max<int64_t>(height - 2, 1)))
      .Render("CONSOLE_LOGS");
}

void BruxShellModel::persistActiveWorkspace() {
  if (activeSession < 0 || activeSession >= static_cast<int64_t>(sessions.size())) return;
  auto& ws = sessions[static_cast<size_t>(activeSession)];
  ws.ptySessions = ptySessions;
  ws.selectedPTY = selectedSession;
  ws.ptyGridScroll = ptyGridScroll;
  ws.currentSelection = currentSelection;
}

pellix::tui::LoopClock& BruxShellModel::loopClock() {
  if (clock != nullptr) return *clock;
  static pellix::tui::RealLoopClock shared;
  return shared;
}

}  // namespace talmo::screens
