// Termination and hang-up notification for an interactive run. While a TerminationSignals lives,
// SIGTERM and SIGHUP no longer end the process: they arrive on a queue of one entry (through a
// base::SignalWatch), where the run's signal task picks them up. One such object at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/signal_watch.h"
#include "base/sync.h"

namespace pellix::interactive_run {

namespace base = talmo::base;

class TerminationSignals {
 public:
  // Installs the handlers; fails when another object holds them or the pipe cannot be made.
  static base::Result<std::unique_ptr<TerminationSignals>> Notify();
  // Stop().
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The queue the signals arrive on (capacity 1; a second signal while one waits is dropped).
  // Closed by Stop.
  std::shared_ptr<base::Channel<int>> Signals() const { return signals_; }
  // Puts the handlers that were there before back and ends the notification. Idempotent.
  void Stop();

 private:
  TerminationSignals() = default;

  std::shared_ptr<base::Channel<int>> signals_ = std::make_shared<base::Channel<int>>(1);
  std::unique_ptr<base::SignalWatch> watch_;
};

}  // namespace pellix::interactive_run
