// Classifies a stalled or over-long supervisor run for the failure report: past the wall-clock
// ceiling, still active, stalled on a recognised failure line, or simply idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "watchtower/ring_buffer.h"
#include "watchtower/signatures.h"

namespace talmo::supervisor {

inline constexpr std::string_view kVerdictSessionCeilingExceeded = "session_ceiling_exceeded";
inline constexpr std::string_view kVerdictNoAction = "no_action";
inline constexpr std::string_view kVerdictRetrySameAgent = "retry_same_agent";
inline constexpr std::string_view kVerdictBackoffToNextAgent = "backoff_to_next_agent";

struct WatchdogVerdict {
  std::string Verdict;
  std::string Reason;
};

// Times are measured on the supervisor clock (clock.h). Every operation holds the lock.
class Watchdog {
 public:
  // idleTimeoutSecs and ceilingSecs (0: none) in seconds; a ring capacity below 1 gives 256.
  Watchdog(int64_t idleTimeoutSecs, int64_t ceilingSecs, int ringCapacity);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Keeps one line of agent output and counts it as activity.
  void Observe(std::string line);
  WatchdogVerdict Classify() const;

 private:
  mutable std::mutex mu_;
  watchtower::RingBuffer ring_;
  watchtower::SignatureSet signatures_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastActivity_;
  std::chrono::nanoseconds idleTimeout_;
  std::chrono::nanoseconds ceiling_;
};

std::unique_ptr<Watchdog> NewWatchdog(int64_t idleTimeoutSecs, int64_t ceilingSecs, int ringCapacity);

}  // namespace talmo::supervisor
