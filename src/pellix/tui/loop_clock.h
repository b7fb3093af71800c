// Time for a terminal UI loop: the current instant and one-shot timers. The harness session's redraw
// throttle, its 120 ms tick, the stream pacer and the welcome banner's expiry all run on it, so a
// test that moves a ManualLoopClock sees every frame exactly when it is due, without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pellix::tui {

using LoopTime = std::chrono::steady_clock::time_point;
using LoopDuration = std::chrono::nanoseconds;

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual LoopTime Now() = 0;
  // Runs `fn` once, `d` from now, on a task of the clock's; returns an id for Stop.
  virtual uint64_t AfterFunc(LoopDuration d, std::function<void()> fn) = 0;
  // Keeps a timer that has not yet started running from running; false when it already ran,
  // was stopped or never existed. A callback already running is not waited for.
  virtual bool Stop(uint64_t id) = 0;
};

// The steady clock, with one thread that runs due callbacks in time order. The thread is joined
// when the clock is destroyed; timers still waiting then never run.
class RealLoopClock : public LoopClock {
 public:
  RealLoopClock();
  ~RealLoopClock() override;
  RealLoopClock(const RealLoopClock&) = delete;
  RealLoopClock& operator=(const RealLoopClock&) = delete;

  LoopTime Now() override { return std::chrono::steady_clock::now(); }
  uint64_t AfterFunc(LoopDuration d, std::function<void()> fn) override;
  bool Stop(uint64_t id) override;

 private:
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<LoopTime, uint64_t> due_;
  std::map<uint64_t, std::pair<LoopTime, std::function<void()>>> timers_;
  uint64_t next_ = 1;
  std::jthread thread_;
};

// A clock that stands still until Advance moves it; due callbacks run inside Advance, on the
// caller's thread, in time order (a callback that arms another timer inside the window sees it
// run in the same Advance).
class ManualLoopClock : public LoopClock {
 public:
  ManualLoopClock() : now_(LoopTime{} + std::chrono::hours(1)) {}
  LoopTime Now() override;
  uint64_t AfterFunc(LoopDuration d, std::function<void()> fn) override;
  bool Stop(uint64_t id) override;
  void Advance(LoopDuration d);
  // Timers waiting to run.
  size_t Pending();

 private:
  std::mutex mu_;
  LoopTime now_;
  std::multimap<std::pair<LoopTime, uint64_t>, std::function<void()>> due_;
  std::map<uint64_t, LoopTime> ids_;
  uint64_t next_ = 1;
};

// A repeating timer over a LoopClock: `fn` every `period` until Stop (or destruction).
class LoopTicker {
 public:
  LoopTicker(LoopClock& clock, LoopDuration period, std::function<void()> fn);
  ~LoopTicker() { Stop(); }
  // After Stop no run starts and none is still going (unless Stop is called from the run itself).
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;
  void Stop();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace pellix::tui
