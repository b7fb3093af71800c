/*
 * Runs a one-choice menu: Open fills it, keys move the cursor or close it, and Enter hands back
 * the target of the current row. Nothing is cleared here; the caller acts on the returned target.
 */
#include "pellix/modes/logout_dialog.h"

namespace pellix::modes {

bool LogoutDialog::Open(std::vector<logoutItem> items) {
  // Refusing an empty list leaves the earlier state untouched and lets the caller report it.
  if (items.empty()) return false;
  items_ = std::move(items);
  cursor_ = 0;
  active_ = true;
  return true;
}

logoutAction LogoutDialog::HandleKey(const tui::Key& k) {
  logoutAction act;
  const int n = static_cast<int>(items_.size());
  switch (k.Kind) {
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      break;
    case tui::KeyDown:
      // The cursor stops at both ends and does not wrap.
      if (cursor_ < n - 1) ++cursor_;
      break;
    case tui::KeyEnter:
      active_ = false;
      if (cursor_ >= 0 && cursor_ < n) {
        act.Select = true;
        act.Target = items_[static_cast<size_t>(cursor_)].target;
      }
      break;
    case tui::KeyEscape:
      active_ = false;
      break;
    default:
      break;
  }
  return act;
}

std::vector<std::string> LogoutDialog::Render(int width, const tui::Theme& theme) {
  std::vector<std::string> out;
  if (!active_) return out;
  out.push_back(frameHeader("logout", width, theme));
  out.push_back(theme.FG256(theme.Muted, "choose what to log out of (↑/↓, enter, esc to cancel):"));
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& it = items_[i];
    const bool here = static_cast<int>(i) == cursor_;
    std::string row = "  " + it.label;
    if (!it.method.empty()) {
      const std::string m = "(" + it.method + ")";
      // The current row is highlighted as a whole, so its method gets no colour of its own.
      row += "  " + (here ? m : theme.FG256(theme.Muted, m));
    }
    out.push_back(here ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  out.push_back(frameRule(width, theme));
  return out;
}

}  // namespace pellix::modes
