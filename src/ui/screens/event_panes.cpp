// The three event panes of the SESSIONS tab: the staged list with its commit badge, the history
// of committed events, and the bundle of the selected event. Stored event texts may hold anything
// an agent printed, so they are drawn through the one sanitiser.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellix/tui/shell_output.h"
#include "base/text.h"
#include "pellix/tui/styled.h"
#include "ui/screens/panels.h"
#include "ui/screens/slots.h"
#include "ui/screens/events.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace tui = pellix::tui;

namespace {

constexpr std::string_view kBadgeColor = "#FF4FD8";


std::string clean(std::string_view s) { return tui::normalizeBashOutputLine(s); }

}  // namespace

std::string formatByteSize(int64_t n) {
  // The unit changes exactly at 1024 and 1048576: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
  if (n < 1024) return fmt::format("{} B", n);
  if (n >= 1048576) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
}

tuiapp::Style lightBlueSelection(int64_t width) {
  return tuiapp::Style().Foreground("#08111F").Background("#8AB4F8").Bold().Width(
      static_cast<int>(std::max<int64_t>(width, 1)));
}

// Without a badge the left text is padded to the width. With one, the left text gives way and the
// badge is never cut: at width 40 the 14 columns of "[ COMMIT (c) ]" leave 25 for the text, and a
// text of 20 gets a gap of 6. Widths are measured in visible columns because both parts carry
// style sequences.
std::string eventPaneFooter(std::string_view left, std::string_view badge, int64_t width) {
  if (badge.empty()) return tuiapp::Style().Width(static_cast<int>(std::max<int64_t>(width, 0))).Render(left);
  const std::string b = tuiapp::Style().Foreground("#08111F").Background(kBadgeColor).Bold().Render(badge);
  const int64_t bw = tui::visibleWidth(b);
  const std::string l = clampLine(left, std::max<int64_t>(width - bw - 1, 0));
  const int64_t gap = std::max<int64_t>(width - tui::visibleWidth(l) - bw, 1);
  return l + std::string(static_cast<size_t>(gap), ' ') + b;
}

std::vector<std::string> fitRowsWithFooter(std::vector<std::string> rows, const std::string& footer, int64_t n) {
  n = std::max<int64_t>(n, 1);
  // The resize works both ways, adding empty rows or dropping surplus ones, so the footer always
  // lands on row n. With n = 10, three rows grow to nine and the footer is the tenth.
  rows.resize(static_cast<size_t>(n - 1));
  rows.push_back(footer);
  return rows;
}

std::string BruxShellModel::eventCommitButtonLabel() const {
  // An empty label makes eventPaneFooter leave the badge out, so the button shows only while
  // something is staged.
  if (eventIndices(false).empty()) return "";
  return eventCommitInFlight ? "[ COMMITTING... ]" : "[ COMMIT (c) ]";
}

