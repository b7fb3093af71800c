// The console panel, the large agent slot panel, the 2 x 3 tile grid and the cell lines of a slot
// that all of them draw, and the size every slot's pseudo terminal gets.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bitmapgfx/kitty.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

// Transcripts and the console log carry agents' and servers' text: escapes go, colours stay.
std::vector<std::string> sanitized(std::vector<std::string> lines) {
  // One entry in gives one entry out, in the same order, so a caller may cut a window first and
  // sanitize it afterwards without upsetting its row counts.
  for (auto& l : lines) {
    l = pellix::tui::stripTerminalControls(l, /*keepColours=*/true);
    // A newline left inside an entry would draw a second row and push the body past the rows its
    // caller counted.
    std::replace(l.begin(), l.end(), '\n', ' ');
  }
  return lines;
}

// Titles and status lines carry registry names and failure texts: one plain line each.
std::string label(std::string_view text) { return pellix::tui::normalizeBashOutputLine(text); }

// `cancel` and `agentName` are set before a launch command runs, so a slot whose agent is still
// starting already counts as taken. Messages don't count: a slot holding only transcript text is
// still empty.
bool slotEmpty(const ptySession& s) {
  return !s.session && !s.cancel && s.agentName.empty() && !s.approvalPending;
}
}  // namespace

// The index is ignored: every slot gets the size of the large panel, whichever view shows it. With
// leftWidth 80, bodyHeight 30 and bannerHeight 6, h is 24 and the result is 75 x 20.
// renderPTYPanelForSlot takes the same w - 5 and h - 4 for its view, so change both together or
// the screen no longer matches the panel.
std::pair<int64_t, int64_t> BruxShellModel::ptySlotSize(int64_t) {
  const auto l = canonicalShellLayout();
  const int64_t w = l.leftWidth;
  const int64_t h = std::max<int64_t>(1, l.bodyHeight - l.bannerHeight);
  return {std::max<int64_t>(1, w - 5), std::max<int64_t>(1, std::max<int64_t>(1, h - 2) - 2)};
}

std::vector<std::string> renderCellLines(const ptySession* slot, int columns, int rows, bool gfxSupported,
                                         std::string_view fg, std::string_view bg) {
  if (slot == nullptr) return {};
  const int c = std::max(columns, 1);
  const int r = std::max(rows, 0);
  std::vector<std::string> lines;
  bool fromTerm = false;
  if (slot->term) {
    const auto& t = *slot->term;
    // The downscaled bitmap stands in for a screen larger than the view once its frame fits.
    if (gfxSupported && (t.Width() > c || t.Height() > r) && slot->gfxImageID > 0 && slot->gfxCols == c &&
        slot->gfxRows == r) {
      // These lines skip the clamping and padding below. A frame made for another view size is
      // passed over, and the view falls back to text until gfxCols and gfxRows equal c and r.
      return bitmapgfx::PlaceholderLines(slot->gfxImageID, c, r, fg);
    }
    // Only the rows the view keeps are converted: a tile shows the bottom of a larger screen.
    lines = t.StyledTailLines(fg, bg, r, !gfxSupported);
    // A terminal that yields no lines falls back to the transcript. The flag also picks the
    // padding at the end: themed blanks below a screen, plain empty strings below a transcript.
    fromTerm = !lines.empty();
  }
  if (!fromTerm) {
    lines = slot->messages.empty() ? std::vector<std::string>{"[EMPTY PTY]"} : sanitized(slot->messages);
  }
  // The newest lines stay: of 12 lines with r = 8, the first 4 go. The size test also keeps `end()
  // - r` from pointing before the first element.
  if (lines.size() > static_cast<size_t>(r)) lines.erase(lines.begin(), lines.end() - r);
  for (auto& l : lines) l = clampLine(l, c);
  while (lines.size() < static_cast<size_t>(r)) lines.push_back(fromTerm ? vteterm::StyledBlankLine(c, fg, bg) : "");
  return lines;
}

