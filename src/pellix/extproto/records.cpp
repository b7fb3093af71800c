#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "pellix/extproto/frames.h"

namespace pellix::extproto {

std::string NewCorrelationID() {
  static std::mutex mu;
  static int64_t last = -1;
  constexpr int64_t kDay = 86'400'000'000;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  int64_t v = (int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1'000'000 + micros;
  {
    std::lock_guard lock(mu);
    // Within one microsecond (or a clock step back) take the next unused value; a jump back of
    // more than an hour is a new day.
    if (last >= 0 && v <= last && last - v < int64_t{3600} * 1'000'000) v = (last + 1) % kDay;
    last = v;
  }
  int64_t s = v / 1'000'000;
  return fmt::format("{:02}{:02}{:02}{:06}", s / 3600, (s / 60) % 60, s % 60, v % 1'000'000);
}

}  // namespace pellix::extproto
