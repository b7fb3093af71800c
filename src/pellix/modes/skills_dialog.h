// The skills dialog (/skills): the user's discovered skills with name, description and where
// each came from; Enter shows one skill's text as markdown. It only displays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

// What the dialog shows of a skill.
struct skillInfo {
  std::string Name;
  std::string Description;
  std::string Source;  // "project", "global (claude)", ...
  std::string Path;
  std::string Body;  // the markdown after the front matter
};

std::string formatSkillRow(const skillInfo& s, int width);

class skillsDialog : public Dialog {
 public:
  static constexpr int kWindow = 12;
  static constexpr int kBodyRows = 16;

  void Open(std::vector<std::shared_ptr<const skillInfo>> skills);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  // True only when Esc closed the list.
  bool HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

 private:
  std::vector<std::string> renderBody(int width, const tui::Theme& theme);

  bool active_ = false;
  std::vector<std::shared_ptr<const skillInfo>> skills_;
  int cursor_ = 0;
  std::shared_ptr<const skillInfo> viewing_;
  int scroll_ = 0;
};

}  // namespace pellix::modes