std::string BruxShellModel::renderTerminalPanel(int64_t w, int64_t h) {
  const int64_t inner = std::max<int64_t>(1, h - 2);
  auto box = panelBoxStyleForPanel(focusConsole)
                 .Width(static_cast<int>(std::max<int64_t>(w - 2, 0)))
                 .Height(static_cast<int>(inner));
  const std::string header =
      panelHeaderRow(styles.GlowText().Render("CONSOLE_LOGS"),
                     styles.Subtle.Render(std::string("STATUS: ") + (cmdRunning ? "EXECUTING..." : "IDLE")), w - 2);
  const int64_t rows = std::max<int64_t>(1, inner - 2);
  // Wrapping comes before the window is cut, so logScroll and the total count drawn rows, not log
  // entries.
  const auto wrapped = wrappedLogLines(std::max<int64_t>(1, w - 5));
  std::string body;
  if (wrapped.empty()) {
    std::vector<std::string> idle{styles.Subtle.Render("[SYSTEM INITIALIZED - 0x4F2A]"),
                                  styles.Subtle.Render("READY FOR INPUT...")};
    body = renderScrollableBody(idle, 0, 2, rows, logScroll, w - 2, scopeConsole);
  } else {
    auto [first, window] = visiblePanelWindow(wrapped, rows, logScroll);
    // Only the visible window is sanitized, which bounds the work per frame by `rows` however long
    // the log is.
    body = renderScrollableBody(sanitized(std::move(window)), first, static_cast<int64_t>(wrapped.size()), rows,
                                logScroll, w - 2, scopeConsole);
  }
  return box.Render(renderPanelContent(header, body, inner));
}

// The first body that applies wins: pending approval, agent picker, terminal, empty hint,
// transcript. With a null `s`, the model's own ptyStatus, ptyTerm, ptyMessages and ptyScroll stand
// in for the slot's fields.
std::string BruxShellModel::renderPTYPanelForSlot(const ptySessionPtr& s, int64_t w, int64_t h) {
  const int64_t inner = std::max<int64_t>(1, h - 2);
  const bool focused = focus == focusPTY && s && s == activePTYSession();
  auto box = panelBoxStyleForState(focused ? 2 : 0)
                 .Width(static_cast<int>(std::max<int64_t>(w - 2, 0)))
                 .Height(static_cast<int>(inner));
  const std::string header = panelHeaderRow(styles.GlowText().Render("PTY_SUB_AGENT_V3"),
                                            styles.Subtle.Render("STATUS: " + label(s ? s->status : ptyStatus)), w - 2);
  const int64_t m = std::max<int64_t>(1, inner - 2);
  const auto done = [&](const std::string& body) { return box.Render(renderPanelContent(header, body, inner)); };

  if (s && s->approvalPending && s->approvalAction) {
    return done(renderApprovalPendingInPellix(*s->approvalAction, m, w - 5));
  }
  const auto& term = s ? s->term : ptyTerm;
  const auto& messages = s ? s->messages : ptyMessages;
  const int64_t scroll = s ? s->scroll : ptyScroll;
  // The picker needs the focus as well as an empty slot; without the focus, an empty slot can
  // reach the hint further down that asks for it.
  if (s && slotEmpty(*s) && topTab == tabCurrent && focus == focusPTY && s == activePTYSession()) {
    auto lines = agentPickerLines(m);
    return done(renderScrollableBody(lines, 0, static_cast<int64_t>(lines.size()), m, 0, w - 2, scopeAgent));
  }
  // Having a terminal is not enough, because a local launch creates one before its agent starts.
  // Until it reports Dirty, the panel shows the messages instead.
  if (term && term->Dirty()) {
    // Only a scrolled-back view converts the whole scrollback; at scroll 0, renderCellLines
    // converts just the bottom rows.
    if (scroll > 0 && term->ScrollbackHeight() > 0) {
      const auto& th = styles.Theme;
      auto all = gfx.Supported ? term->StyledScrollbackLines(th.Text, th.Background)
                               : term->PortableStyledScrollbackLines(th.Text, th.Background);
      auto [first, window] = visiblePanelWindow(all, m, scroll);
      return done(renderScrollableBody(window, first, static_cast<int64_t>(all.size()), m, scroll, w - 2, scopeAgent));
    }
    const screens::ptySession* src = s.get();
    // Declared outside the `if` because `src` may point at it until renderCellLines returns.
    screens::ptySession mirror;
    if (src == nullptr) {
      mirror.term = ptyTerm;
      mirror.messages = ptyMessages;
      src = &mirror;
    }
    auto lines = renderCellLines(src, static_cast<int>(std::max<int64_t>(1, w - 5)), static_cast<int>(m),
                                 gfx.Supported, styles.Theme.Text, styles.Theme.Background);
    if (lines.empty()) return done(styles.Subtle.Render("[PTY] Waiting for output..."));
    std::string body;
    // Newlines go between lines only; a trailing one would add a row to the body.
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    return done(body);
  }
  if (messages.empty()) {
    std::vector<std::string> lines{styles.Subtle.Render("No sub-agent messages yet.")};
    // The hint takes three rows: the message, a blank and the advice.
    if (m >= 3) {
      lines.emplace_back();
      lines.push_back(agents.empty() ? "No registered agents. Run: talmo register <name>"
                                     : "Focus this PTY to pick an agent to launch.");
    }
    return done(renderScrollableBody(lines, 0, static_cast<int64_t>(lines.size()), m, 0, w - 2, scopeAgent));
  }
  auto [first, window] = visiblePanelWindow(messages, m, scroll);
  const int64_t screenLines = term ? term->Height() : 0;
  // The total is never below the terminal's height: 3 messages beside a 20-row terminal give 20,
  // and 50 messages give 50.
  const int64_t total = std::max<int64_t>(screenLines, static_cast<int64_t>(messages.size()));
  return done(renderScrollableBody(sanitized(std::move(window)), first, total, m, scroll, w - 2, scopeAgent));
}

