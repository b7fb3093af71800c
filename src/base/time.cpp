/*
 * Converts between a 64-bit count of nanoseconds since 1970 and civil date text. Formatting splits
 * the count into whole seconds and a fraction, shifts the seconds by the zone offset, then turns
 * days into year, month and day. Parsing checks each field in place, turns the date back into days
 * and rebuilds the count with overflow checks. Both directions round towards the past, so instants
 * before 1970 keep a non-negative time of day and fraction.
 */
#include "base/time.h"

#include <ctime>

namespace talmo::base {

namespace {

// Days since 1970-01-01 to civil date and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Day 0 becomes 0000-03-01: with years starting in March, the leap day falls at the end and
  // shifts no later month.
  z += 719468;
  // An era is 400 years, 146097 days. Division truncates towards zero, so negative days are
  // lowered first: z = -1 gives era -1 and day 146096 of it.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. Day 306 gives (1530 + 2) / 153 = 10, which is January, and the
  // next line makes it the 1st.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the March before. 1970-01-01 becomes year
  // 1969, day 306: era 4, day 135080 of it, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked.
unsigned DaysIn(unsigned m, int64_t y) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return kDays[m - 1];
}

void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Adding 1 before negating keeps the lowest int64_t from overflowing; -5 goes through 4 to 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// A time's civil date and time of day in a zone.
struct Civil {
  int64_t year;
  unsigned month, day;
  int64_t second_of_day;  // 0 to 86399
  int64_t nanos;          // 0 to 999999999
};

// Splits `t` without leaving whole seconds: the day an instant at either end of the nanosecond
// range falls on begins or ends beyond that range, so it cannot be reached in nanoseconds (as
// std::chrono::floor<days> does), and the offset added to the nanosecond count could overflow.
Civil ToCivil(SysTime t, int offset_seconds) {
  const int64_t ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t frac = ns_total % 1'000'000'000;
  // Remainders take the sign of the dividend, so one nanosecond before 1970 arrives as 0 s and -1
  // ns and becomes -1 s and 999999999 ns. The day split below does the same, giving 23:59:59 on
  // 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  secs += offset_seconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.second_of_day = sod;
  c.nanos = frac;
  return c;
}

std::string Format(SysTime t, int offset_seconds, bool nano) {
  const Civil c = ToCivil(t, offset_seconds);
  const int64_t sod = c.second_of_day;
  std::string out;
  out.reserve(36);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, sod % 60, 2);
  if (nano && c.nanos != 0) {
    char digits[10];
    int64_t f = c.nanos;
    // Filled from the right, so leading zeros survive: 1500 ns is "000001500" and prints as
    // ".0000015".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written; the divisions need a positive value, so -19800 prints "-05:30".
    if (off < 0) off = -off;
    // Go writes hours and minutes only; a seconds part of the offset is dropped.
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    AppendPadded(out, off / 60 % 60, 2);
  }
  return out;
}

// Parses s[pos, pos+len) as decimal within [lo, hi].
bool ParseNum(std::string_view s, size_t pos, size_t len, int64_t lo, int64_t hi, int64_t* out) {
  // `*out` is written only on success. Signs and blanks fail, as digits alone are accepted.
  if (pos + len > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t, int offset_seconds) { return Format(t, offset_seconds, false); }

std::string FormatRFC3339Nano(SysTime t, int offset_seconds) { return Format(t, offset_seconds, true); }

std::string FormatLocalRFC3339(SysTime t, bool nano) {
  return Format(t, LocalOffsetSeconds(t), nano);
}

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Error("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid format",
                      ErrorKind::kInvalid));
  };
  // The shortest valid form, ending in "Z", has 20 characters, so the separators indexed below are
  // in bounds.
  if (s.size() < 20) return bad();
  int64_t year, month, day, hour, min, sec;
  if (!ParseNum(s, 0, 4, 0, 9999, &year) || s[4] != '-' || !ParseNum(s, 5, 2, 1, 12, &month) ||
      s[7] != '-' || !ParseNum(s, 8, 2, 1, 31, &day) || s[10] != 'T' ||
      !ParseNum(s, 11, 2, 0, 23, &hour) || s[13] != ':' || !ParseNum(s, 14, 2, 0, 59, &min) ||
      s[16] != ':' || !ParseNum(s, 17, 2, 0, 59, &sec)) {
    return bad();
  }
  // Must follow the month check, since DaysIn indexes by month.
  if (day > DaysIn(static_cast<unsigned>(month), year)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Further digits are consumed but not counted, which truncates rather than rounds.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  std::string_view zone = s.substr(pos);
  int offset = 0;
  if (zone != "Z") {
    int64_t zh, zm;
    // The exact length also rejects a missing zone and text after it.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !ParseNum(zone, 1, 2, 0, 23, &zh) || !ParseNum(zone, 4, 2, 0, 59, &zm)) {
      return bad();
    }
    offset = static_cast<int>(zh * 3600 + zm * 60);
    if (zone[0] == '-') offset = -offset;
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // SysTime counts nanoseconds in 64 bits (years 1677 to 2262); times outside fail rather than
  // wrap. Before 1970 the fraction is borrowed from the seconds, so the earliest instant fits.
  const bool borrow = secs < 0 && nsec > 0;
  int64_t ns = 0;
  // With -1 s and 999999999 ns, the borrow computes 0 - 1 = -1 ns. Without it, the earliest
  // seconds value would overflow in the multiplication before its fraction could bring it back
  // into range.
  if (__builtin_mul_overflow(borrow ? secs + 1 : secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, borrow ? nsec - 1'000'000'000 : nsec, &ns)) {
    return Fail(Error("parsing time \"" + std::string(s) + "\": time out of range",
                      ErrorKind::kInvalid));
  }
  ZonedTime out;
  out.time = SysTime(std::chrono::nanoseconds(ns));
  out.offset_seconds = offset;
  return out;
}

int LocalOffsetSeconds(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  // Rounds down before 1970, as ToCivil does, so the zone is looked up for the second that holds
  // `t`.
  time_t secs = static_cast<time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
  struct tm tm {};
  // A time the C library cannot convert is treated as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

namespace {
class RealClockImpl final : public Clock {
 public:
  SysTime Now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& RealClock() {
  // Built on first use; initialization is thread-safe, and callers share the one instance.
  static RealClockImpl clock;
  return clock;
}

SysTime Now() { return RealClock().Now(); }

std::string FormatIDTime(SysTime t) {
  const Civil c = ToCivil(t, 0);
  std::string out;
  out.reserve(26);
  AppendPadded(out, c.year, 4);
  AppendPadded(out, c.month, 2);
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.second_of_day / 3600, 2);
  AppendPadded(out, c.second_of_day / 60 % 60, 2);
  AppendPadded(out, c.second_of_day % 60, 2);
  out.push_back('.');
  // Trailing zeros must stay: with them dropped, ".5Z" would sort after ".51Z", because "Z"
  // follows the digits in ASCII.
  AppendPadded(out, c.nanos, 9);
  out.push_back('Z');
  return out;
}

}  // namespace talmo::base
