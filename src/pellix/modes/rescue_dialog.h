// Rescue after a provider failure: whether a failed turn is worth retrying on another model
// (network trouble, rejected credentials, missing permission, rate limits, an outage), which
// provider failed, and the picker that offers the other logged-in models for the retry.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/provider/catalog.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

bool containsAny(std::string_view text, const std::vector<std::string_view>& phrases);
// The reason line ("network failure: " and the shortened error, ...) when another model may
// help; none otherwise (a request that was too large never qualifies).
std::optional<std::string> classifyRescueError(const talmo::base::Error* err);
inline std::optional<std::string> classifyRescueError(const talmo::base::Error& err) {
  return classifyRescueError(&err);
}
// The error text trimmed, cut to 140 bytes (at a character start) with "..." when longer.
std::string shortError(std::string_view text);
// The provider named before the error text's first ":" when it is one the harness serves
// directly (anthropic, openai, openai-codex, kimi, google, ollama); else "".
std::string extractFailedProvider(const talmo::base::Error& err);

struct rescueDialogAction {
  bool Select = false;
  std::string Provider;
  std::string Model;
  std::string Prompt;
};

// Opened from a turn's task and driven from the loop, so it keeps a lock of its own (taken after
// the session's state lock when both are held).
class RescueDialog : public Dialog {
 public:
  static constexpr int kWindow = 12;

  void Open(const std::string& current, const std::vector<std::string>& providers, const std::string& failedProvider,
            const std::string& failedModel, const std::string& reason, const std::string& prompt);
  void Close();
  bool Active() const override;
  rescueDialogAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

  // Tests.
  std::vector<provider::Model> view() const;
  int cursor() const;
  std::string failedAt() const;

 private:
  void refilterLocked();

  mutable std::mutex mu_;
  bool active_ = false;
  std::vector<provider::Model> all_;
  std::vector<provider::Model> view_;
  int cursor_ = 0;
  std::string current_;
  std::string query_;
  std::string failedAt_;
  std::string reason_;
  std::string prompt_;
};

}  // namespace pellix::modes
