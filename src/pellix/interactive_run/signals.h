// Termination and hang-up notification for an interactive run. While a TerminationSignals lives,
// SIGTERM and SIGHUP no longer end the process: the handler only writes the signal's number into
// a pipe, and a thread of the object hands it on to a queue of one entry, where the run's signal
// task picks it up. One such object at a time.
#pragma once

#include <csignal>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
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
  base::Fd rd_, wr_, stop_rd_, stop_wr_;
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  bool armed_ = false;
  std::jthread thread_;
};

}  // namespace pellix::interactive_run
