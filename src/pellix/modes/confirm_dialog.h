// The confirmation dialog: tool calls (and the host shell's terminal actions, and the trust of
// project extensions) wait in a queue,
// oldest first; the oldest is shown with a numbered list of choices and the chosen answer goes
// back to the waiting caller on the request's own channel.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "pellix/core/tool.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/loop_clock.h"

namespace pellix::modes {

struct confirmRequest {
  std::string toolName;
  std::string preview;
  // Room for the one answer, so answering never waits.
  std::shared_ptr<talmo::base::Channel<core::ConfirmDecision>> resp =
      std::make_shared<talmo::base::Channel<core::ConfirmDecision>>(1);
  bool remember = true;  // the four choices with "always" answers; else a plain yes or no
  // Whether to trust a project extension (toolName its name, preview its directory): yes or no,
  // the answer kept by the asker.
  bool trust = false;
};

// Keys that arrive this soon after a request is shown are kept out of it: a key typed for the
// prompt must not answer a question the user has not seen yet. The dialog then says so, so the
// user answers again rather than waiting on an answer that was never taken.
inline constexpr tui::LoopDuration kConfirmKeyGuard = std::chrono::milliseconds(300);

class ConfirmDialog : public Dialog {
 public:
  // `now` times the key guard; absent, the guard is off.
  explicit ConfirmDialog(std::function<tui::LoopTime()> now = {}) : now_(std::move(now)) {}

  void Enqueue(std::shared_ptr<confirmRequest> r);
  // Withdraws a request without answering it; true when it was still queued.
  bool Cancel(const std::shared_ptr<confirmRequest>& r);
  // Denies every queued request with `reason`.
  void CancelAll(const std::string& reason);
  bool Active() const override;
  // True when the shown request was answered.
  bool HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }

 private:
  struct option {
    std::string label;
    core::ConfirmDecision decision;
    bool always = false;
  };
  static const std::vector<option>& optionsFor(const confirmRequest* head);
  const std::vector<option>& optionsLocked() const;
  void headChangedLocked();
  // Answers the head; called with the lock held, releases it before sending.
  void answerLocked(std::unique_lock<std::mutex>& lk, const core::ConfirmDecision& d);
  bool choose(std::unique_lock<std::mutex>& lk, int index);

  std::function<tui::LoopTime()> now_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<confirmRequest>> pending_;
  int cursor_ = 0;
  std::optional<tui::LoopTime> shownAt_;
  int armed_ = -1;  // an "always" choice picked once, waiting for the second pick
  bool earlyKey_ = false;  // a key came before the shown request could be read
};

}  // namespace pellix::modes
