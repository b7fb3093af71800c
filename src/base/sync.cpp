/*
 * Implements cancellation as a tree of shared states. A child holds its parent strongly and
 * registers a callback there that refers to the child weakly, so cancelling runs downwards while
 * an abandoned child can still be freed. Every way to finish, by call, by parent or by deadline,
 * ends in CancelState, where the first cause wins. Callbacks run with no state lock held, and
 * removing one waits if it is running on another thread.
 */
#include "base/sync.h"

#include <atomic>
#include <map>
#include <stop_token>

namespace talmo::base {

namespace {
Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never_done = false;  // Background
  bool done = false;
  std::optional<Error> err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // OnDone callbacks (children register here too), fired in id order.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because 0 stands for "nothing registered" in parent_cb, running_id and the result
  // of OnDone.
  uint64_t next_id = 1;
  // The callback being run by the cancelling thread, so RemoveCallback can wait for it.
  uint64_t running_id = 0;
  std::thread::id runner;
  std::condition_variable running_cv;

  std::shared_ptr<State> parent;
  // This and timer_id are nonzero only while a registration is still to be undone; CancelState
  // swaps them for 0 so the destructor does not undo them again.
  uint64_t parent_cb = 0;
  uint64_t timer_id = 0;

  ~State();
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;
using SteadyTime = std::chrono::steady_clock::time_point;

void CancelState(const StatePtr& s, Error cause);

// One process-wide thread fires every deadline, so contexts with timeouts cost no thread each.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    // The thread starts with the first deadline, so a program without timeouts never has it.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    uint64_t id = ++next_id_;
    entries_.emplace(Key{when, id}, std::move(s));
    cv_.notify_all();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{when, id});
  }

  // False once the process is exiting and the timer is gone; late contexts skip it.
  static bool Alive() { return alive_.load(); }

  ~DeadlineTimer() {
    alive_ = false;
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  struct Key {
    SteadyTime when;
    uint64_t id;
    // The id breaks ties, so contexts with the same deadline keep separate entries and the first
    // in the map is always the next due.
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lk, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      SteadyTime when = first->first.when;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early only for a stop or when an entry due sooner has arrived. In every case the
        // loop looks at the map afresh, since the entry it waited for may have been removed.
        cv_.wait_until(lk, st, when, [&] {
          return !entries_.empty() && entries_.begin()->first.when < when;
        });
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      // CancelState may call Remove, which takes this mutex again, so it has to be released first.
      lk.unlock();
      if (StatePtr s = weak.lock()) CancelState(s, DeadlineError());
      // Dropping the last owner here may destroy the state, which calls Remove(): unlocked.
      lk.lock();
    }
  }

  static inline std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_id_ = 0;
  std::jthread thread_;
};

void RemoveCallbackState(Context::State& s, uint64_t id) {
  std::unique_lock lk(s.mu);
  if (s.callbacks.erase(id) > 0) return;
  // Already firing on another thread: wait so the caller may free what the callback uses.
  if (s.running_id == id && s.runner != std::this_thread::get_id()) {
    s.running_cv.wait(lk, [&] { return s.running_id != id; });
  }
}

void CancelState(const StatePtr& s, Error cause) {
  uint64_t parent_cb = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lk(s->mu);
    // Only the first caller gets past this point, so the cause is set once and a single thread
    // runs the callbacks.
    if (s->done || s->never_done) return;
    s->done = true;
    s->err = std::move(cause);
    parent_cb = std::exchange(s->parent_cb, 0);
    timer_id = std::exchange(s->timer_id, 0);
  }
  s->cv.notify_all();
  if (timer_id != 0 && DeadlineTimer::Alive()) DeadlineTimer::Get().Remove(*s->deadline, timer_id);
  // Done: no longer needs to hear from its parent.
  if (parent_cb != 0) RemoveCallbackState(*s->parent, parent_cb);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      if (s->callbacks.empty()) {
        s->running_id = 0;
        break;
      }
      auto it = s->callbacks.begin();
      s->running_id = it->first;
      s->runner = std::this_thread::get_id();
      // Taken out one at a time and run unlocked, so a callback may itself use this context, for
      // instance to remove another that has not run yet.
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    s->running_cv.notify_all();
    fn();
    fn = nullptr;  // free captures before the next round
    {
      std::lock_guard lk(s->mu);
      // Cleared only after fn and its captures are gone; a thread waiting in RemoveCallbackState
      // can then free what they used.
      s->running_id = 0;
    }
    s->running_cv.notify_all();
  }
}

