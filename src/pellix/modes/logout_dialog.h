// The logout menu: what the user can log out of, one row per stored credential (and "all" when
// there are several). It returns the chosen target; the session clears the credentials.
#pragma once

#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

struct logoutItem {
  std::string label;   // shown
  std::string target;  // a provider id, or "all"
  std::string method;  // shown in parentheses behind the label; may be empty
  bool operator==(const logoutItem&) const = default;
};

struct logoutAction {
  bool Select = false;
  std::string Target;
};

class LogoutDialog : public Dialog {
 public:
  // False, and stays closed, without items.
  bool Open(std::vector<logoutItem> items);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  logoutAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

  const std::vector<logoutItem>& items() const { return items_; }
  int cursor() const { return cursor_; }

 private:
  bool active_ = false;
  std::vector<logoutItem> items_;
  int cursor_ = 0;
};

}  // namespace pellix::modes
