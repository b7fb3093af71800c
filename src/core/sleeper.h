// Waiting between attempts, behind an interface so tests run back-off schedules without real
// waiting.
#pragma once

#include <chrono>
#include <memory>

#include "base/sync.h"

namespace talmo::core {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d` or until `ctx` is done, whichever comes first; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// Really waits, waking at once when the context ends.
std::shared_ptr<Sleeper> RealSleeper();

}  // namespace talmo::core
