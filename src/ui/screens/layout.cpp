// The shell's layout arithmetic and its banner. Every renderer, hit test and terminal size works
// from shellLayoutWithChrome, recomputed on each use: the top bar and input bar change height with
// the copy notice and the input's lines, so nothing here is cached.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "pellix/tui/styled.h"
#include "pellixembed/terminal.h"
#include "ui/screens/layout.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

using tuiapp::Position;

constexpr std::array<std::string_view, 6> kTalmoArt = {
    "████████╗ █████╗ ██╗     ███╗   ███╗ ██████╗ ",
    "╚══██╔══╝██╔══██╗██║     ████╗ ████║██╔═══██╗",
    "   ██║   ███████║██║     ██╔████╔██║██║   ██║",
    "   ██║   ██╔══██║██║     ██║╚██╔╝██║██║   ██║",
    "   ██║   ██║  ██║███████╗██║ ╚═╝ ██║╚██████╔╝",
    "   ╚═╝   ╚═╝  ╚═╝╚══════╝╚═╝     ╚═╝ ╚═════╝ ",
};
constexpr std::array<std::string_view, 6> kCliArt = {
    " ██████╗██╗     ██╗", "██╔════╝██║     ██║", "██║     ██║     ██║",
    "██║     ██║     ██║", "╚██████╗███████╗██║", " ╚═════╝╚══════╝╚═╝",
};
// The full banner is these rows plus one divider row, so it takes 13 rows where the compact one
// takes 2.
constexpr int64_t kArtRows = 12;  // both words stacked
// Rows that must stay free below a full banner. With a top bar and an input bar of 3 rows each,
// the screen has to be at least 3 + 3 + 13 + 14 = 33 rows high.
constexpr int64_t kMinContentRowsForFullBanner = 14;
constexpr std::string_view kDividerColor = "#1E3A8A";

// Steps by the decoder's reported size, but by at least one byte, so a size of zero cannot stall
// the loop.
int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t size = 1;
    (void)base::text::DecodeRune(s.substr(i), &size);
    i += std::max<size_t>(size, 1);
  }
  return n;
}

// Widest art row in code points over both words.
int64_t asciiArtWidth() {
  int64_t m = 0;
  for (auto row : kTalmoArt) m = std::max(m, runeCount(row));
  for (auto row : kCliArt) m = std::max(m, runeCount(row));
  return m;
}

int64_t lineCount(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

}  // namespace

// Copies whole code points, so a multi-byte glyph is not split. The loop stops at n, which keeps
// the blank count appended at the end from going negative.
std::string padOrTrimRunes(std::string_view s, int64_t n) {
  if (n <= 0) return "";
  std::string out;
  int64_t count = 0;
  size_t i = 0;
  while (i < s.size() && count < n) {
    size_t size = 1;
    (void)base::text::DecodeRune(s.substr(i), &size);
    size = std::max<size_t>(size, 1);
    out.append(s.substr(i, size));
    i += size;
    ++count;
  }
  out.append(static_cast<size_t>(n - count), ' ');
  return out;
}

// For example "a\nb" with n = 4 gives "a\nb\n\n": four rows and no trailing line break beyond
// them.
std::string fitToHeight(std::string_view text, int64_t n) {
  if (n <= 0) return "";
  std::string out;
  int64_t rows = 0;
  size_t at = 0;
  while (rows < n) {
    const size_t nl = text.find('\n', at);
    if (rows > 0) out += '\n';
    // After the last line, at is one past the end of the text. The test then skips substr, which
    // would throw for such a position, and the row stays empty.
    if (at <= text.size()) out.append(text.substr(at, nl == std::string_view::npos ? text.size() - at : nl - at));
    ++rows;
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  }
  return out;
}

