#include "base/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace talmo::base {
namespace {

using namespace std::chrono;

SysTime At(int64_t secs, int64_t nanos = 0) { return SysTime(seconds(secs) + nanoseconds(nanos)); }

TEST(TimeFormat, Golden) {
  struct Case {
    SysTime t;
    int offset;
    const char* whole;
    const char* nano;
  } cases[] = {
      {At(0), 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(1767323045), 0, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {At(1767323045, 500'000'000), 0, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z"},
      {At(1767323045, 123'456'789), 7200, "2026-01-02T05:04:05+02:00", "2026-01-02T05:04:05.123456789+02:00"},
      {At(1767323045, 1'000), -(5 * 3600 + 30 * 60), "2026-01-01T21:34:05-05:30", "2026-01-01T21:34:05.000001-05:30"},
      // Leap day and a time before the epoch.
      {At(951782400), 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {At(-1, 999'999'999), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
  }
}

TEST(TimeParse, RoundTripsAndKeepsOffset) {
  struct Case {
    const char* text;
    SysTime t;
    int offset;
  } cases[] = {
      {"2026-01-02T03:04:05Z", At(1767323045), 0},
      {"2026-01-02T05:04:05.123456789+02:00", At(1767323045, 123'456'789), 7200},
      {"2026-01-01T21:34:05.5-05:30", At(1767323045, 500'000'000), -19800},
      // Digits beyond nanoseconds are cut, as Go does.
      {"2026-01-02T03:04:05.1234567891Z", At(1767323045, 123'456'789), 0},
      {"2000-02-29T00:00:00Z", At(951782400), 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->time, c.t) << c.text;
    EXPECT_EQ(r->offset_seconds, c.offset) << c.text;
  }
}

TEST(TimeParse, RejectsMalformed) {
  const char* bad[] = {
      "",
      "2026-01-02",
      "2026-01-02 03:04:05Z",       // blank instead of T
      "2026-01-02t03:04:05Z",       // lower-case t
      "2026-01-02T03:04:05z",       // lower-case z
      "2026-01-02T03:04:05",        // no zone
      "2026-01-02T03:04:05.Z",      // empty fraction
      "2026-13-02T03:04:05Z",       // month 13
      "2026-02-29T03:04:05Z",       // not a leap year
      "2026-01-02T24:00:00Z",       // hour 24
      "2026-01-02T03:04:60Z",       // leap second
      "2026-01-02T03:04:05+0200",   // offset without colon
      "2026-01-02T03:04:05+02:00x", // trailing text
  };
  for (const char* s : bad) {
    auto r = ParseRFC3339(s);
    EXPECT_FALSE(r.has_value()) << s;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    }
  }
}

TEST(TimeParse, RefusesTimesBeyondNanosecondRange) {
  // Nanoseconds since 1970 in 64 bits reach 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z; beyond that the count used to wrap.
  const char* out_of_range[] = {"0001-01-01T00:00:00.5Z", "9999-12-31T23:59:59Z",
                                "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                                "2262-04-11T23:47:16.854775807-00:01"};
  for (const char* s : out_of_range) {
    auto r = ParseRFC3339(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    EXPECT_EQ(r.error().Text(), "parsing time \"" + std::string(s) + "\": time out of range");
  }
  auto last = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->time.time_since_epoch().count(), INT64_MAX);
  auto first = ParseRFC3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time.time_since_epoch().count(), INT64_MIN);
}

TEST(TimeFormat, OffsetAtTheEndsOfTheRange) {
  // The first and last instants in a zone other than UTC format back to the text they came from.
  for (const char* s : {"2262-04-12T00:47:16.854775807+01:00", "1677-09-20T23:12:43.145224192-01:00"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(t->time, t->offset_seconds), s);
  }
}

TEST(TimeLocal, FormatUsesLocalOffset) {
  SysTime t = At(1767323045);
  EXPECT_EQ(FormatLocalRFC3339(t), FormatRFC3339(t, LocalOffsetSeconds(t)));
  auto back = ParseRFC3339(FormatLocalRFC3339(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->time, t);
}

TEST(FakeClockTest, AdvancesFromOtherThreads) {
  FakeClock clock(At(1000));
  auto mono0 = clock.Monotonic();
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) clock.Advance(milliseconds(1));
    });
  }
  ts.clear();
  EXPECT_EQ(clock.Now(), At(1004));
  EXPECT_EQ(clock.Monotonic() - mono0, seconds(4));
}

}  // namespace
}  // namespace talmo::base

namespace talmo::base {
namespace {

TEST(TimeIDForm, FixedWidthUTCWithNineDigits) {
  // Every instant a SysTime holds has a form, the first and last ones included (the day they fall
  // on begins or ends beyond the nanosecond range, which must not be computed in nanoseconds).
  struct Case {
    SysTime t;
    const char* want;
  } cases[] = {
      {SysTime(std::chrono::seconds(1735787045)) + std::chrono::nanoseconds(1), "20250102T030405.000000001Z"},
      {SysTime(std::chrono::seconds(0)), "19700101T000000.000000000Z"},
      {SysTime(std::chrono::nanoseconds(-1)), "19691231T235959.999999999Z"},
      {SysTime(std::chrono::nanoseconds(INT64_MIN)), "16770921T001243.145224192Z"},
      {SysTime(std::chrono::nanoseconds(INT64_MIN + 1'000'000'000)), "16770921T001244.145224192Z"},
      {SysTime(std::chrono::nanoseconds(INT64_MAX)), "22620411T234716.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIDTime(c.t), c.want) << c.t.time_since_epoch().count();
    // The same instant as the RFC 3339 form gives it.
    std::string rfc = FormatRFC3339Nano(c.t);
    EXPECT_EQ(std::string(c.want).substr(0, 8), rfc.substr(0, 4) + rfc.substr(5, 2) + rfc.substr(8, 2));
  }
}

}  // namespace
}  // namespace talmo::base
