// The shell's whole screen: top bar (title, tabs, working directory), body (banner and the
// selected tab's content) and input bar (connection status and the command input). The panels
// themselves are drawn by their own files; this one places them. Rendering only reads the model,
// apart from sizing the input box to the rows it shows.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "ui/screens/layout.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

namespace tui = pellix::tui;
using tuiapp::Position;
using tuiapp::Style;

constexpr std::string_view kFrameBorderColor = "#1E3A8A";
constexpr std::string_view kTopBarBackground = "#131313";
constexpr std::string_view kCopyNoticeColor = "#8AB4F8";
constexpr int64_t kMaxInputRows = 5;
// renderInputBar subtracts 26 from the screen width for the text cell: these 22 columns plus 4
// more. A change here needs the same change there.
constexpr int kStatusCellWidth = 22;

// The layout counts in int64_t and can go below zero on a tiny terminal, while the style calls
// take int. Negative sizes become 0 before the narrowing.
int cells(int64_t n) { return static_cast<int>(std::max<int64_t>(n, 0)); }

}  // namespace

std::string BruxShellModel::View() {
  // An active sub-screen takes the whole frame, so neither bars nor layout are computed for it.
  if (active) return active->View();
  const bool compact = shouldCompactBanner();
  // The layout shellLayout would give, measured on the bars drawn here rather than drawn again.
  const std::string top = renderTopBar();
  // Both bars are rendered before the layout because their measured heights decide how many rows
  // the body gets. The input bar grows with the typed lines, so a fixed height would not do.
  const std::string bottom = renderInputBar();
  const shellLayoutRects layout =
      shellLayoutWithChrome(tuiapp::BlockHeight(top), tuiapp::BlockHeight(bottom), compact);
  return tuiapp::JoinVertical(Position::Left, {top, renderContent(compact, layout), bottom});
}

std::string BruxShellModel::connectionStatusLabel() const {
  const std::string_view name = base::text::TrimSpace(networkName);
  // The state is read from the name alone: blank, or UNSELECTED in any letter case, counts as
  // disconnected. No connection is tested here.
  if (name.empty() || base::text::EqualFoldASCII(name, "UNSELECTED")) return "Network: Disconnected";
  return std::string(name) + ": Connected";
}

// Folds focus and slot choice into one number that renderCurrentSelectionPanel decodes: 0 is the
// console, 1 to n are the PTY slots, n + 1 is the supervisor. With three slots, selectedSession 1
// gives 2 and supervisor focus gives 4.
int64_t BruxShellModel::committedSelection() const {
  switch (focus) {
    case focusConsole: return 0;
    case focusSupervisor: return static_cast<int64_t>(ptySessions.size()) + 1;
    default: return selectedSession + 1;
  }
}

std::string BruxShellModel::sessionLabel() const {
  // An index outside the list and an empty name both give "NONE", which topBarSessionLabel
  // compares against to leave out the workspace part.
  if (activeSession < 0 || activeSession >= static_cast<int64_t>(sessions.size())) return "NONE";
  const std::string& name = sessions[static_cast<size_t>(activeSession)].name;
  return name.empty() ? "NONE" : name;
}

std::string BruxShellModel::topBarSessionLabel() const {
  if (activeVUZSession.empty()) return sessionLabel();
  // A workspace row names a network session or node, not the session the guards record into.
  const std::string workspace = sessionLabel();
  if (workspace == "NONE" || workspace == activeVUZSession) return activeVUZSession;
  return activeVUZSession + "  ·  WORKSPACE: " + workspace;
}

// The returned command holds copies of the hook, directory and counter, so it reads no model state
// when it runs later. A restart raises the counter first. The message carries that counter and the
// directory, so an answer to an earlier look can be told from the current one. Without a hook the
// counter stays as it is.
tuiapp::Cmd BruxShellModel::pollActiveVUZSession(bool restart) {
  if (!hooks.ActiveVUZSessionHook) return nullptr;
  if (restart) ++vuzSessionLook;
  return [hook = hooks.ActiveVUZSessionHook, dir = sessionCWD(), gen = vuzSessionLook]() -> tuiapp::Msg {
    return activeVUZSessionMsg{gen, dir, hook(dir)};
  };
}

std::string BruxShellModel::renderCopyNotice() const {
  return Style()
      .Foreground(kCopyNoticeColor)
      .Padding(0, 1)
      .BorderStyle(tuiapp::NormalBorder())
      .BorderForeground(kCopyNoticeColor)
      .Render("Copied!");
}

