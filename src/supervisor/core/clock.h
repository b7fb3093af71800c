// The one clock the reducer and NewState read (and the watchdog measures with). It is the system
// clock unless a test replaces it.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace talmo::supervisor {

// The clock in force.
base::Clock& CurrentClock();
// Replaces the clock (null restores the system clock) and returns the previous one. Meant for
// tests; the clock must outlive its use.
base::Clock* SetClock(base::Clock* clock);

// Replaces the clock for one scope.
class ScopedClock {
 public:
  explicit ScopedClock(base::Clock& clock) : previous_(SetClock(&clock)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  base::Clock* previous_;
};

}  // namespace talmo::supervisor

namespace talmo::supervisor {

// `secs` seconds as a duration, held at the duration's limits rather than overflowing (the
// values come from policy files).
std::chrono::nanoseconds SecondsDuration(int64_t secs);

}  // namespace talmo::supervisor
