// Two dialogs whose text comes from outside the session: the extension panel (a box of lines an
// extension opens, redraws and closes over its protocol; its keys go back to the extension) and
// the release-notes dialog shown once after an update.
#pragma once

#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

// Changed and drawn only under the session's state lock.
class extPanelDialog : public Dialog {
 public:
  void Open(std::string ext, std::string id, std::string title, std::vector<std::string> lines, std::string footer);
  // Only while shown; an empty title keeps the old one, lines and footer are always replaced.
  void Update(const std::string& title, const std::vector<std::string>& lines, const std::string& footer);
  void Close();
  bool Active() const override { return active; }
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }

  bool active = false;
  std::string ext;
  std::string id;
  std::string title;
  std::vector<std::string> lines;
  std::string footer;
};

// One panel line as drawn: highlighted across the width when the extension marked it selected.
std::string styleExtPanelLine(const std::string& line, int width, const tui::Theme& theme);

// The name an extension panel is sent for a key; the text only for a printable key.
std::string panelKeyName(const tui::Key& k);

// The release notes of one version. Used only on the loop's task.
class changelogDialog : public Dialog {
 public:
  static constexpr int kBodyRows = 18;

  void Open(std::string version, std::string url, std::string body);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  // True when the key dismissed the dialog.
  bool HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

 private:
  bool active_ = false;
  std::string version_;
  std::string url_;
  std::string body_;
  int scroll_ = 0;
};

}  // namespace pellix::modes
