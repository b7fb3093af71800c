// Signals delivered as calls on the watch's thread; one watch per signal; the old handler back
// after Stop.
#include "base/signal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "base/sync.h"

namespace talmo::base {
namespace {

std::atomic<int> gOldHandlerCalls{0};
extern "C" void OldHandler(int) { gOldHandlerCalls.fetch_add(1); }

TEST(SignalWatch, CallsOnItsThreadOneWatchPerSignalOldHandlerBack) {
  struct sigaction sa {}, prev {};
  sa.sa_handler = OldHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &prev), 0);

  Channel<int> got(4);
  auto w = SignalWatch::Start({SIGUSR1, SIGUSR2}, [&](int sig) { got.Send(sig); });
  ASSERT_TRUE(w) << w.error().Text();
  auto second = SignalWatch::Start({SIGUSR2}, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "signal " + std::to_string(SIGUSR2) + " is already watched");

  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(got.Receive(), std::optional<int>(SIGUSR1));
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(got.Receive(), std::optional<int>(SIGUSR2));
  EXPECT_EQ(gOldHandlerCalls.load(), 0);

  (*w)->Stop();
  (*w)->Stop();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(gOldHandlerCalls.load(), 1);
  // The signals can be watched again.
  EXPECT_TRUE(SignalWatch::Start({SIGUSR2}, nullptr));
  ::sigaction(SIGUSR1, &prev, nullptr);
}

}  // namespace
}  // namespace talmo::base
