// Signals delivered as calls on the watch's thread; one watch per signal; the old handler back
// after Stop.
#include "base/signal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <vector>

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

  EXPECT_EQ((*w)->Caught(), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  // Known from the handler on, before the watch's thread calls.
  EXPECT_EQ((*w)->Caught(), SIGUSR1);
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

// A signal sent to the process just before Stop that no thread has taken yet (here: every thread
// blocks it; in a program, the thread woken for it has not run) is the watch's, not the action of
// the handler put back.
TEST(SignalWatch, SignalWaitingForAThreadAtStopReachesTheWatch) {
  struct sigaction sa {}, prev {};
  sa.sa_handler = OldHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &prev), 0);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);  // the watch's thread inherits it
  const int oldCalls = gOldHandlerCalls.load();

  std::vector<int> got;  // read after Stop joined the watch's thread
  auto w = SignalWatch::Start({SIGUSR1}, [&](int sig) { got.push_back(sig); });
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  (*w)->Stop();
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);  // a signal still waiting runs now

  EXPECT_EQ(got, std::vector<int>{SIGUSR1});
  EXPECT_EQ(gOldHandlerCalls.load(), oldCalls);
  ::sigaction(SIGUSR1, &prev, nullptr);
}

}  // namespace
}  // namespace talmo::base