// Splits the width into a left column, one separator column and a right column. At 160 columns the
// right takes its maximum of 105 and the left 54; at 100 they are 75 and 24; at 70 the right first
// gets 46, which is under 56, so it falls back to half the width, 35, and the left gets 34.
shellLayoutRects BruxShellModel::shellLayoutWithChrome(int64_t topBarHeight, int64_t inputBarHeight,
                                                       bool compact) const {
  const int64_t W = width;
  shellLayoutRects r;
  // At least one row remains even when the two bars fill the screen, so later height arithmetic
  // starts from a positive number.
  r.bodyHeight = std::max<int64_t>(height - topBarHeight - inputBarHeight, 1);
  int64_t right = std::min<int64_t>(std::max<int64_t>(W - 24, 40), 105);
  if (right < 56) right = std::max<int64_t>(W / 2, 32);
  r.leftWidth = std::max<int64_t>(W - right - 1, 24);
  // From 80 to 129 columns the left column's minimum would push the body one column past the
  // screen's edge: the right column gives that column up.
  if (W - right - 1 < 24) right = std::max<int64_t>(W - 25, 32);
  r.rightWidth = right;
  r.rightX = r.leftWidth + 1;
  // Three tiles share the right column: 35 each at the full 105, otherwise a third of it but no
  // less than 18.
  r.tileWidth = right == 105 ? 35 : std::max<int64_t>(right / 3, 18);
  r.tileHeight = r.bodyHeight >= 20 ? 10 : std::max<int64_t>(r.bodyHeight / 2, 7);
  // The banner is rendered just to count its rows, at the final width of both columns and the
  // separator, so this has to come after right is settled.
  r.bannerHeight = lineCount(renderBanner(r.leftWidth + 1 + right, compact));
  r.topBarHeight = topBarHeight;
  r.inputBarHeight = inputBarHeight;
  return r;
}

// Measures both bars by rendering them, so the result follows their present contents.
shellLayoutRects BruxShellModel::shellLayout(bool compact) {
  const int64_t top = lineCount(renderTopBar());
  const int64_t bottom = lineCount(renderInputBar());
  return shellLayoutWithChrome(top, bottom, compact);
}

// Fixes the input bar at 3 rows and the banner at compact, so the result does not move with the
// input's lines or the banner mode. The top bar is still measured.
shellLayoutRects BruxShellModel::canonicalShellLayout() {
  return shellLayoutWithChrome(lineCount(renderTopBar()), 3, true);
}

bool BruxShellModel::fullBannerFits() {
  const int64_t top = lineCount(renderTopBar());
  const int64_t bottom = lineCount(renderInputBar());
  return height - top - bottom - (kArtRows + 1) >= kMinContentRowsForFullBanner;
}

// A slot may hold a null pointer, hence the test before its field is read.
bool BruxShellModel::anyPTYScroll() const {
  return std::any_of(ptySessions.begin(), ptySessions.end(), [](const ptySessionPtr& s) { return s && s->scroll > 0; });
}

bool BruxShellModel::anyPTYAgentRunning() const {
  return std::any_of(ptySessions.begin(), ptySessions.end(),
                     [](const ptySessionPtr& s) { return s && s->proc != nullptr; });
}

// Room is tested first, so even an explicit full mode gives way on a short screen. In automatic
// mode the banner shrinks while a scroll bar is dragged, a view is scrolled back or an agent
// process exists.
bool BruxShellModel::shouldCompactBanner() {
  if (!fullBannerFits()) return true;
  if (bannerMode == bannerCompact) return true;
  if (bannerMode == bannerFull) return false;
  return draggingPanel >= 0 || terminalScroll > 0 || anyPTYScroll() || supervisorScroll > 0 || logScroll > 0 ||
         anyPTYAgentRunning();
}

// Flips what is shown now, not the stored mode, so one call from automatic mode already makes a
// visible change where there is room. On a short screen it stores full, which takes effect once
// the screen is tall enough.
void BruxShellModel::toggleBannerMode() { bannerMode = shouldCompactBanner() ? bannerFull : bannerCompact; }

// Pins the compact banner at the first scroll, so the panel does not change height when the offset
// returns to zero. An explicit choice is left alone.
void BruxShellModel::markScrolling() {
  if (bannerMode == bannerAuto) bannerMode = bannerCompact;
}

std::string BruxShellModel::renderBannerDivider(int64_t w, std::string_view marker) const {
  // The marker's byte count serves as its width, which holds for the ASCII markers passed here.
  // With w = 80 and "[+]" the rule is 76 cells, then a blank and 3 cells of marker.
  const int64_t rule = std::max<int64_t>(w - static_cast<int64_t>(marker.size()) - 1, 0);
  std::string dashes;
  for (int64_t i = 0; i < rule; ++i) dashes += "─";
  const std::string row = tuiapp::Style().Foreground(kDividerColor).Render(dashes) + " " +
                          styles.GlowText().Render(marker);
  const int cells = static_cast<int>(std::max<int64_t>(w, 0));
  return tuiapp::Style().Width(cells).MaxWidth(cells).Render(row);
}

