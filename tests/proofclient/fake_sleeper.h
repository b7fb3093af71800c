// A Sleeper for proof API client tests: records every wait and moves a fake clock instead of
// sleeping; `cancel_at_` makes that wait end as if the caller's context had ended.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/time.h"
#include "core/sleeper.h"

namespace talmo::proofclient {

class FakeSleeper : public core::Sleeper {
 public:
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    if (cancel_at_ && waits_.size() == *cancel_at_) return false;
    clock.Advance(d);
    return !ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::optional<size_t> cancel_at_;
  base::FakeClock clock{base::SysTime{}};

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace talmo::proofclient
