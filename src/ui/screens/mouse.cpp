// Mouse messages of the shell: focusing and scrolling the panel under the pointer, dragging a
// scroll bar, pointing at the CURRENT tab's right-hand column, the banner marker, the SESSIONS
// commit button, and line selection copied to the clipboard on release.
#include <algorithm>
#include <vector>

#include "pellix/tui/sanitize.h"
#include "tuiapp/style.h"
#include "ui/screens/clipboard.h"
#include "ui/screens/panels.h"
#include "ui/screens/sessions_tab.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {
using pellix::tui::MouseAction;
using pellix::tui::MouseButton;

constexpr int64_t kWheelLines = 3;
// The right-hand column of CURRENT as its drawing stacks it below the two tile rows: the
// harness panel box, then the console log strip.
constexpr int64_t kSideHarnessRows = 8;
constexpr int64_t kSideConsoleRows = 6;
// Display width of the "[ COMMIT (c) ]" button.
constexpr int64_t kCommitButtonWidth = 14;

int64_t contentTop(const shellLayoutRects& l) { return l.topBarHeight + l.bannerHeight; }
int64_t contentHeight(const shellLayoutRects& l) { return std::max<int64_t>(l.bodyHeight - l.bannerHeight, 1); }
// Rows from a panel's top edge to its first body row: border, header and, with room, a blank row.
int64_t panelBodyOffset(int64_t panelHeight) { return std::max<int64_t>(panelHeight - 2, 1) >= 3 ? 3 : 2; }

selectionScopeKind scopeOfPanel(int64_t panel) {
  switch (panel) {
    case focusConsole: return scopeConsole;
    case focusSupervisor: return scopeSupervisor;
    default: return scopeAgent;
  }
}
}  // namespace

bool BruxShellModel::isBannerIconHit(int64_t x, int64_t y, const shellLayoutRects& l) const {
  const int64_t right = l.leftWidth + l.rightWidth;
  return l.bannerHeight > 0 && y == l.topBarHeight + l.bannerHeight - 1 && x >= right - 4 && x <= right;
}

bool BruxShellModel::isSessionsCommitButtonHit(int64_t x, int64_t y, const shellLayoutRects& l) const {
  if (topTab != tabSessions || eventCommitInFlight || eventIndices(false).empty()) return false;
  const auto s = sessionsEventPaneSizes(l.leftWidth + 1 + l.rightWidth, contentHeight(l));
  // The staged pane starts one blank column after the workspace pane; the button ends its footer
  // row, before the pane's right padding and border.
  const int64_t end = s.workspaceWidth + 1 + s.eventWidth - 4;
  return y == contentTop(l) + s.stagedHeight - 2 && x >= end - kCommitButtonWidth && x < end;
}

std::pair<int64_t, bool> BruxShellModel::currentSideSelectionAt(int64_t x, int64_t y,
                                                                const shellLayoutRects& l) const {
  const int64_t top = contentTop(l);
  if (topTab != tabCurrent || x < l.rightX || x >= l.rightX + l.rightWidth || y < top ||
      y >= top + contentHeight(l)) {
    return {0, false};
  }
  const auto slots = static_cast<int64_t>(ptySessions.size());
  const int64_t r = y - top;
  const int64_t grid = 2 * l.tileHeight;
  if (r >= grid + kSideHarnessRows + kSideConsoleRows) return {0, false};
  if (r >= grid + kSideHarnessRows) return {0, true};
  if (r >= grid) return {slots + 1, true};
  const int64_t row = r / std::max<int64_t>(l.tileHeight, 1);
  const int64_t col = (x - l.rightX) / std::max<int64_t>(l.tileWidth, 1);
  if (row >= 2 || col >= 3) return {0, false};
  const int64_t first = std::clamp<int64_t>(ptyGridScroll, 0, std::max<int64_t>(slots - kSlotsPerWorkspace, 0));
  const int64_t index = first + 3 * row + col;
  if (index >= slots) return {0, false};
  return {index + 1, true};
}

bool BruxShellModel::updateCurrentHoverFromPoint(int64_t x, int64_t y, const shellLayoutRects& l) {
  const auto [code, inside] = currentSideSelectionAt(x, y, l);
  if (inside && code != currentSelection) {
    currentSelection = code;
    ensurePTYGridScroll();
    persistActiveWorkspace();
  }
  return inside;
}

