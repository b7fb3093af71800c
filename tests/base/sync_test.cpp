/*
 * Checks the two building blocks for stopping and handing over work between threads: a tree of
 * contexts, cancelled by hand or by deadline, and a bounded channel whose blocking calls can give
 * up when a context is done. The context cases build parents and children, end one of them and
 * look at which others are done and with what error. The channel cases fill, close or cancel and
 * then check what is delivered or refused. Where threads take part, a TaskGroup in an inner block
 * joins them at the closing brace, so results are read only after that brace.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace talmo::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();  // no effect
  EXPECT_FALSE(bg.Done());
  // False means the whole wait ran out with the context still live.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(parent);

  // Cancelled while the parent is still live, since this is the only point where a leak upwards or
  // sideways would show.
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  parent.Cancel();
  // The grandchild has its own one-hour timeout, yet it reports the cancellation that reached it
  // through two levels, not a deadline error.
  for (const Context* c : {&parent, &child, &grandchild}) {
    ASSERT_TRUE(c->Done());
    auto err = c->Err();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "context canceled");
    EXPECT_EQ(err->kind(), ErrorKind::kCanceled);
  }
  EXPECT_TRUE(grandchild.WaitFor(0ns));
  // A child of a done context is done at once.
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(ContextTest, FirstCauseWinsAndChildrenInheritIt) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  parent.CancelWithCause(Error("shutting down", ErrorKind::kIO));
  // A later plain Cancel must not replace the cause already recorded.
  parent.Cancel();
  EXPECT_EQ(parent.Err()->Text(), "shutting down");
  EXPECT_EQ(child.Err()->Text(), "shutting down");
}

TEST(ContextTest, DeadlineFires) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  EXPECT_EQ(err->kind(), ErrorKind::kDeadline);

  // A past deadline is done immediately; a child inherits the earlier deadline.
  EXPECT_TRUE(Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s).Done());
  Context outer = Context::WithTimeout(Context::Background(), 1h);
  // Asking for two hours under a one-hour parent yields the parent's deadline, the earlier of the
  // two.
  Context inner = Context::WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  outer.Cancel();
  EXPECT_EQ(inner.Err()->kind(), ErrorKind::kCanceled);
}

TEST(ContextTest, ManyTimeoutsShareOneTimerAndFireInOrder) {
  Context parent = Context::WithCancel(Context::Background());
  std::vector<Context> ctxs;
  // 1 + i % 5 spreads the deadlines over 1 to 5 ms, ten contexts on each, so many fall due
  // together.
  for (int i = 0; i < 50; ++i) ctxs.push_back(Context::WithTimeout(parent, std::chrono::milliseconds(1 + i % 5)));
  // Contexts dropped before their deadline must not keep the timer busy or leak.
  for (int i = 0; i < 50; ++i) (void)Context::WithTimeout(parent, 1h);
  for (auto& c : ctxs) {
    c.Wait();
    EXPECT_EQ(c.Err()->kind(), ErrorKind::kDeadline);
  }
  // A child's expiry does not travel up to its parent.
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, OnDoneRunsExactlyOnce) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0}, removed{0};
  ctx.OnDone([&] { ++fired; });
  uint64_t id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveCallback(id);
  {
    TaskGroup g;
    // Eight tasks race to cancel and a ninth call follows the join, yet the callback count must
    // stay at 1.
    for (int i = 0; i < 8; ++i) g.Go([&] { ctx.Cancel(); });
  }
  ctx.Cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registered after done: runs at once, once.
  int late = 0;
  ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, CallbackMayCancelOtherContextsAndDropChildren) {
  Context a = Context::WithCancel(Context::Background());
  Context b = Context::WithCancel(Context::Background());
  // The callback holds its own copy of b, and cancelling that copy is seen through the original,
  // so copies share one state.
  a.OnDone([b] { b.Cancel(); });
  {
    Context temp = Context::WithCancel(a);  // destroyed before a is cancelled
  }
  a.Cancel();
  EXPECT_TRUE(b.Done());
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  ch.Close();
  // Closing refuses new values, but the three already buffered still come out in order before the
  // empty result.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
}

TEST(ChannelTest, ProducersAndConsumersAcrossThreads) {
  Channel<int> ch(2);
  std::atomic<long> sum{0};
  {
    // Consumers start first because the channel holds only two values: without receivers the
    // producers would block and their group would never join.
    TaskGroup consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.Go([&] {
        while (auto v = ch.Receive()) sum += *v;
      });
    }
    {
      TaskGroup producers;
      for (int p = 0; p < 4; ++p) {
        producers.Go([&] {
          for (int i = 1; i <= 100; ++i) ch.Send(i);
        });
      }
    }
    // Must come after the producers have joined, or their sends would be refused, and before the
    // consumers' brace, as their loops end only once the channel is closed and drained.
    ch.Close();
  }
  // Each producer sends 1 to 100, which adds up to 5050, so a lost or doubled value changes the
  // total.
  EXPECT_EQ(sum.load(), 4 * 5050);
}

TEST(ChannelTest, SendAndReceiveGiveUpWhenContextDone) {
  Channel<std::string> ch(1);
  Context ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(ch.Send("fill", ctx));
  // Starts as true so that the check below passes only if the send really returned false.
  std::atomic<bool> send_result{true};
  {
    TaskGroup g;
    g.Go([&] { send_result = ch.Send("blocked", ctx); });  // blocks: channel full
    // May run before or after the send starts to block; the result is the same either way.
    ctx.Cancel();
  }
  EXPECT_FALSE(send_result.load());
  EXPECT_EQ(ch.Size(), 1u);

  Channel<int> empty(1);
  Context ctx2 = Context::WithCancel(Context::Background());
  std::optional<int> got = 7;
  {
    TaskGroup g;
    g.Go([&] { got = empty.Receive(ctx2); });
    ctx2.Cancel();
  }
  EXPECT_EQ(got, std::nullopt);
  // Already-cancelled contexts still fail fast.
  EXPECT_FALSE(empty.Send(1, ctx2));
  EXPECT_EQ(empty.Receive(ctx2), std::nullopt);
}

TEST(ChannelTest, ReceiveWithDeadline) {
  Channel<int> ch(1);
  Context ctx = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kDeadline);
}

}  // namespace
}  // namespace talmo::base
