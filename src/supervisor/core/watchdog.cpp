/*
 * Turns two timers and the stored output lines into one verdict on a run. Observe stores a line
 * and restarts the idle timer; Classify only reads.
 */
#include "supervisor/core/watchdog.h"

#include <limits>

#include "supervisor/core/clock.h"

namespace talmo::supervisor {

namespace {

constexpr int kDefaultRing = 256;
constexpr size_t kLinesTested = 20;

}  // namespace

// lastActivity_ copies start_, so a run that prints nothing is idle from construction; start_ must
// stay declared first.
Watchdog::Watchdog(int64_t idleTimeoutSecs, int64_t ceilingSecs, int ringCapacity)
    : ring_(static_cast<size_t>(ringCapacity < 1 ? kDefaultRing : ringCapacity)),
      signatures_(watchtower::DefaultSignatures()),
      start_(CurrentClock().Monotonic()),
      lastActivity_(start_),
      idleTimeout_(SecondsDuration(idleTimeoutSecs)),
      ceiling_(SecondsDuration(ceilingSecs)) {}

void Watchdog::Observe(std::string line) {
  std::lock_guard lk(mu_);
  ring_.Push(std::move(line));
  lastActivity_ = CurrentClock().Monotonic();
}

WatchdogVerdict Watchdog::Classify() const {
  std::lock_guard lk(mu_);
  const auto now = CurrentClock().Monotonic();
  // Tested first, so the ceiling wins even while output still arrives; zero or less turns it off.
  if (ceiling_ > std::chrono::nanoseconds::zero() && now - start_ >= ceiling_) {
    return {std::string(kVerdictSessionCeilingExceeded), "absolute wall-clock cap exceeded"};
  }
  // With a 60 s timeout, 59 s of silence ends here and 60 s goes on to the signatures.
  if (now - lastActivity_ < idleTimeout_) return {std::string(kVerdictNoAction), ""};
  for (const std::string& line : ring_.Last(kLinesTested)) {
    auto [matched, name] = signatures_.Match(line);
    if (matched) return {std::string(kVerdictRetrySameAgent), "error signature detected: " + name};
  }
  return {std::string(kVerdictBackoffToNextAgent), "idle timeout exceeded with no error signature"};
}

std::unique_ptr<Watchdog> NewWatchdog(int64_t idleTimeoutSecs, int64_t ceilingSecs, int ringCapacity) {
  return std::make_unique<Watchdog>(idleTimeoutSecs, ceilingSecs, ringCapacity);
}

}  // namespace talmo::supervisor
