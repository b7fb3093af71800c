// Panel boxes, headers, scrolled line windows with their scroll bar, and the CONSOLE_LOGS strip.
// Bodies work on their visible window only; the wrapped console log is cached per width and
// log length, since the log only ever grows by appending.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace tui = pellix::tui;

namespace {
// Builds panels from the inside out: lines are wrapped, cut to a window, drawn beside a scroll
// bar, put under a header and boxed. The console strip at the end runs that whole path, with
// wrappedLogLines supplying its rows. Scroll offsets count wrapped rows up from the bottom, so 0
// shows the newest rows, and the window and the bar must both read them that way. Widths are
// measured in terminal cells, not bytes, because the text carries colour sequences.
constexpr std::string_view kReset = "\x1b[0m";
}

// A changed byte count is the sign that something was cut; text that comes back at its full size
// gets no reset added.
std::string clampLine(std::string_view s, int64_t n) {
  if (n <= 0) return "";
  std::string out = tui::truncateToWidth(s, static_cast<int>(n));
  // A cut may drop the reset at the end; the colour must not run into the scroll bar.
  if (out.size() != s.size() && out.find('\x1b') != std::string::npos && !out.ends_with(kReset)) out += kReset;
  return out;
}

// Pushes the right part to the edge of width - 2 cells. With width 40, a left part of 12 and a
// right part of 8, the gap is 38 - 12 - 8 = 18 spaces. When the gap would be 1 or less, the parts
// are joined by two spaces and clamped, so the right part loses its end first.
std::string panelHeaderRow(std::string_view left, std::string_view right, int64_t width) {
  const int64_t c = std::max<int64_t>(width - 2, 1);
  const int64_t gap = c - tui::visibleWidth(left) - tui::visibleWidth(right);
  if (gap > 1) {
    std::string row(left);
    row.append(static_cast<size_t>(gap), ' ');
    row += right;
    return row;
  }
  std::string row(left);
  row += "  ";
  row += right;
  return clampLine(row, c);
}

// The header wins when space is short: below 2 rows it stands alone, at exactly 2 the body follows
// directly, and from 3 on a blank row separates them. The body is appended whole, so its length is
// the caller's concern.
std::string renderPanelContent(std::string_view header, std::string_view body, int64_t innerHeight) {
  std::string out(header);
  if (innerHeight < 2) return out;
  out += innerHeight == 2 ? "\n" : "\n\n";
  out += body;
  return out;
}

std::string renderBoxedPanel(const tuiapp::Style& box, int64_t width, int64_t innerHeight, std::string_view header,
                             std::string_view body) {
  return box.Width(static_cast<int>(std::max<int64_t>(width - 2, 1)))
      .Height(static_cast<int>(innerHeight))
      .Render(renderPanelContent(header, body, innerHeight));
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

std::vector<std::string> renderScrollBar(int64_t total, int64_t rows, int64_t scroll) {
  std::vector<std::string> bar(static_cast<size_t>(std::max<int64_t>(rows, 0)), "│");
  // When everything fits, the bar is plain track. Past this point total is greater than rows, so
  // neither division below can be by zero.
  if (rows <= 0 || rows >= total) return bar;
  const int64_t thumb = std::max<int64_t>(rows * rows / total, 1);
  const int64_t range = total - rows;
  const int64_t free = std::max<int64_t>(rows - thumb, 0);
  const int64_t s = std::clamp<int64_t>(scroll, 0, range);
  // The thumb moves up as scroll grows. For total 100 and rows 10 the thumb is 1 and free is 9:
  // scroll 0 puts it on row 9, scroll 45 on row 5 and scroll 90 on row 0.
  const int64_t start = free - s * free / range;
  const int64_t len = std::min(thumb, rows - start);
  for (int64_t i = start; i < start + len; ++i) bar[static_cast<size_t>(i)] = "█";
  return bar;
}

std::vector<std::string> wrapPanelLines(const std::vector<std::string>& lines, int64_t width) {
  if (width <= 0) return lines;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    // Split first: the wrapper measures one line at a time.
    for (const auto& piece : base::text::Split(line, "\n")) {
      for (auto& row : tui::wrapANSILine(piece, static_cast<int>(width))) out.push_back(std::move(row));
    }
  }
  return out;
}

tuiapp::Style BruxShellModel::panelBoxStyleForState(int64_t state) const {
  std::string_view color = kPanelIdleColor;
  if (state == 1) color = kPanelHoverColor;
  if (state == 2) color = kPanelFocusColor;
  return tuiapp::Style().BorderStyle(tuiapp::NormalBorder()).BorderForeground(color).Padding(0, 1);
}

tuiapp::Style BruxShellModel::panelBoxStyle(bool focused) const { return panelBoxStyleForState(focused ? 2 : 0); }

tuiapp::Style BruxShellModel::panelBoxStyleForPanel(int64_t panel) const {
  // The console has selection index 0 and the other panel comes right after the sessions, so with
  // three sessions its index is 4. The focus colour needs both the focus and the committed
  // selection to match; the hover colour needs only the current selection on the CURRENT tab.
  const int64_t own = panel == focusConsole ? 0 : static_cast<int64_t>(ptySessions.size()) + 1;
  int64_t state = 0;
  if (focus == panel && committedSelection() == own) {
    state = 2;
  } else if (topTab == tabCurrent && currentSelection == own) {
    state = 1;
  }
  return panelBoxStyleForState(state);
}

