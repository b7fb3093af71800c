// The Telegram dialog behind /telegram: a short menu of mirror actions (connect or disconnect,
// status), computed when it opens. Choosing a row returns its action word for the session to run.
#pragma once

#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

struct telegramItem {
  std::string label;
  std::string action;  // the same word as the label
  std::string hint;
};

struct telegramAction {
  bool Select = false;  // run Action
  std::string Action;
  bool Close = false;  // closed without a choice
};

class telegramDialog : public Dialog {
 public:
  // False and no change for no rows.
  bool Open(std::vector<telegramItem> rows);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  telegramAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }

 private:
  bool active_ = false;
  std::vector<telegramItem> items_;
  int cursor_ = 0;
};

}  // namespace pellix::modes