std::string BruxShellModel::renderTopBar() {
  std::string version = shellVersion;
  // One leading v is dropped because the title adds its own: "v1.4" and "1.4" both show as [v1.4].
  if (version.starts_with('v')) version.erase(0, 1);
  const std::string title = styles.GlowText().Render("TALMO_CLI [v" + version + "]");

  // The position in this array is compared with topTab, so the order must match the tab constants,
  // and the loop bound of 4 must match the array length.
  static constexpr std::string_view kTabs[] = {"SESSIONS", "CURRENT", "POLICIES", "NETWORK"};
  std::vector<std::string> tabs;
  for (int64_t i = 0; i < 4; ++i) {
    const Style s = i == topTab ? styles.ActiveTab() : styles.InactiveTab();
    tabs.push_back(s.Render(kTabs[i]));
  }
  std::string group = tuiapp::JoinHorizontal(Position::Center, tabs);
  // The notice has its own border and can make the bar taller. View measures the finished bar, so
  // the body gives up the rows.
  if (copyNotice) group = tuiapp::JoinHorizontal(Position::Center, {group, " ", renderCopyNotice()});
  // The tabs are right-aligned in what the title leaves. At width 100 with a 20-cell title the box
  // is 76 cells, so the row takes 96 and stays inside the 98-cell cut below.
  const int boxWidth = std::max(cells(width) - tuiapp::BlockWidth(title) - 4, 0);
  const std::string right = Style().Width(boxWidth).Align(Position::Right).Render(group);
  // Too narrow for the title and the tabs side by side: the row is cut, never wrapped, so the bar
  // keeps its height.
  std::string row1;
  const auto lines = base::text::Split(tuiapp::JoinHorizontal(Position::Center, {title, right}), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) row1 += '\n';
    row1 += clampLine(lines[i], std::max<int64_t>(width - 2, 1));
  }

  // The directory and the name may come from synced session rows: only their printable text is drawn.
  const std::string row2 =
      styles.Subtle.Render(clampLine("CWD: " + tui::normalizeBashOutputLine(sessionCWD()) +
                                         "  ·  SESSION: " + tui::normalizeBashOutputLine(topBarSessionLabel()),
                                     std::max<int64_t>(width - 4, 1)));

  return Style()
      .Background(kTopBarBackground)
      .BorderStyle(tuiapp::NormalBorder())
      .BorderBottom(true)
      .BorderForeground(kFrameBorderColor)
      .Padding(0, 1)
      .Width(cells(width))
      .MaxWidth(cells(width))
      .Render(tuiapp::JoinVertical(Position::Left, {row1, row2}));
}

std::string BruxShellModel::renderContent(bool compact, const shellLayoutRects& layout) {
  // Rows left for the tab's content under the banner: a body of 30 with a banner of 8 leaves 22.
  // At least one row is kept even when the banner fills the body.
  const int64_t h = std::max<int64_t>(layout.bodyHeight - layout.bannerHeight, 1);
  // The extra 1 is the blank column placed between the left and right blocks below.
  const int64_t full = layout.leftWidth + 1 + layout.rightWidth;
  const std::string banner = renderBanner(full, compact);
  // Pads a column to its full width and height, so that the right-hand block starts at the same
  // cell on each row even when the left text is short.
  auto block = [h](int64_t w, const std::string& text) {
    return tuiapp::Place(cells(w), cells(h), Position::Left, Position::Top, fitToHeight(text, h));
  };
  std::string content;
  switch (topTab) {
    case tabSessions: content = renderSessionsEventView(full, h); break;
    case tabPolicies: content = renderNavigationView(full, h); break;
    case tabNetwork:
      content = tuiapp::JoinHorizontal(Position::Top, {block(layout.leftWidth, renderNetworkSelect(layout)), " ",
                                                       block(layout.rightWidth, renderNetworkSideColumn(layout))});
      break;
    default:
      content = tuiapp::JoinHorizontal(
          Position::Top, {block(layout.leftWidth, renderCurrentSelectionPanel(layout.leftWidth, h)), " ",
                          block(layout.rightWidth, renderCurrentSideColumn(h, layout))});
      break;
  }
  const std::string body = tuiapp::JoinVertical(Position::Left, {banner, content});
  // The content got at least one row, so on a very short screen banner and content together can
  // exceed the body. Fitting the joined block to bodyHeight again keeps the input bar in its
  // place.
  return tuiapp::Place(cells(full), cells(layout.bodyHeight), Position::Left, Position::Top,
                       fitToHeight(body, layout.bodyHeight));
}