std::vector<std::string> BruxShellModel::ptyDisplayLines() const {
  if (selectedSession < 0 || selectedSession >= static_cast<int64_t>(ptySessions.size())) return ptyMessages;
  const auto& s = ptySessions[static_cast<size_t>(selectedSession)];
  if (!s) return ptyMessages;
  if (s->term && s->term->Dirty()) return s->term->RenderedScrollbackLines();
  return s->messages;
}

std::vector<std::string> BruxShellModel::displayLinesForScope(selectionScopeKind scope, const shellLayoutRects& l) {
  switch (scope) {
    case scopeConsole: return wrappedLogLines(std::max<int64_t>(l.leftWidth - 5, 1));
    case scopeAgent: return ptyDisplayLines();
    case scopeSupervisor: return supervisorDisplayLines();
    default: return {};
  }
}

int64_t BruxShellModel::lineAtPointForCurrent(selectionScopeKind scope, int64_t y, const shellLayoutRects& l) {
  const auto n = static_cast<int64_t>(displayLinesForScope(scope, l).size());
  if (n == 0) return 0;
  const int64_t h = contentHeight(l);
  const int64_t bodyTop = contentTop(l) + panelBodyOffset(h);
  const int64_t visible = std::max<int64_t>(std::max<int64_t>(h - 2, 1) - 2, 1);
  const int64_t scroll = scope == scopeConsole ? logScroll : scope == scopeAgent ? ptyScroll : supervisorScroll;
  const int64_t first = std::max<int64_t>(n - visible - scroll, 0);
  return std::min(std::max<int64_t>(y - bodyTop + first, 0), n - 1);
}

BruxShellModel::mouseHit BruxShellModel::hitTestCurrentView(int64_t x, int64_t y, const shellLayoutRects& l) {
  // The left panel as drawn: below the banner, the content's height, the left column.
  const int64_t top = contentTop(l);
  if (y < top || y >= top + contentHeight(l) || x < 0 || x >= l.leftWidth) return {};
  const auto slots = static_cast<int64_t>(ptySessions.size());
  const int64_t panel = currentSelection == 0 ? focusConsole
                        : currentSelection == slots + 1 ? focusSupervisor
                                                        : focusPTY;
  if (x >= l.leftWidth - 3) return {panel, scopeNone, -1};
  const auto scope = scopeOfPanel(panel);
  return {panel, scope, lineAtPointForCurrent(scope, y, l)};
}

BruxShellModel::mouseHit BruxShellModel::hitTestNetworkView(int64_t x, int64_t y, const shellLayoutRects& l) const {
  const int64_t top = contentTop(l);
  if (y < top || y >= top + contentHeight(l) || x < 0 || x >= l.leftWidth) return {};
  return {focusConsole, scopeNone, -1};
}

BruxShellModel::mouseHit BruxShellModel::hitTestMouse(int64_t x, int64_t y, const shellLayoutRects& l) {
  switch (topTab) {
    case tabCurrent: return hitTestCurrentView(x, y, l);
    case tabNetwork: return hitTestNetworkView(x, y, l);
    // The SESSIONS and POLICIES tabs draw none of the three panels: nothing there takes the
    // focus, a scroll drag or a selection (and so nothing overwrites the clipboard).
    default: return {};
  }
}

bool BruxShellModel::extendSelectionFromMouse(int64_t x, int64_t y, const shellLayoutRects& l) {
  const auto hit = hitTestMouse(x, y, l);
  if (hit.scope == scopeNone) return false;
  focus = hit.panel;
  updateInputPrompt();
  selectionEnd = hit.line;
  selectionScope = hit.scope;
  selectionActive = true;
  return true;
}

void BruxShellModel::setPanelScrollFromMouse(int64_t panel, int64_t y, const shellLayoutRects& l) {
  const auto [total, visible, scroll] = panelScrollState(panel, l);
  int64_t target = 0;
  if (visible < total) {
    const int64_t q = std::max<int64_t>(visible - 1, 1);
    const int64_t row = std::clamp<int64_t>(y - (contentTop(l) + panelBodyOffset(contentHeight(l))), 0, q);
    target = (total - visible) - row * (total - visible) / q;
  }
  scrollFocusedPanel(panel, target - scroll);
}

void BruxShellModel::clearSelection() {
  selectionScope = scopeNone;
  selectionStart = selectionEnd = 0;
  selectionActive = selectionDragging = false;
}

