// The one queue the interactive loop waits on: every source of work posts a typed event here.
// Keys are bounded (the reader waits while 256 are queued, so a paste never stalls a frame and
// no key is lost); redraw requests are bounded at 8 and dropped beyond, since a waiting request
// brings the same frame; the rest arrive at most a few times per session.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "pellix/modes/banners.h"
#include "pellix/provider/auth/login_manager.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

struct KeyEvent {
  tui::Key key;
};
struct AuthEvent {
  provider::auth::Event event;
};
struct UpdateEvent {
  std::optional<UpdateInfo> info;  // none: the channel closed without a value
};
struct ChangelogEvent {
  std::optional<ChangelogPayload> payload;
};
struct RedrawEvent {};
struct TickEvent {};
struct DoneEvent {};    // the run context ended
struct ResizeEvent {};  // the terminal changed size: a frame at once, outside the throttle
// Work another task hands to the loop (an extension's insertion or slash command).
struct CallEvent {
  std::function<void()> fn;
};

using LoopEvent = std::variant<KeyEvent, AuthEvent, UpdateEvent, ChangelogEvent, RedrawEvent, TickEvent, DoneEvent,
                               ResizeEvent, CallEvent>;

class LoopQueue {
 public:
  static constexpr size_t kMaxKeys = 256;
  static constexpr size_t kMaxRedraws = 8;

  // Waits while the key room is full; false once the queue is closed.
  bool PushKey(tui::Key k);
  // False (and nothing queued) when 8 requests are already waiting or the queue is closed.
  bool TryPushRedraw();
  // Any other event; never waits.
  void Push(LoopEvent e);
  // The oldest event, waiting for one.
  LoopEvent Pop();
  // The oldest key still queued, without waiting.
  std::optional<tui::Key> TryPopKey();
  // Ends waiting pushers; later pushes are dropped.
  void Close();
  // Returns once the consumer waits in Pop with nothing queued.
  void WaitIdle();

 private:
  void Take(const LoopEvent& e);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoopEvent> q_;
  size_t keys_ = 0;
  size_t redraws_ = 0;
  bool closed_ = false;
  bool consumerWaiting_ = false;
};

}  // namespace pellix::modes
