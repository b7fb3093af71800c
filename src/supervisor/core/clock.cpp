/*
 * Holds the process-wide clock pointer, where null stands for the real clock, and converts seconds
 * to nanoseconds with clamping.
 */
#include "supervisor/core/clock.h"

#include <atomic>
#include <limits>

namespace talmo::supervisor {

namespace {
std::atomic<base::Clock*> g_clock{nullptr};
}  // namespace

base::Clock& CurrentClock() {
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : base::RealClock();
}

base::Clock* SetClock(base::Clock* clock) {
  base::Clock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &base::RealClock();
}

}  // namespace talmo::supervisor

namespace talmo::supervisor {

std::chrono::nanoseconds SecondsDuration(int64_t secs) {
  // The limit is 9,223,372,036 whole seconds; one more would overflow 64-bit nanoseconds, so
  // larger values become the maximum and those below the negative limit the minimum.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kLimit) return std::chrono::nanoseconds::max();
  if (secs < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(secs);
}

}  // namespace talmo::supervisor
