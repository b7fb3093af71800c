/*
 * Gives the interactive mode a way to save settings through its own interface: each setter passes
 * its arguments on as they came to the command-line package's store held inside, and hands that
 * store's result back. Nothing is checked, cached or locked at this level, so a change that fails
 * reaches the caller as the error of that very call.
 */
#include "pellix/interactive_run/settings_store.h"

#include "pellix/cli/config.h"

namespace pellix::interactive_run {

namespace {

using talmo::base::Result;

class configStore : public modes::SettingsStore {
 public:
  Result<void> SetAutoSwarm(bool on) override { return s_.SetAutoSwarm(on); }
  Result<void> SetCompactMode(bool on) override { return s_.SetCompactMode(on); }
  Result<void> SetInlineImages(bool on) override { return s_.SetInlineImages(on); }
  Result<void> SetJailByDefault(bool on) override { return s_.SetJailByDefault(on); }
  Result<void> SetQuickModelShortcut(int slot, std::string_view provider, std::string_view model) override {
    return s_.SetQuickModelShortcut(slot, provider, model);
  }
  Result<void> SetReasoning(std::string_view level) override { return s_.SetReasoning(level); }
  Result<void> SetRecursiveFileSuggest(bool on) override { return s_.SetRecursiveFileSuggest(on); }
  Result<void> SetRespectGitignore(bool on) override { return s_.SetRespectGitignore(on); }
  Result<void> SetTUIInputStyle(std::string_view style) override { return s_.SetTUIInputStyle(style); }
  Result<void> SetTUIStatusPosition(std::string_view position) override { return s_.SetTUIStatusPosition(position); }
  Result<void> SetTUIWorkingPosition(std::string_view position) override {
    return s_.SetTUIWorkingPosition(position);
  }
  Result<void> SetTheme(std::string_view name) override { return s_.SetTheme(name); }

 private:
  cli::configSettingsStore s_;
};

}  // namespace

// Callers see only the interface; each call makes a separate object with its own `s_`.
std::shared_ptr<modes::SettingsStore> NewConfigSettingsStore() { return std::make_shared<configStore>(); }

}  // namespace pellix::interactive_run
