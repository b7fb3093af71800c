/*
 * Carries events to the interactive loop in arrival order under one mutex. Pushes raise the
 * per-kind counts and removals lower them, so the limits are checked without scanning the deque.
 * At their limits `PushKey` waits and `TryPushRedraw` refuses, while `Push` counts both kinds but
 * checks neither limit.
 */
#include "pellix/modes/loop_queue.h"

namespace pellix::modes {

bool LoopQueue::PushKey(tui::Key k) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || keys_ < kMaxKeys; });
  if (closed_) return false;
  q_.push_back(KeyEvent{std::move(k)});
  ++keys_;
  // Pushers, the consumer and `WaitIdle` share this condition variable, so all are woken: a single
  // wake-up could land on a thread whose condition is still false.
  cv_.notify_all();
  return true;
}

bool LoopQueue::TryPushRedraw() {
  std::lock_guard lk(mu_);
  if (closed_ || redraws_ >= kMaxRedraws) return false;
  q_.push_back(RedrawEvent{});
  ++redraws_;
  cv_.notify_all();
  return true;
}

void LoopQueue::Push(LoopEvent e) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (std::holds_alternative<KeyEvent>(e)) ++keys_;
  if (std::holds_alternative<RedrawEvent>(e)) ++redraws_;
  q_.push_back(std::move(e));
  cv_.notify_all();
}

void LoopQueue::Take(const LoopEvent& e) {
  if (std::holds_alternative<KeyEvent>(e)) --keys_;
  if (std::holds_alternative<RedrawEvent>(e)) --redraws_;
}

LoopEvent LoopQueue::Pop() {
  std::unique_lock lk(mu_);
  if (q_.empty()) {
    consumerWaiting_ = true;
    // Wakes `WaitIdle`, which needs the flag set while the queue is empty.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !q_.empty(); });
    consumerWaiting_ = false;
  }
  LoopEvent e = std::move(q_.front());
  q_.pop_front();
  Take(e);
  cv_.notify_all();
  return e;
}

std::optional<tui::Key> LoopQueue::TryPopKey() {
  std::lock_guard lk(mu_);
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (auto* k = std::get_if<KeyEvent>(&*it)) {
      tui::Key key = std::move(k->key);
      q_.erase(it);
      --keys_;
      cv_.notify_all();
      return key;
    }
  }
  return std::nullopt;
}

void LoopQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void LoopQueue::WaitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return consumerWaiting_ && q_.empty(); });
}

}  // namespace pellix::modes