// Registers `fn` on `s`; runs it at once (returning 0) when already done.
uint64_t AddCallback(Context::State& s, std::function<void()> fn) {
  {
    std::lock_guard lk(s.mu);
    if (s.never_done) return 0;
    if (!s.done) {
      uint64_t id = s.next_id++;
      s.callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Run outside the lock, because fn may lock this same state, as the child callback in NewChild
  // does.
  fn();
  return 0;
}

StatePtr NewChild(const StatePtr& parent,
                  std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent->deadline;
  bool own_deadline = false;
  // A child never outlasts its parent's deadline. If the parent is due in 5 s and the child asks
  // for 8 s, the child keeps 5 s and needs no timer, as the parent's cancellation reaches it.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) {
    s->deadline = deadline;
    own_deadline = true;
  }
  if (!parent->never_done) {
    s->parent = parent;
    std::weak_ptr<Context::State> weak = s;
    // Registered without the child's lock held; if the parent is already done this cancels the
    // child at once.
    uint64_t id = AddCallback(*parent, [weak, p = parent.get()] {
      StatePtr child = weak.lock();
      if (!child) return;
      Error cause;
      {
        std::lock_guard lk(p->mu);
        cause = p->err.value_or(CanceledError());
      }
      CancelState(child, std::move(cause));
    });
    if (id != 0) {
      std::lock_guard lk(s->mu);
      // The child may have been cancelled between registering and this lock. CancelState then saw
      // parent_cb as 0 and removed nothing, so the id is kept and removed below.
      if (!s->done) {
        s->parent_cb = id;
        id = 0;
      }
    }
    if (id != 0) RemoveCallbackState(*parent, id);
  }
  if (own_deadline) {
    if (std::chrono::steady_clock::now() >= *s->deadline) {
      CancelState(s, DeadlineError());
    } else {
      uint64_t tid = DeadlineTimer::Get().Add(*s->deadline, s);
      std::lock_guard lk(s->mu);
      // The same race with the timer: if the deadline fired or the parent cancelled meanwhile, the
      // entry is removed here, which does nothing if it is already gone.
      if (!s->done) {
        s->timer_id = tid;
        tid = 0;
      }
      if (tid != 0) DeadlineTimer::Get().Remove(*s->deadline, tid);
    }
  }
  return s;
}

}  // namespace

Context::State::~State() {
  // No lock is needed, as no owner is left.
  if (timer_id != 0 && DeadlineTimer::Alive()) DeadlineTimer::Get().Remove(*deadline, timer_id);
  if (parent && parent_cb != 0) RemoveCallbackState(*parent, parent_cb);
}

Context Context::Background() {
  static const StatePtr background = [] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  return Context(NewChild(parent.s_, std::nullopt));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  return Context(NewChild(parent.s_, deadline));
}

void Context::Cancel() const { CancelState(s_, CanceledError()); }

void Context::CancelWithCause(Error cause) const { CancelState(s_, std::move(cause)); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return std::nullopt;
  return s_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

// True when the context is done, false when the time ran out first.
bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(s_->mu);
  // A huge timeout would overflow the clock arithmetic inside wait_for.
  if (timeout > std::chrono::hours(24 * 365 * 100)) {
    s_->cv.wait(lk, [&] { return s_->done; });
    return true;
  }
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  // On Background this blocks for good, since CancelState refuses to mark that state done.
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const { return AddCallback(*s_, std::move(fn)); }

void Context::RemoveCallback(uint64_t id) const {
  // Id 0 is ignored, so the result of OnDone can be passed back even when the callback was never
  // stored.
  if (id != 0) RemoveCallbackState(*s_, id);
}

}  // namespace talmo::base
