// The settings dialog behind /settings: a list of rows, some of them groups that open a nested
// list, with an option picker for rows that have a fixed set of values. It knows nothing of what
// the rows mean: each key returns a settingsAction that the session applies, and the dialog
// edits its own copy of the rows so the list shows a change at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

struct settingsOption {
  std::string value;  // handed to the applier
  std::string label;
  std::string desc;  // may be empty
};

// One row. Its kind, in this order: picker, group (children present), on/off (no options),
// else choice.
struct settingsItem {
  std::string key;
  std::string label;
  std::string desc;
  bool value = false;                     // on/off rows
  std::vector<settingsOption> options;    // choice rows
  std::vector<settingsItem> children;     // group rows
  bool picker = false;                    // the value is picked outside the dialog
  int choice = 0;                         // chosen option of a choice row
  bool disabled = false;
  std::string hint;
};

// What a key asks the session to do; all fields empty: nothing.
struct settingsAction {
  bool Toggle = false;
  std::string Key;
  bool Value = false;
  std::string StringValue;
  int ModelShortcutSlot = 0;  // a slot whose model is to be picked
  bool Close = false;
};

class settingsDialog : public Dialog {
 public:
  // False and no change for no rows.
  bool Open(std::vector<settingsItem> rows);
  void Close();
  bool Active() const override { return active_; }
  settingsAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }

  // The rows shown now (the top list, or a group's rows while it is open); the session rebuilds
  // a quick-model row in place after assigning its slot.
  std::vector<settingsItem>& items() { return items_; }
  const std::string& title() const { return title_; }
  int cursor() const { return cursor_; }
  bool selecting() const { return selecting_; }

 private:
  settingsAction toggleCurrent();
  settingsAction handleOptionKey(const tui::Key& k);
  settingsAction selectCurrentOption();
  std::vector<std::string> renderOptions(int width, const tui::Theme& theme);

  bool active_ = false;
  std::string title_;
  std::vector<settingsItem> items_;
  int cursor_ = 0;
  bool selecting_ = false;
  int optionCursor_ = 0;
  // One saved parent: the rows nest one level deep.
  std::vector<settingsItem> parentItems_;
  int parentCursor_ = 0;
};

// The words of `text` as lines of at most max(20, width - indent) display columns, each led by
// `indent` blanks; a longer word stands alone on its line.
std::vector<std::string> wrapSettingDescription(std::string_view text, int width, int indent);

// The rows of the quick-model slots have the keys "quick_model_1" .. "quick_model_9".
inline constexpr std::string_view kQuickModelPrefix = "quick_model_";
// The decimal number after "quick_model_" (the whole key without that beginning); 0 when anything
// but digits follows.
int quickModelKeySlot(std::string_view key);

}  // namespace pellix::modes
