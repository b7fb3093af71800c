// Where the interactive session persists a settings change, and the quick-model slot record.
// The run-mode wiring hands in a store over the harness configuration file; without one every
// change holds for the running session only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::modes {

// A provider and model bound to a Ctrl+digit slot; assigned only when both are non-empty.
struct QuickModelShortcut {
  std::string Provider;
  std::string Model;
  bool operator==(const QuickModelShortcut&) const = default;
};

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual talmo::base::Result<void> SetAutoSwarm(bool on) = 0;
  virtual talmo::base::Result<void> SetCompactMode(bool on) = 0;
  virtual talmo::base::Result<void> SetInlineImages(bool on) = 0;
  virtual talmo::base::Result<void> SetJailByDefault(bool on) = 0;
  // Slots outside 1..9 write nothing and are no error.
  virtual talmo::base::Result<void> SetQuickModelShortcut(int slot, std::string_view provider,
                                                          std::string_view model) = 0;
  virtual talmo::base::Result<void> SetReasoning(std::string_view level) = 0;
  virtual talmo::base::Result<void> SetRecursiveFileSuggest(bool on) = 0;
  virtual talmo::base::Result<void> SetRespectGitignore(bool on) = 0;
  virtual talmo::base::Result<void> SetTUIInputStyle(std::string_view style) = 0;
  virtual talmo::base::Result<void> SetTUIStatusPosition(std::string_view position) = 0;
  virtual talmo::base::Result<void> SetTUIWorkingPosition(std::string_view position) = 0;
  virtual talmo::base::Result<void> SetTheme(std::string_view name) = 0;
};

}  // namespace pellix::modes
