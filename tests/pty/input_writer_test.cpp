#include "pty/input_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <span>

namespace talmo::pty {
namespace {

using namespace std::chrono_literals;

// Takes at most `room` bytes until more room is given; records what it took, in order.
class GatedSession : public TerminalSession {
 public:
  explicit GatedSession(size_t room) : room_(room) {}
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view d) override { return WriteWithin(d, 0ms); }
  base::Result<size_t> WriteWithin(std::string_view d, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    if (fail_) return base::Fail("write: input/output error");
    const size_t n = std::min(room_, d.size());
    room_ -= n;
    taken_.append(d.substr(0, n));
    cv_.notify_all();
    return n;
  }
  base::Result<void> Resize(int, int) override { return {}; }
  int PID() const override { return 1; }
  WaitResult Wait() override { return {}; }
  base::Result<void> Interrupt(const base::Context&) override { return {}; }
  base::Result<void> Stop(const base::Context&) override { return {}; }
  base::Result<void> Kill() override { return {}; }
  base::Result<void> Close() override { return {}; }

  void Give(size_t n, bool fail = false) {
    std::lock_guard lk(mu_);
    room_ += n;
    fail_ = fail;
  }
  std::string Taken() {
    std::lock_guard lk(mu_);
    return taken_;
  }
  // Waits (bounded) until `want` bytes were taken.
  std::string TakenWhen(size_t want) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return taken_.size() >= want; });
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t room_;
  bool fail_ = false;
  std::string taken_;
};

TEST(InputWriter, WritesAtOnceWhatFitsAndKeepsTheOrderOfTheRest) {
  auto s = std::make_shared<GatedSession>(4);
  InputWriter w(s, {.input = 64, .replies = 8});
  ASSERT_TRUE(w.Write("hello"));  // "hell" at once, "o" waits
  EXPECT_EQ(s->Taken(), "hell");
  EXPECT_TRUE(w.Reply("\x1b[1;1R"));
  ASSERT_TRUE(w.Write("\r"));
  EXPECT_EQ(w.Queued(), 8u);
  // Replies beyond their room are dropped; typed bytes beyond theirs fail and are not taken.
  EXPECT_FALSE(w.Reply("\x1b[1;1R"));
  auto full = w.Write(std::string(64, 'x'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "input queue full");
  s->Give(100);
  EXPECT_EQ(s->TakenWhen(12), "hello\x1b[1;1R\r");

  // More than the room is refused whole, even where the child could take part of it at once:
  // half a paste or half a reply sequence never reaches it.
  auto roomy = std::make_shared<GatedSession>(100);
  InputWriter small(roomy, {.input = 4, .replies = 4});
  EXPECT_FALSE(small.Write("hello"));
  EXPECT_FALSE(small.Reply("\x1b[1;1R"));
  EXPECT_EQ(roomy->Taken(), "");
}

TEST(InputWriter, AQueuedWriteErrorIsReportedOnceAndDropsTheQueue) {
  auto s = std::make_shared<GatedSession>(0);
  InputWriter w(s);
  ASSERT_TRUE(w.Write("abc"));
  s->Give(0, true);
  // The task meets the error on its next try; the next typed bytes report it, once.
  base::Result<void> r;
  for (int i = 0; i < 1000 && r; ++i) {
    std::this_thread::sleep_for(1ms);
    if (w.Queued() == 0) r = w.Write("");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write: input/output error");
  EXPECT_EQ(w.Queued(), 0u);
  s->Give(10, false);
  EXPECT_TRUE(w.Write("d"));
  EXPECT_EQ(s->Taken(), "d");
}

// A child that floods its output with cursor-position queries and never reads its input: the
// caller's writes return at once whatever the child does, and ending the writer does not wait on it.
TEST(InputWriter, AChildThatNeverReadsHoldsNoCaller) {
  StartOptions o;
  o.Path = "/bin/sh";
  o.Args = {"-c", "stty raw -echo; echo ready; sleep 30"};
  auto started = StartTerminal(o);
  ASSERT_TRUE(started);
  auto s = *started;
  std::string seen;
  std::array<char, 256> buf;
  while (seen.find("ready") == std::string::npos) {
    auto n = s->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    seen.append(buf.data(), *n);
  }
  {
    InputWriter w(s, {.input = 1 << 16, .replies = 1 << 12});
    int dropped = 0;
    for (int i = 0; i < 100000; ++i) dropped += w.Reply("\x1b[24;80R") ? 0 : 1;
    EXPECT_EQ(w.DroppedReplies(), static_cast<uint64_t>(dropped));
    EXPECT_GT(dropped, 0);
    EXPECT_LE(w.Queued(), size_t{1 << 12});
  }  // the writer stops while its write still waits on the child
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace talmo::pty