std::string BruxShellModel::renderCurrentSelectionPanel(int64_t w, int64_t h) {
  // The welcome panel comes before any selection until it is dismissed, whatever has the focus.
  if (!welcomeDismissed) return renderWelcomePanel(w, h);
  const int64_t c = committedSelection();
  const auto slots = static_cast<int64_t>(ptySessions.size());
  if (c == 0) return renderTerminalPanel(w, h);
  if (c == slots + 1) return renderSupervisorPanel(w, h);
  // The slot stays null when selectedSession is outside the list, and the panel is then called
  // with that null pointer.
  ptySessionPtr slot;
  if (selectedSession >= 0 && selectedSession < slots) slot = ptySessions[static_cast<size_t>(selectedSession)];
  return renderPTYPanelForSlot(slot, w, h);
}

std::string BruxShellModel::renderCurrentSideColumn(int64_t, const shellLayoutRects& layout) {
  return tuiapp::JoinVertical(Position::Left, {renderPTYOverviewGrid(layout), renderSupervisorSidePanel(layout)});
}

std::string BruxShellModel::renderInputBar() {
  const int barWidth = std::max(cells(width) - 2, 1);
  const Style frame = Style().BorderStyle(tuiapp::NormalBorder()).BorderForeground(kFrameBorderColor).Width(barWidth);
  // The editor's key hints replace the whole bar. This returns before the input box is resized, so
  // its size stays as last set.
  if (policyEditorOpen) {
    return frame.Padding(0, 1).Render(
        "Navigation policy editor  •  Tab/Shift+Tab fields  •  Ctrl+S save  •  Esc cancel");
  }
  // An empty input still takes one row, and more than five lines turn on a scroll bar column. With
  // 8 lines at width 100, 5 rows are shown, the cell is 74 wide and the input gets 74 - 1 - 2 =
  // 71, the 2 being the cell's side padding.
  const int64_t n = std::max<int64_t>(input.LineCount(), 1);
  const int64_t shown = std::min(n, kMaxInputRows);
  const int64_t cellWidth = std::max<int64_t>(width - 26, 1);
  const int64_t barColumn = n > kMaxInputRows ? 1 : 0;
  input.SetWidth(cells(std::max<int64_t>(cellWidth - barColumn - 2, 1)));
  input.SetHeight(cells(shown));

  const std::string status = Style()
                                 .BorderStyle(tuiapp::NormalBorder())
                                 .BorderRight(true)
                                 .BorderForeground(kFrameBorderColor)
                                 .Width(kStatusCellWidth)
                                 .Height(cells(shown))
                                 .Align(Position::Center)
                                 .AlignVertical(Position::Center)
                                 .Render(connectionStatusLabel());

  std::string text;
  // The first match wins: an armed quit hides the other texts, then copy mode, then the live
  // supervisor's hint. The typed text is only hidden, and shows again once none of these applies.
  if (quitArmedAt) {
    text = styles.Warning.Render(fmt::format("Press Ctrl+C again to stop {} agent{} and exit", quitArmedAgents,
                                             quitArmedAgents == 1 ? "" : "s"));
  } else if (!mouseEnabled) {
    text = styles.Subtle.Render("COPY MODE — mouse released, select text with your terminal  •  Ctrl+Y resumes");
  } else if (focus == focusSupervisor && pellixPaneLive()) {
    text = styles.Subtle.Render(
        "PELLIX INPUT ACTIVE IN SUPERVISOR PANEL  •  Ctrl+Space returns to the TALMO terminal  •  Ctrl+Y: copy mode");
  } else {
    text = input.View();
  }
  if (barColumn > 0) {
    // Finds how many lines lie above the window when the cursor sits on its last row. With 8
    // lines, 5 shown and Line() at 6, that is 2 of at most 3, so the scroll bar gets 3 - 2 = 1
    // line below. A cursor within the first five lines gives 0 above and 3 below.
    const int64_t cursorBelow = std::min<int64_t>(std::max<int64_t>(input.Line() - shown + 1, 0), n - shown);
    std::string column;
    for (const auto& g : renderScrollBar(n, shown, (n - shown) - cursorBelow)) {
      if (!column.empty()) column += '\n';
      column += styles.Subtle.Render(g);
    }
    // The text is padded to the input's width first, so the bar column stays at the right edge
    // however short the text is.
    text = tuiapp::JoinHorizontal(
        Position::Top,
        {tuiapp::Place(input.Width(), cells(shown), Position::Left, Position::Top, text), column});
  }
  // The cell keeps its rows even when a replacement text would wrap: the bar is shown + 2 rows.
  const std::string cell =
      Style().Padding(0, 1).Width(cells(cellWidth)).Height(cells(shown)).MaxHeight(cells(shown)).Render(text);
  return frame.Render(tuiapp::JoinHorizontal(Position::Top, {status, cell}));
}

}  // namespace talmo::screens
