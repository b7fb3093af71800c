// Two static screens: the welcome card shown until the first key press, and the POLICIES tab's
// navigation view (the loaded policies beside the selected one's contract, or the editor).
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

// Draws both screens from the model's current state and returns them as styled strings, changing
// nothing in the model. The welcome animation has no frame counter: spinner and pulse are worked
// out from the clock on each draw, so redrawing is what moves them. The policy view builds a left
// and a right list of rows and boxes them at one shared height. Policy text is cleaned first, then
// clamped or wrapped, and styled last.
constexpr std::array<const char*, 6> kWelcomeSpinner{"◆", "◇", "●", "○", "▲", "△"};
constexpr std::array<const char*, 6> kWelcomePulse{"·", "•", "·", "•", "·", "•"};

// Policies are files anyone may have written: one plain line before they are drawn.
std::string policyText(const std::string& s) { return pellix::tui::normalizeBashOutputLine(s); }

}  // namespace

// An injected clock takes precedence over the system clock, so both animations follow whatever
// time it gives.
int64_t BruxShellModel::welcomeClockMillis() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (clock != nullptr) return duration_cast<milliseconds>(clock->Now().time_since_epoch()).count();
  return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string BruxShellModel::welcomeSpinner() {
  // Each frame lasts 400 ms: at 1000 ms, 1000 / 400 = 2 picks the third glyph, and the cycle
  // repeats after 2400 ms. The modulus must equal the size of kWelcomeSpinner or the index can run
  // past its end.
  return styles.Subtle.Render(kWelcomeSpinner[static_cast<size_t>((welcomeClockMillis() / 400) % 6)]);
}

std::string BruxShellModel::renderWelcomePanel(int64_t width, int64_t height) {
  const int64_t ih = std::max<int64_t>(height - 2, 1);
  const auto body = tuiapp::Style().Foreground(styles.Theme.Text);
  const auto keyStyle = tuiapp::Style().Foreground(styles.Theme.Primary).Bold();
  const auto key = [&](const char* k) { return keyStyle.Render(std::string("[") + k + "]"); };

  const int64_t ms = welcomeClockMillis();
  // One dot is lit for 350 ms at a time; at 1000 ms that is index 2. The period differs from the
  // spinner's, so the two do not step together.
  const size_t lit = static_cast<size_t>((ms / 350) % 6);
  std::string pulse = "  ";
  for (size_t i = 0; i < kWelcomePulse.size(); ++i) {
    pulse += tuiapp::Style().Foreground(i == lit ? styles.Theme.Primary : styles.Theme.Subtle).Render(kWelcomePulse[i]);
  }

  std::vector<std::string> lines{
      "",
      keyStyle.Render("WELCOME TO THE TALMO CLI"),
      pulse,
      "",
      body.Render("Your multi-agent terminal command center."),
      "",
      body.Render("Switch top views with ") + key("TAB"),
      body.Render("Move in this view with ") + key("SHIFT+TAB"),
      body.Render("Exit the supervisor with ") + key("CTRL+C") + body.Render(" x2"),
      // The SESSIONS view opens a network session; the session the guards record into and a
      // commit certifies is started by the console command, typed at the input bar.
      body.Render("Start a session on the ") + keyStyle.Render("CURRENT") + body.Render(" view:"),
      body.Render("  talmo> ") + keyStyle.Render("vuz session start"),
      "",
      body.Render("Press any key to begin."),
  };
  // Only ever shortens, dropping rows from the bottom: height 12 gives ih 10 and keeps 8 rows,
  // ending at the SHIFT+TAB hint.
  lines.resize(std::min(lines.size(), static_cast<size_t>(std::max<int64_t>(ih - 2, 1))));

  const std::string header =
      panelHeaderRow(welcomeSpinner() + " WELCOME", styles.Subtle.Render("first run"), width - 2);
  return renderBoxedPanel(panelBoxStyleForPanel(focusConsole), width, ih, header, joinRows(lines));
}

std::string BruxShellModel::renderNavigationView(int64_t width, int64_t height) {
  if (policyEditorOpen) return renderPolicyEditor(width, height);

  // Width 120 gives 45 columns on the left, one for the gap and 74 on the right. The floors of 34
  // and 30 keep the text widths derived below positive.
  const int64_t lw = std::max<int64_t>(38 * width / 100, 34);
  const int64_t rw = std::max<int64_t>(width - lw - 1, 30);
  const int64_t ih = std::max<int64_t>(height - 2, 1);
  const int64_t tw = lw - 6;
  const int64_t count = static_cast<int64_t>(policies.size());
  // The selected row, one line wide whatever its text.
  const auto selected = [&](const std::string& text) {
    return styles.FocusIndicator(true).Width(static_cast<int>(tw)).MaxHeight(1).Render(text);
  };

  std::vector<std::string> left{styles.Subtle.Render("AGENT POLICIES"), ""};
  for (int64_t i = 0; i < count; ++i) {
    const auto& p = policies[static_cast<size_t>(i)];
    // Clamped while still plain, so the cut cannot fall inside a style sequence.
    const std::string row = clampLine("[" + policyText(p.Ref) + "] " + policyText(p.Name), tw);
    left.push_back(i == policySelected ? selected(row) : styles.Text.Render(row));
    if (!p.Summary.empty()) left.push_back(styles.Subtle.Render("  " + clampLine(policyText(p.Summary), lw - 8)));
  }
  // The filler leaves room for the status row, so a status never makes this box taller than its
  // neighbour.
  const size_t fill = static_cast<size_t>(std::max<int64_t>(ih - 3 - (policyStatus.empty() ? 0 : 1), 2));
  // Grows only, so a list longer than the filler keeps all its rows.
  if (left.size() < fill) left.resize(fill);
  // The add row is selected by the index just past the last policy, 3 when there are three.
  left.push_back(policySelected == count ? selected("+ Add Policy") : styles.GlowText().Render("+ Add Policy"));
  if (!policyStatus.empty()) left.push_back(styles.Subtle.Render(clampLine(policyText(policyStatus), tw)));

  std::vector<std::string> right{styles.Subtle.Render("POLICY CONTRACT"), ""};
  if (count > 0 && policySelected >= 0 && policySelected < count) {
    const auto& p = policies[static_cast<size_t>(policySelected)];
    right.push_back(styles.GlowText().Render(policyText(p.Name)));
    right.push_back(styles.Subtle.Render(policyText(p.Summary)));
    right.emplace_back();
    // Split before cleaning, because policyText yields a single line and would lose the contract's
    // own line breaks.
    for (const auto& line : base::text::Split(p.Contract, "\n")) {
      for (auto& row : pellix::tui::wrapLine(policyText(line), static_cast<int>(rw - 6), "")) {
        right.push_back(std::move(row));
      }
    }
    right.emplace_back();
    right.push_back(styles.Subtle.Render("Ref: " + policyText(p.Ref) + "  •  Scope: " + policyText(p.Scope)));
  } else {
    right.push_back(styles.Subtle.Render("Select Add Policy and press Enter to create a contract."));
  }

  const auto box = [&](int64_t state, int64_t w, const char* title, const std::vector<std::string>& lines) {
    return renderBoxedPanel(panelBoxStyleForState(state), w, ih, styles.GlowText().Render(title), joinRows(lines));
  };
  return tuiapp::JoinHorizontal(tuiapp::Position::Top,
                                {box(2, lw, "NAVIGATION", left), " ", box(0, rw, "POLICY", right)});
}

}  // namespace talmo::screens
