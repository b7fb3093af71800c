/*
 * Formats a time as fixed-width text by splitting it into a calendar day and a time of day.
 */
#include "uievents/id_time.h"

#include <cstdio>

namespace talmo::uievents {

std::string IDTime(base::SysTime t) {
  // Rounds towards the past, so a time before 1970 still leaves a time of day that is not
  // negative.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(t - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02lld.%09lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace talmo::uievents
