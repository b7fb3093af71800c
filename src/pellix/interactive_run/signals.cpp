#include "pellix/interactive_run/signals.h"

#include <csignal>

namespace pellix::interactive_run {

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Notify() {
  std::unique_ptr<TerminationSignals> s(new TerminationSignals());
  // A second signal while one waits is dropped: the run is already ending.
  auto watch = base::SignalWatch::Start({SIGTERM, SIGHUP}, [ch = s->signals_](int sig) { (void)ch->TrySend(sig); });
  if (!watch) return base::Fail(base::Wrap("termination signals", watch.error()));
  s->watch_ = std::move(*watch);
  return s;
}

void TerminationSignals::Stop() {
  if (!watch_) return;
  watch_->Stop();
  watch_.reset();
  signals_->Close();
}

TerminationSignals::~TerminationSignals() { Stop(); }

}  // namespace pellix::interactive_run