std::string BruxShellModel::renderEventPane(int64_t width, int64_t height, bool committed) {
  const int64_t h = std::max<int64_t>(height - 2, 1);
  const int64_t w = std::max<int64_t>(width - 6, 1);
  const std::string title = committed ? "EVENT HISTORY" : "STAGED EVENTS";
  std::string header = committed ? "COMMITTED TO RERUZODAROV" : "AWAITING RERUZODAROV COMMIT";
  // The status left by the latest commit attempt takes the place of the standing header.
  if (!committed && !eventCommitStatus.empty()) header = clean(eventCommitStatus);
  const std::string empty = committed ? "No committed events yet." : "No staged events.";
  const std::string help = committed ? "↑ Staged  ·  → Details" : "↓ History  ·  → Details";

  std::vector<std::string> rows{styles.Subtle.Render(clampLine(header, w)), ""};
  const auto list = eventIndices(committed);
  if (list.empty()) {
    rows.push_back(styles.Subtle.Render(empty));
  } else {
    // The window leaves room for the fixed rows. At height 20, h is 18 and the rows are fitted to
    // 16; two header rows and the footer leave 13, and a window of 12 keeps one blank row above
    // the footer.
    const int64_t window = std::max<int64_t>(h - 6, 1);
    auto it = std::find(list.begin(), list.end(), eventSelected);
    // A selection that belongs to the other list is not found here; the pane then shows its top
    // with no row highlighted.
    const int64_t p = it == list.end() ? 0 : it - list.begin();
    // Once the selection passes the window it stays on the last visible row: with a window of 12
    // and p = 15, start is 4 and entries 4 to 15 show.
    const int64_t start = p < window ? 0 : p - window + 1;
    const int64_t end = std::min<int64_t>(start + window, static_cast<int64_t>(list.size()));
    for (int64_t k = start; k < end; ++k) {
      // The list holds indices into supervisorEvents, as eventSelected does, so the highlight
      // compares i and not the list position k.
      const int64_t i = list[static_cast<size_t>(k)];
      const auto& ev = supervisorEvents[static_cast<size_t>(i)];
      const std::string label = ev.kind == "agent_error" ? "ERROR" : "DECISION";
      const std::string row = clampLine(fmt::format("{:<8} {}", label, clean(ev.title)), w);
      rows.push_back(i == eventSelected ? lightBlueSelection(width - 6).Render(row) : styles.Text.Render(row));
    }
  }
  const std::string badge = committed ? "" : eventCommitButtonLabel();
  rows = fitRowsWithFooter(std::move(rows), eventPaneFooter(styles.Subtle.Render(help), badge, w),
                           std::max<int64_t>(h - 2, 1));

  const bool keyed = sessionsPane == (committed ? paneHistory : paneStaged);
  auto box = panelBoxStyleForState(keyed ? 2 : 0);
  // Waiting events put the badge colour on the border, and this overrides the focus colour set
  // just above.
  if (!committed && !list.empty()) box = box.BorderForeground(kBadgeColor);
  return renderBoxedPanel(box, width, h, styles.GlowText().Render(title), joinRows(rows));
}

std::string BruxShellModel::renderEventFilesPane(int64_t width, int64_t height) {
  // This may be zero or negative in a narrow terminal; clampLine and lightBlueSelection both cope
  // with that.
  const int64_t w = width - 6;
  std::vector<std::string> rows{styles.Subtle.Render("BUNDLED FILES"), ""};
  if (const auto* ev = selectedEvent()) {
    rows.push_back(styles.Subtle.Render(eventIsCommitted(eventSelected) ? "COMMITTED" : "STAGED"));
    rows.push_back(styles.Text.Render(clampLine(clean(ev->title), w)));
    if (!ev->detail.empty()) {
      std::string detail;
      // The detail is split before cleaning and joined into a single row, so "a\nb" reads "a · b"
      // and its line breaks add no rows to the pane.
      for (const auto& piece : base::text::Split(ev->detail, "\n")) {
        if (!detail.empty()) detail += " · ";
        detail += clean(piece);
      }
      rows.push_back(styles.Subtle.Render(clampLine(detail, w)));
    }
    rows.emplace_back();
    if (ev->files.empty()) rows.push_back(styles.Subtle.Render("This event has no bundled files."));
    for (int64_t i = 0; i < static_cast<int64_t>(ev->files.size()); ++i) {
      const auto& f = ev->files[static_cast<size_t>(i)];
      // Names are padded to 24 columns and sizes right-aligned in 7. A longer name pushes its size
      // to the right, where the clamp may cut it.
      const std::string row =
          clampLine(fmt::format("{:<24} {:>7}", clean(f.name), formatByteSize(f.size)), std::max<int64_t>(w, 1));
      rows.push_back(i == eventFileSelected ? lightBlueSelection(w).Render(row) : styles.Text.Render(row));
    }
    // The check is needed even for a clamped selection, which is 0 when the event has no files.
    if (eventFileSelected >= 0 && eventFileSelected < static_cast<int64_t>(ev->files.size())) {
      rows.emplace_back();
      rows.push_back(styles.Subtle.Render(clampLine(clean(ev->files[static_cast<size_t>(eventFileSelected)].path), w)));
    }
  } else {
    rows.push_back(styles.Subtle.Render("Select an event to inspect its bundle."));
  }
  rows.emplace_back();
  rows.push_back(styles.Subtle.Render("← Event list  ·  ↑/↓ Select file"));

  const int64_t h = std::max<int64_t>(height - 2, 1);
  return renderBoxedPanel(panelBoxStyleForState(sessionsPane == paneBundle ? 2 : 0), width, h,
                          styles.GlowText().Render("EVENT BUNDLE"), joinRows(rows));
}

}  // namespace talmo::screens