// In both forms the divider is the last row and its marker ends at the right edge; isBannerIconHit
// relies on that position.
std::string BruxShellModel::renderBanner(int64_t w, bool compact) const {
  const int cells = static_cast<int>(std::max<int64_t>(w, 0));
  if (compact) {
    const std::string title =
        tuiapp::Place(cells, 1, Position::Center, Position::Top, styles.GlowText().Render("TALMO CLI"));
    return tuiapp::JoinVertical(Position::Left, {title, renderBannerDivider(w, "[+]")});
  }
  const int64_t m = asciiArtWidth();
  // The art is 45 code points wide, so below 49 columns it is cut to leave 4 free.
  const int64_t artWidth = w < m + 4 ? w - 4 : m;
  std::vector<std::string> rows;
  rows.reserve(kArtRows);
  for (auto row : kTalmoArt) rows.push_back(styles.BannerTalmo().Render(padOrTrimRunes(row, artWidth)));
  for (auto row : kCliArt) rows.push_back(styles.BannerCli().Render(padOrTrimRunes(row, artWidth)));
  const std::string art =
      tuiapp::Place(cells, 0, Position::Center, Position::Top, tuiapp::JoinVertical(Position::Left, rows));
  return tuiapp::JoinVertical(Position::Left, {art, renderBannerDivider(w, "[-]")});
}

// Returns the total lines, the visible lines and the current offset. Offsets count back from the
// newest line, so 0 is the bottom.
std::tuple<int64_t, int64_t, int64_t> BruxShellModel::panelScrollState(int64_t panel,
                                                                      const shellLayoutRects& layout) {
  const int64_t h = std::max<int64_t>(layout.bodyHeight - layout.bannerHeight, 1);
  // Body rows of a left panel of height h: its inner height less the header and the blank row.
  const int64_t visible = topTab == tabCurrent ? std::max<int64_t>(std::max<int64_t>(h - 2, 1) - 2, 1) : 1;
  switch (panel) {
    case focusConsole: {
      // Must be the same wrap width as in displayLinesForScope, or scrolling and line selection
      // would count different lines.
      const int64_t wrap = std::max<int64_t>(layout.leftWidth - 5, 1);
      return {static_cast<int64_t>(wrappedLogLines(wrap).size()), visible, logScroll};
    }
    case focusSupervisor: {
      int64_t total = static_cast<int64_t>(supervisorBuf.size());
      // A live pane is measured by its terminal's scrollback; without a terminal the buffer's
      // count stands.
      if (pellixPaneLive()) {
        if (auto* t = pellixSession->Terminal()) {
          total = static_cast<int64_t>(t->ScrollbackLines(styles.Theme.Text, styles.Theme.Background).size());
        }
      }
      return {total, visible, supervisorScroll};
    }
    default: {
      int64_t total = static_cast<int64_t>(ptyMessages.size());
      if (selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size())) {
        const auto& s = ptySessions[static_cast<size_t>(selectedSession)];
        total = static_cast<int64_t>(s->messages.size());
        if (s->term && s->term->Dirty()) total = s->term->ScrollbackHeight() + s->term->Height();
      }
      return {total, visible, ptyScroll};
    }
  }
}

// A positive amount moves towards older lines. With 100 lines and 20 visible the offset stays
// within 0 to 80, so 78 plus 3 stops at 80.
void BruxShellModel::scrollFocusedPanel(int64_t panel, int64_t amount) {
  // Comes before the layout is computed, because it may shrink the banner and so change the number
  // of visible rows.
  markScrolling();
  const auto [total, visible, scroll] = panelScrollState(panel, shellLayout(shouldCompactBanner()));
  // Content that fits resets the offset to 0. The test also keeps std::clamp from getting an upper
  // bound below its lower one, which is undefined.
  const int64_t next = visible >= total ? 0 : std::clamp<int64_t>(scroll + amount, 0, total - visible);
  switch (panel) {
    case focusConsole:
      logScroll = next;
      terminalScroll = next;
      break;
    case focusSupervisor:
      supervisorScroll = next;
      break;
    default:
      ptyScroll = next;
      if (selectedSession >= 0 && selectedSession < static_cast<int64_t>(ptySessions.size())) {
        // The slot keeps its own copy of the offset, which anyPTYScroll reads for the banner.
        ptySessions[static_cast<size_t>(selectedSession)]->scroll = next;
      }
      break;
  }
}

}  // namespace talmo::screens
