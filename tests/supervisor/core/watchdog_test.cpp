/*
 * Checks how the watchdog turns idle time, total run time and recent output lines into a verdict
 * and a reason. Time moves only through clock_.Advance, so each limit can be hit to the second
 * without waiting.
 */
#include "supervisor/core/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/time.h"
#include "supervisor/core/clock.h"

namespace talmo::supervisor {
namespace {

using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  // clock_ is declared before scoped_, so it is built first and destroyed last, after scoped_ has
  // let go of it.
  WatchdogTest() : clock_(base::SysTime(std::chrono::seconds(1772359200))), scoped_(clock_) {}
  base::FakeClock clock_;
  ScopedClock scoped_;
};

TEST_F(WatchdogTest, ClassifiesCeilingActivityAndSignatures) {
  auto w = NewWatchdog(120, 3600, 0);
  auto v = w->Classify();
  EXPECT_EQ(v.Verdict, "no_action");
  EXPECT_EQ(v.Reason, "");

  clock_.Advance(120s);  // idle for exactly the timeout, no lines
  v = w->Classify();
  EXPECT_EQ(v.Verdict, "backoff_to_next_agent");
  EXPECT_EQ(v.Reason, "idle timeout exceeded with no error signature");

  w->Observe("Traceback (most recent call last):");
  EXPECT_EQ(w->Classify().Verdict, "no_action");  // the line counts as activity

  clock_.Advance(121s);
  v = w->Classify();
  EXPECT_EQ(v.Verdict, "retry_same_agent");
  EXPECT_EQ(v.Reason, "error signature detected: PY_TRACEBACK");

  // Now 120 + 121 + 3600 = 3841 s have passed. The idle timeout and the traceback apply as well,
  // so the ceiling must be tested first.
  clock_.Advance(3600s);
  v = w->Classify();
  EXPECT_EQ(v.Verdict, "session_ceiling_exceeded");
  EXPECT_EQ(v.Reason, "absolute wall-clock cap exceeded");
}

TEST_F(WatchdogTest, OnlyTheLastTwentyLinesAreTested) {
  auto w = NewWatchdog(0, 0, 256);
  w->Observe("HTTP 429 from the provider");
  // Twenty newer lines push the 429 line out of the window.
  for (int i = 0; i < 20; ++i) w->Observe("working " + std::to_string(i));
  EXPECT_EQ(w->Classify().Verdict, "backoff_to_next_agent");
  w->Observe("fatal error: out of memory");  // GO_FATAL comes before OOM in the set
  EXPECT_EQ(w->Classify().Reason, "error signature detected: GO_FATAL");
}

// A ceiling of 0 turns the cap off, and 365 idle days stay below the 400-day timeout.
TEST_F(WatchdogTest, NoCeilingMeansNone) {
  auto w = NewWatchdog(400 * 86400, 0, 1);
  clock_.Advance(24h * 365);
  EXPECT_EQ(w->Classify().Verdict, "no_action");
}

}  // namespace
}  // namespace talmo::supervisor
