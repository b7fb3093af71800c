/*
 * Exercises FrameWriter on a pipe: order of frames, limits on waiting, closing, and a reader that
 * stalls or goes away. Post only queues a frame, while Write also waits for it until a deadline or
 * the end of a context. The writer is given the pipe's only writing end, so the reader sees the
 * end of input as soon as the writer closes it.
 */
#include "pellix/extensions/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pellix::extensions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talmo::base::Fd;

struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
  }
  // Everything until the writing end is closed.
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(r.get(), buf, sizeof buf);
      // End of input and a read error both end the loop, and what was read so far is returned.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Exactly n bytes.
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    size_t off = 0;
    while (off < n) {
      ssize_t got = ::read(r.get(), out.data() + off, n - off);
      if (got <= 0) break;
      off += static_cast<size_t>(got);
    }
    // Cut to what arrived, so an early end shows as a short string and not as trailing NULs.
    out.resize(off);
    return out;
  }
};

TEST(FrameWriter, WritesInQueueOrderAndClosesAfterDrain) {
  Pipe p;
  FrameWriter w(std::move(p.w));
  std::string want;
  for (int i = 0; i < 1000; ++i) {  // fewer than the queue holds
    std::string line = "frame " + std::to_string(i) + "\n";
    want += line;
    ASSERT_TRUE(w.Post(line));
  }
  // The 1000 lines come to 80 + 810 + 9000 = 9890 bytes, well within a Linux pipe's usual 64 KiB,
  // so this succeeds with nobody reading yet.
  ASSERT_TRUE(w.Write("last\n", Clock::now() + 5s));
  want += "last\n";
  // Needed before ReadAll, which returns only once the writing end is closed.
  w.CloseAfterDrain();
  EXPECT_FALSE(w.Post("late\n"));
  EXPECT_EQ(p.ReadAll(), want);  // ends: the input was closed once drained
}

TEST(FrameWriter, StalledReaderNeverBlocksTheCaller) {
  Pipe p;
  FrameWriter w(std::move(p.w));
  // Nobody reads: the pipe fills, the writer blocks inside a line, the queue fills up.
  const std::string big(100 * 1024, 'x');
  ASSERT_TRUE(w.Post(big + "\n"));
  auto start = Clock::now();
  auto r = w.Write("question\n", Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out");
  size_t accepted = 0;
  talmo::base::Result<void> full;
  while ((full = w.Post("event\n"))) ++accepted;
  EXPECT_EQ(full.error().Text(), "queue full");
  EXPECT_LE(accepted, kMaxQueuedFrames);
  EXPECT_LT(Clock::now() - start, 5s);

  // The line begun is finished, the question that expired in the queue is never written.
  EXPECT_EQ(p.ReadN(big.size() + 1), big + "\n");
  // Six is the length of "event\n", so this asks for just the accepted events and does not block
  // for more.
  std::string rest = p.ReadN(accepted * 6);
  EXPECT_EQ(rest.find("question"), std::string::npos);
  EXPECT_EQ(rest.substr(0, 6), "event\n");
  w.Abort();  // returns although nothing more is read
}

TEST(FrameWriter, AbortUnblocksAWriteInProgress) {
  Pipe p;
  FrameWriter w(std::move(p.w));
  // 1 MiB cannot fit in the pipe and nobody reads, so Abort cannot rely on the line being
  // finished.
  ASSERT_TRUE(w.Post(std::string(1 << 20, 'y') + "\n"));
  auto start = Clock::now();
  w.Abort();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(w.Post("x\n").error().Text(), "input closed");
}

TEST(FrameWriter, ClosedReaderFailsTheWriteAndLaterFrames) {
  Pipe p;
  FrameWriter w(std::move(p.w));
  p.r.Reset();
  auto r = w.Write("hello\n", Clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Broken pipe");
  // The error sticks: Post only queues, yet it reports the failure of the earlier write.
  EXPECT_EQ(w.Post("again\n").error().Text(), "Broken pipe");
}

TEST(FrameWriter, EndedContextEndsTheWait) {
  Pipe p;
  FrameWriter w(std::move(p.w));
  // Fills the pipe so that "q" has to wait behind it.
  ASSERT_TRUE(w.Post(std::string(100 * 1024, 'z') + "\n"));
  auto ctx = talmo::base::Context::WithCancel(talmo::base::Context::Background());
  // Declared after ctx, so the thread is joined before the context it uses is destroyed.
  std::jthread cancel([&] { ctx.Cancel(); });
  // The deadline is far off, so the wait can end early only through the cancelled context.
  auto r = w.Write("q\n", Clock::now() + 30s, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
}

}  // namespace
}  // namespace pellix::extensions