std::string BruxShellModel::renderPTYOverviewGrid(const shellLayoutRects& layout) {
  const auto n = static_cast<int64_t>(ptySessions.size());
  // The inner max keeps `first` at 0 when there are fewer sessions than kSlotsPerWorkspace;
  // otherwise a scroll past the end stops where the last full page begins.
  const int64_t first = std::min(std::max<int64_t>(0, ptyGridScroll), std::max<int64_t>(0, n - kSlotsPerWorkspace));
  std::vector<std::string> rows;
  for (int r = 0; r < 2; ++r) {
    std::vector<std::string> tiles;
    for (int c = 0; c < 3; ++c) {
      // Tiles run row by row: r = 1, c = 2 is `first` + 5.
      tiles.push_back(renderPTYSessionTile(first + 3 * r + c, layout.tileWidth, layout.tileHeight));
    }
    rows.push_back(tuiapp::JoinHorizontal(tuiapp::Position::Top, tiles));
  }
  return tuiapp::JoinVertical(tuiapp::Position::Left, rows);
}

std::string BruxShellModel::renderPTYSessionTile(int64_t index, int64_t w, int64_t h) {
  const int64_t w1 = std::max<int64_t>(1, w - 2);
  const int64_t h1 = std::max<int64_t>(1, h - 2);
  auto s = ptySessionAt(index);
  if (!s) {
    // A missing session still draws a box of full tile size, so the joined rows and columns stay
    // aligned.
    return panelBoxStyle(false)
        .Width(static_cast<int>(w1))
        .Height(static_cast<int>(h1))
        .Render(renderPanelContent(styles.Subtle.Render("PTY"), "", h1));
  }
  const bool focused = focus == focusPTY && index == selectedSession;
  // currentSelection is one above the tile index: 3 highlights index 2, and 0 highlights no tile.
  // Focus outranks the highlight.
  const bool highlighted = !focused && topTab == tabCurrent && currentSelection == index + 1;
  auto box = panelBoxStyleForState(focused ? 2 : highlighted ? 1 : 0)
                 .Width(static_cast<int>(w1))
                 .Height(static_cast<int>(h1));
  const std::string titleText =
      label(s->agentName.empty() ? s->title : fmt::format("{} • {}", s->title, s->agentName));
  const std::string title = focused ? styles.FocusIndicator(true).Render(titleText) : styles.GlowText().Render(titleText);
  const std::string status = styles.Subtle.Render(s->status.empty() ? "IDLE" : label(s->status));
  // The status comes last, so a narrow tile cuts it before the title.
  const std::string header = clampLine(title + "  " + status, std::max<int64_t>(1, w1 - 2));
  // A 40 x 12 tile has w1 = 38 and h1 = 10, so its view is 35 x 8. The slot's bitmap is used only
  // if it was made for exactly that size.
  auto lines = renderCellLines(s.get(), static_cast<int>(std::max<int64_t>(1, w1 - 3)),
                               static_cast<int>(std::max<int64_t>(1, h1 - 2)), gfx.Supported, styles.Theme.Text,
                               styles.Theme.Background);
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return box.Render(renderPanelContent(header, body, h1));
}

}  // namespace talmo::screens
