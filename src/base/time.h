// Wall-clock times in the RFC 3339 forms the records use, and an injectable clock for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A point in time with the zone offset it was read or made in (seconds east of UTC).
struct ZonedTime {
  SysTime time;
  int offset_seconds = 0;
};

// RFC 3339 with whole seconds: "2026-01-02T03:04:05Z" (UTC) or "...+02:00" (offset).
std::string FormatRFC3339(SysTime t, int offset_seconds = 0);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(SysTime t, int offset_seconds = 0);
// Parses either form (fraction optional, "Z" or "+hh:mm"/"-hh:mm"; upper-case "T" and "Z" only,
// as Go's time.RFC3339 parse). Digits beyond nine in the fraction are truncated.
Result<ZonedTime> ParseRFC3339(std::string_view s);

// `t` as RFC 3339 in the local zone ("2026-01-02T04:04:05+01:00"); nano adds the fraction.
std::string FormatLocalRFC3339(SysTime t, bool nano = false);

// UTC in the fixed-width form that begins generated record ids ("20250102T030405.000000001Z"):
// all nine fractional digits, so ids sort by creation time. Defined for every SysTime, the first
// and last instants of the nanosecond range (years 1677 and 2262) included.
std::string FormatIDTime(SysTime t);

// The local zone's offset at `t`, in seconds east of UTC.
int LocalOffsetSeconds(SysTime t);

// Injectable clock: Now() and Sleep() go through it, so tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};
// The real clock (process-wide instance).
Clock& RealClock();

// A clock tests move by hand. Safe to read and advance from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start), mono_() {}
  SysTime Now() override { std::lock_guard lk(mu_); return now_; }
  std::chrono::steady_clock::time_point Monotonic() override { std::lock_guard lk(mu_); return mono_; }
  void Advance(std::chrono::nanoseconds d) { std::lock_guard lk(mu_); now_ += d; mono_ += d; }
  // Sets the wall time; the monotonic reading is left alone (it never goes back).
  void Set(SysTime t) { std::lock_guard lk(mu_); now_ = t; }
 private:
  std::mutex mu_;
  SysTime now_;
  std::chrono::steady_clock::time_point mono_;
};

SysTime Now();  // RealClock().Now()

}  // namespace talmo::base