std::string BruxShellModel::renderScrollableBody(const std::vector<std::string>& lines, int64_t first, int64_t total,
                                                 int64_t rows, int64_t scroll, int64_t width,
                                                 selectionScopeKind scope) const {
  if (rows <= 0) return "";
  const auto bar = renderScrollBar(total, rows, scroll);
  const std::string track = styles.Subtle.Render("│");
  const std::string thumb = styles.Subtle.Render("█");
  // Two columns go to the box's side padding and one to the bar: a width of 40 leaves 37 for text.
  const int64_t tw = std::max<int64_t>(width - 3, 1);
  const bool selecting = selectionActive && selectionScope == scope;
  // A selection may run upwards, with its end before its start, so the bounds are sorted first.
  const int64_t lo = std::min(selectionStart, selectionEnd);
  const int64_t hi = std::max(selectionStart, selectionEnd);
  // The highlight keeps the text's width and its single row: no padding, nothing to wrap.
  const tuiapp::Style highlight = styles.FocusIndicator(true).Padding(0).Width(static_cast<int>(tw));
  std::string out;
  for (int64_t j = 0; j < rows; ++j) {
    if (j > 0) out += '\n';
    std::string text = j < static_cast<int64_t>(lines.size()) ? clampLine(lines[static_cast<size_t>(j)], tw) : "";
    if (selecting && first + j >= lo && first + j <= hi) {
      out += highlight.Render(text);
    } else {
      out += text;
      // Short and missing rows are filled with spaces so that the bar stays in one column.
      out.append(static_cast<size_t>(std::max<int64_t>(tw - tui::visibleWidth(text), 0)), ' ');
    }
    out += bar[static_cast<size_t>(j)] == "█" ? thumb : track;
  }
  return out;
}

const std::vector<std::string>& BruxShellModel::wrappedLogLines(int64_t w) {
  // Two wrapped copies are kept, so switching back and forth between two widths does not wrap the
  // whole log each time. The returned reference is to the current copy, whose contents the next
  // call may replace.
  if (logWrap.width != w && logWrapPrevious.width == w) std::swap(logWrap, logWrapPrevious);
  if (logWrap.width != w) {
    logWrapPrevious = std::move(logWrap);
    logWrap = {};
  }
  if (logWrap.width == w && logWrap.sourceLen == logBuf.size() && !logWrap.lines.empty()) return logWrap.lines;
  // The log only grows by appending: wrap the lines added since the cache was made.
  size_t from = logWrap.sourceLen;
  // With 200 lines wrapped and 203 in the log, only the last three are processed. A new width or a
  // log that has shrunk starts again from 0, which also keeps the size subtraction below from
  // wrapping around.
  if (logWrap.width != w || from > logBuf.size()) {
    logWrap.lines.clear();
    from = 0;
  }
  // Log lines carry outside text (agent and server messages): only their printable text is drawn.
  std::vector<std::string> clean;
  clean.reserve(logBuf.size() - from);
  for (size_t i = from; i < logBuf.size(); ++i) clean.push_back(tui::normalizeBashOutputLine(logBuf[i]));
  for (auto& row : wrapPanelLines(clean, w)) logWrap.lines.push_back(std::move(row));
  logWrap.width = w;
  logWrap.sourceLen = logBuf.size();
  return logWrap.lines;
}

std::string BruxShellModel::renderConsoleLogStrip(int64_t w, int64_t h) {
  const int64_t iw = std::max<int64_t>(w - 2, 1);
  const int64_t ih = std::max<int64_t>(h - 2, 1);
  const tuiapp::Style box =
      panelBoxStyleForPanel(focusConsole).Width(static_cast<int>(iw)).Height(static_cast<int>(ih));
  const int64_t rows = std::max<int64_t>(ih - 1, 1);
  // Must equal the text width renderScrollableBody derives from iw, or wrapped rows would be
  // clamped there: w 80 gives iw 78 and 75 for both.
  const int64_t wrapWidth = std::max<int64_t>(iw - 3, 1);
  const std::string header = styles.GlowText().Render("CONSOLE_LOGS");

  // With an empty log both stay 0, which makes the bar a plain track beside the placeholder.
  int64_t first = 0;
  int64_t total = 0;
  std::vector<std::string> window;
  if (logBuf.empty()) {
    window = {styles.Subtle.Render("No logs yet.")};
  } else {
    const auto& lines = wrappedLogLines(wrapWidth);
    total = static_cast<int64_t>(lines.size());
    std::tie(first, window) = visiblePanelWindow(lines, rows, logScroll);
  }
  // logScroll is passed on unclamped; the window and the bar each limit it to the same range, so
  // they agree.
  const std::string body = renderScrollableBody(window, first, total, rows, logScroll, iw, scopeConsole);
  return box.Render(renderPanelContent(header, body, ih));
}

}  // namespace talmo::screens
