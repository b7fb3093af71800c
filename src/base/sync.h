// Concurrency primitives in place of goroutines and channels: a cancellable Context with an
// optional deadline and cause, a bounded Channel<T> with close, and a TaskGroup that joins its
// threads on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace talmo::base {

// Shared cancellation state. Copies share it; a child is cancelled when its parent is.
class Context {
 public:
  // A context that is never cancelled (Go's context.Background()).
  static Context Background();
  // A child cancelled by Cancel() or when the parent is.
  static Context WithCancel(const Context& parent);
  // A child cancelled at the deadline (cause kDeadline "context deadline exceeded").
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  static Context WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);

  // Cancels this context and its children; the first cause wins ("context canceled" by default).
  void Cancel() const;
  void CancelWithCause(Error cause) const;

  bool Done() const;
  // Why it is done: "context canceled" (kCanceled), "context deadline exceeded" (kDeadline) or
  // the cause given to CancelWithCause (inherited by children); empty optional while not done.
  std::optional<Error> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until done, or until `timeout` passes; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Registers `fn` to run once when the context is done (at once if already done, returning 0).
  // Callbacks run on the cancelling thread (the timer thread for deadlines), outside any lock.
  // RemoveCallback(id) stops a pending call; if the callback is running on another thread it
  // waits for it to finish, so the caller may then free what the callback uses.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;
 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Bounded multi-producer multi-consumer queue. Send blocks while full; Receive blocks while empty;
// after Close, Send fails and Receive drains then returns nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Send that gives up when `ctx` is done.
  bool Send(T v, const Context& ctx) {
    uint64_t id = ctx.OnDone([this] { std::lock_guard lk(mu_); not_full_.notify_all(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || ctx.Done() || q_.size() < capacity_; });
    bool ok = !closed_ && !ctx.Done();
    if (ok) { q_.push_back(std::move(v)); not_empty_.notify_one(); }
    lk.unlock();
    ctx.RemoveCallback(id);
    return ok;
  }
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  // Receive that gives up when `ctx` is done.
  std::optional<T> Receive(const Context& ctx) {
    uint64_t id = ctx.OnDone([this] { std::lock_guard lk(mu_); not_empty_.notify_all(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || ctx.Done() || !q_.empty(); });
    std::optional<T> out = q_.empty() ? std::nullopt : PopLocked();
    lk.unlock();
    ctx.RemoveCallback(id);
    return out;
  }
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const { std::lock_guard lk(mu_); return closed_; }
  size_t Size() const { std::lock_guard lk(mu_); return q_.size(); }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
};

// Starts threads and joins them all when Wait() is called or on destruction.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void Go(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void Wait() {
    std::vector<std::jthread> ts;
    { std::lock_guard lk(mu_); ts.swap(threads_); }
    for (auto& t : ts) if (t.joinable()) t.join();
  }
 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

}  // namespace talmo::base
