// Signals turned into calls on a thread: while a SignalWatch lives, the given signals no longer
// act as before; their handler only writes the signal's number into a pipe, and a thread of the
// watch calls `on_signal` with it, so the call may lock, allocate and block. The handlers that
// were there before come back when the watch stops.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace talmo::base {

class SignalWatch {
 public:
  // Fails when one of the signals is already watched or the pipes cannot be made.
  static Result<std::unique_ptr<SignalWatch>> Start(std::vector<int> signals, std::function<void(int sig)> on_signal);
  // Stop().
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // One of the signals caught since the watch started (0: none), known as the handler runs,
  // before the thread's call.
  int Caught() const;

  // Puts the old handlers back, then ends and joins the thread. Every signal caught before, also
  // one sent to the process that no thread had taken yet, is called first. Idempotent.
  void Stop();

 private:
  struct Impl;
  SignalWatch();
  std::unique_ptr<Impl> impl_;
};

class Context;

// SIGINT and SIGTERM cancel `ctx` while the returned watch lives; none (and no cancelling) when
// they are already watched or the watch cannot be set up.
std::unique_ptr<SignalWatch> CancelOnInterrupt(const Context& ctx);

}  // namespace talmo::base