std::pair<std::string, bool> BruxShellModel::selectionText() {
  if (!selectionActive) return {"", false};
  const int64_t lo = std::min(selectionStart, selectionEnd);
  int64_t hi = std::max(selectionStart, selectionEnd);
  const auto lines = displayLinesForScope(selectionScope, shellLayout(shouldCompactBanner()));
  const auto n = static_cast<int64_t>(lines.size());
  if (lo < 0 || lo >= n) return {"", false};
  hi = std::min(hi, n - 1);
  std::string text;
  for (int64_t i = lo; i <= hi; ++i) {
    if (i > lo) text += '\n';
    text += lines[static_cast<size_t>(i)];
  }
  // The copy is plain text: what the lines hold from outside (a clipboard or title sequence, a
  // C1 control) must not act when it is pasted into a terminal, and the drawing's colours are
  // not part of what was selected. Line feeds and tabs stay.
  return {pellix::tui::stripTerminalControls(text, /*keepColours=*/false, /*keepTabs=*/true), true};
}

bool BruxShellModel::copySelection() {
  const auto [text, found] = selectionText();
  if (!found) return false;
  const bool copied = clipboardProgram ? clipboardProgram(text) : writeSystemClipboard(text);
  if (!copied && gfxOut) {
    // One locked write: the sequence never lands inside a frame. Its failure is not reported.
    (void)gfxOut->Write(osc52Sequence(text));
  }
  clearSelection();
  copyNotice = true;
  return true;
}

std::pair<bool, tuiapp::Cmd> BruxShellModel::handleMouse(const tuiapp::MouseMsg& m) {
  auto layout = shellLayout(shouldCompactBanner());
  const int64_t x = m.X, y = m.Y;

  if (m.Button == MouseButton::WheelUp || m.Button == MouseButton::WheelDown) {
    if (m.Action != MouseAction::Press) return {false, nullptr};
    const auto hit = hitTestMouse(x, y, layout);
    if (hit.panel >= 0) focus = hit.panel;
    scrollFocusedPanel(focus, m.Button == MouseButton::WheelUp ? kWheelLines : -kWheelLines);
    updateInputPrompt();
    return {true, nullptr};
  }

  if (m.Action == MouseAction::Motion) {
    if (draggingPanel >= 0) {
      focus = draggingPanel;
      updateInputPrompt();
      setPanelScrollFromMouse(draggingPanel, y, layout);
      return {true, nullptr};
    }
    if (selectionDragging && extendSelectionFromMouse(x, y, layout)) return {true, nullptr};
    return {updateCurrentHoverFromPoint(x, y, layout), nullptr};
  }

  if (m.Action == MouseAction::Release) {
    if (draggingPanel >= 0) {
      focus = draggingPanel;
      updateInputPrompt();
      setPanelScrollFromMouse(draggingPanel, y, layout);
      draggingPanel = -1;
      return {true, nullptr};
    }
    if (!selectionDragging) return {false, nullptr};
    const auto hit = hitTestMouse(x, y, layout);
    if (hit.scope != scopeNone) {
      focus = hit.panel;
      selectionEnd = hit.line;
      selectionScope = hit.scope;
      updateInputPrompt();
    }
    selectionDragging = false;
    selectionActive = selectionScope != scopeNone;
    if (selectionActive) (void)copySelection();
    return {true, nullptr};
  }

  if (m.Button != MouseButton::Left) return {false, nullptr};

  if (selectionDragging && extendSelectionFromMouse(x, y, layout)) return {true, nullptr};
  if (updateCurrentHoverFromPoint(x, y, layout)) return {true, nullptr};
  if (isBannerIconHit(x, y, layout)) {
    toggleBannerMode();
    return {true, nullptr};
  }
  if (isSessionsCommitButtonHit(x, y, layout)) {
    sessionsPane = paneStaged;
    return {true, commitStagedEvents()};
  }
  const auto hit = hitTestMouse(x, y, layout);
  if (hit.panel < 0) return {false, nullptr};
  focus = hit.panel;
  updateInputPrompt();
  if (hit.scope == scopeNone && x >= layout.leftWidth - 3) {
    markScrolling();
    layout = shellLayout(shouldCompactBanner());
    draggingPanel = hit.panel;
    setPanelScrollFromMouse(hit.panel, y, layout);
    clearSelection();
    return {true, nullptr};
  }
  if (hit.scope != scopeNone) {
    selectionScope = hit.scope;
    selectionStart = selectionEnd = hit.line;
    selectionActive = selectionDragging = true;
    draggingPanel = -1;
  }
  return {true, nullptr};
}

}  // namespace talmo::screens
