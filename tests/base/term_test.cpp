#include "base/term.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/fd.h"

namespace talmo::base::term {
namespace {

using namespace std::chrono_literals;

TEST(TermDevice, PipesAreNoTerminals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(IsTerminal(r.get()));
  EXPECT_FALSE(GetMode(r.get()).has_value());
  EXPECT_FALSE(MakeRaw(r.get()).has_value());
  EXPECT_EQ(WindowSize(r.get()), std::nullopt);

  EXPECT_EQ(*ReadByteTimeout(r.get(), 1ms), std::nullopt);
  ASSERT_EQ(::write(w.get(), "ab", 2), 2);
  EXPECT_EQ(*ReadByteTimeout(r.get(), 0ms), std::optional<unsigned char>('a'));
  EXPECT_EQ(*ReadByte(r.get()), 'b');
  w.Reset();
  EXPECT_EQ(ReadByte(r.get()).error().Text(), "EOF");
  EXPECT_FALSE(ReadByteTimeout(-1, 1ms).has_value());
}

// Counts calls per subscriber and lets the test wait for a number of them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int a = 0, b = 0;
  void Bump(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(const int& n, int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
};

TEST(TermResize, EverySubscriberIsCalledUntilDropped) {
  Calls calls;
  auto a = WatchResize([&] { calls.Bump(calls.a); });
  auto b = WatchResize([&] { calls.Bump(calls.b); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  ASSERT_TRUE(calls.WaitFor(calls.a, 1));
  ASSERT_TRUE(calls.WaitFor(calls.b, 1));

  a->reset();
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  ASSERT_TRUE(calls.WaitFor(calls.b, 2));
  {
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.a, 1);
  }
  b->reset();
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);

  // A subscription dropped from inside its own callback does not wait for itself.
  std::unique_ptr<ResizeSubscription> self;
  Calls again;
  std::mutex mu;
  auto made = WatchResize([&] {
    std::lock_guard lock(mu);
    self.reset();
    again.Bump(again.a);
  });
  ASSERT_TRUE(made.has_value());
  {
    std::lock_guard lock(mu);
    self = std::move(*made);
  }
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  ASSERT_TRUE(again.WaitFor(again.a, 1));
}

}  // namespace
}  // namespace talmo::base::term
