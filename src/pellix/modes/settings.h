// The /settings list and its appliers, and the nine quick-model shortcuts. The list is built from
// the session's configuration each time it opens; each change the dialog returns is applied to
// the running session at once (view, agent, sandbox, theme, ...) and persisted through the
// configuration's SettingsStore. Slots 1..9 bind a provider and model to Ctrl+1..Ctrl+9.
//
// Everything here runs on the session's loop task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellix/modes/settings_dialog.h"
#include "pellix/tui/images.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

class Interactive;
struct InteractiveConfig;

class settingsPiece {
 public:
  explicit settingsPiece(Interactive& iv) : iv_(iv) {}

  settingsDialog dialog;
  // The slot waiting for a model from the model selector; 0: none.
  int quickModelAssign = 0;

  void openSettingsDialog();
  // The settings dialog's key handler: what the key dispatch does with its result.
  bool onKey(const tui::Key& k);
  void applySettingChange(const settingsAction& a);
  void applySettingToggle(const std::string& key, bool on);
  void applyTUIInputStyleSetting(const std::string& value);
  void applyTUIStatusPositionSetting(const std::string& value);
  void applyTUIWorkingPositionSetting(const std::string& value);
  void applyReasoningSetting(const std::string& value);
  void applyThemeSetting(const std::string& name);
  // Loads and installs a theme; persists nothing unless loading fails (then "auto" is stored).
  void applyThemeNow(const std::string& name);

  std::vector<settingsItem> quickModelSettingItems();
  settingsItem quickModelSettingItem(int slot);
  void openQuickModelPicker(int slot);
  // The model selector's choice while a slot waits for it; true when it took it.
  bool applyQuickModelSelection(const std::string& provider, const std::string& model);
  void applyQuickModelSetting(const std::string& key, const std::string& value);
  void setQuickModelShortcut(int slot, const std::string& provider, const std::string& model);
  void refreshQuickModelSettingsItem(int slot);
  // Ctrl+digit: switch to the slot's model.
  void applyQuickModelShortcut(int slot);

 private:
  // Status lines under the state lock, then a cleared screen and a redraw.
  void statusOKLocked(const std::string& text);
  void statusErr(const std::string& text);
  void clearAndRedraw();

  Interactive& iv_;
};

// Ctrl with a digit 1..9 gives that slot (other modifiers ignored); anything else 0.
int quickModelShortcutSlot(const tui::Key& k);
// "Ctrl+" and the slot number.
std::string quickModelShortcutLabel(int slot);
// "enabled" or "disabled".
std::string onOff(bool on);
// The detected inline-image protocol, or none when the setting is present and off.
tui::ImageProtocol effectiveImageProtocol(const InteractiveConfig& cfg);

// Installs the settings and Telegram pieces on a session: their dialogs and hooks.
void attachSettingsAndTelegram(Interactive& iv);

}  // namespace pellix::modes
