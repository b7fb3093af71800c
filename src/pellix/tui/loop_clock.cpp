/*
 * Runs callbacks at set instants, on a thread of its own or when time is moved by hand, and builds
 * a repeating timer out of one-shot ones. In both clocks a timer has an entry ordered by due time
 * and one keyed by id, added and removed together under the clock's mutex. A due callback leaves
 * both containers before it runs, and runs with that mutex free, so it may itself arm or stop
 * timers. The ticker keeps one timer armed at a time and arms the next after its callback returns.
 */
#include "pellix/tui/loop_clock.h"

#include <vector>

namespace pellix::tui {

// `thread_` is declared last, so the mutex, the maps and `next_` are ready before Loop first
// touches them.
RealLoopClock::RealLoopClock() : thread_([this](std::stop_token st) { Loop(st); }) {}

RealLoopClock::~RealLoopClock() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

uint64_t RealLoopClock::AfterFunc(LoopDuration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  const LoopTime at = Now() + d;
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  due_.emplace(at, id);
  cv_.notify_all();
  return id;
}

bool RealLoopClock::Stop(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // Timers due at the same instant share a key here, so the id picks the right one; erasing by key
  // would drop the others too.
  auto range = due_.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

void RealLoopClock::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, st, [&] { return !due_.empty(); });
      continue;
    }
    const LoopTime at = due_.begin()->first;
    if (Now() < at) {
      // Wakes before `at` only for a stop request or a timer due sooner; either way the loop then
      // looks at the front afresh.
      cv_.wait_until(lk, st, at, [&] { return !due_.empty() && due_.begin()->first < at; });
      continue;
    }
    const uint64_t id = due_.begin()->second;
    due_.erase(due_.begin());
    auto it = timers_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    timers_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
}

LoopTime ManualLoopClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

uint64_t ManualLoopClock::AfterFunc(LoopDuration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  const LoopTime at = now_ + d;
  due_.emplace(std::make_pair(at, id), std::move(fn));
  ids_.emplace(id, at);
  return id;
}

bool ManualLoopClock::Stop(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  due_.erase(std::make_pair(it->second, id));
  ids_.erase(it);
  return true;
}

void ManualLoopClock::Advance(LoopDuration d) {
  std::unique_lock lk(mu_);
  const LoopTime target = now_ + d;
  while (!due_.empty() && due_.begin()->first.first <= target) {
    auto node = due_.extract(due_.begin());
    ids_.erase(node.key().second);
    // Time stands at the callback's own due instant while it runs, so timers it arms count from
    // there: a 30 ms ticker under Advance(100 ms) runs at 30, 60 and 90.
    if (node.key().first > now_) now_ = node.key().first;
    lk.unlock();
    node.mapped()();
    lk.lock();
  }
  now_ = target;
}

size_t ManualLoopClock::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

struct LoopTicker::State {
  LoopClock* clock;
  LoopDuration period;
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool running = false;
  std::thread::id runner;
  uint64_t id = 0;
};

LoopTicker::LoopTicker(LoopClock& clock, LoopDuration period, std::function<void()> fn)
    : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->period = period;
  s_->fn = std::move(fn);
  Arm(s_);
}

void LoopTicker::Arm(const std::shared_ptr<State>& s) {
  // The ticker's mutex is taken before the clock's, here and in Stop. Callbacks start with the
  // clock's mutex free, so the opposite order does not arise.
  std::lock_guard lk(s->mu);
  if (s->stopped) return;
  std::weak_ptr<State> weak = s;
  s->id = s->clock->AfterFunc(s->period, [weak] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lk2(st->mu);
      if (st->stopped) return;
      st->running = true;
      st->runner = std::this_thread::get_id();
    }
    st->fn();
    {
      std::lock_guard lk2(st->mu);
      st->running = false;
      st->cv.notify_all();
    }
    Arm(st);
  });
}

void LoopTicker::Stop() {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  s_->clock->Stop(s_->id);
  // A run in progress on another task finishes before Stop returns, so the owner may go away.
  if (s_->running && s_->runner != std::this_thread::get_id()) s_->cv.wait(lk, [&] { return !s_->running; });
}

}  // namespace pellix::tui
