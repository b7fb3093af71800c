/*
 * Holds the rows and the cursor of one open menu and turns keys into a result. Open fills both,
 * HandleKey moves the cursor or closes with a result, and Render draws the rows around that
 * cursor. HandleKey does not test active_ itself, while Render returns nothing once Close has
 * lowered it.
 */
#include "pellix/modes/telegram_dialog.h"

namespace pellix::modes {

bool telegramDialog::Open(std::vector<telegramItem> rows) {
  if (rows.empty()) return false;
  items_ = std::move(rows);
  cursor_ = 0;
  active_ = true;
  return true;
}

telegramAction telegramDialog::HandleKey(const tui::Key& k) {
  const int n = static_cast<int>(items_.size());
  switch (k.Kind) {
    case tui::KeyEnter:
      if (n > 0 && cursor_ >= 0 && cursor_ < n) {
        // Close just lowers active_, so items_ and cursor_ still point at the chosen row for the
        // next line.
        Close();
        return telegramAction{.Select = true, .Action = items_[static_cast<size_t>(cursor_)].action};
      }
      [[fallthrough]];
    case tui::KeyEscape:
      Close();
      return telegramAction{.Close = true};
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      return {};
    case tui::KeyDown:
      // The cursor stops at the ends instead of wrapping: with 3 rows it stays at 2.
      if (cursor_ < n - 1) ++cursor_;
      return {};
    default:
      return {};
  }
}

std::vector<std::string> telegramDialog::Render(int width, const tui::Theme& theme) {
  if (!active_) return {};
  std::vector<std::string> out;
  out.push_back(frameHeader("telegram", width, theme));
  out.push_back(theme.FG256(theme.Muted, "pick an action (↑/↓, enter, esc to cancel):"));
  for (size_t i = 0; i < items_.size(); ++i) {
    const telegramItem& it = items_[i];
    if (static_cast<int>(i) == cursor_) {
      std::string line = "  " + it.label;
      if (!it.hint.empty()) line += "  " + theme.FG256(theme.Muted, "(" + it.hint + ")");
      out.push_back(theme.PadHighlight(line, width));
    } else {
      std::string line = "  " + it.label;
      if (!it.hint.empty()) line += "  (" + it.hint + ")";
      out.push_back(theme.FG256(theme.Muted, line));
    }
  }
  out.push_back(frameRule(width, theme));
  return out;
}

}  // namespace pellix::modes
