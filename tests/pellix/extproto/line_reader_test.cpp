/*
 * Feeds LineReader from pipes to check line splitting, the length limit and the deadline. Next has
 * three outcomes: an error, an empty optional at the end of input, or a line without its line
 * ending.
 */
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "pellix/extproto/line_reader.h"

namespace pellix::extproto {
namespace {

using talmo::base::Fd;

// Writes `data` into a pipe from a thread and reads it back with a LineReader.
struct PipeFeed {
  Fd r, w;
  // Declared last so that it is joined first, while the descriptors it uses are still open.
  std::jthread writer;
  explicit PipeFeed(std::string data) {
    ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
    // A separate thread is needed because data larger than the pipe would block a write made
    // before reading starts.
    writer = std::jthread([this, d = std::move(data)] {
      size_t off = 0;
      while (off < d.size()) {
        ssize_t n = ::write(w.get(), d.data() + off, d.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Closing the writing end is what lets the reader see the end of input.
      w.Reset();
    });
  }
};

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  // "c\r\r" loses only one carriage return, the empty line is kept, and "last" counts although no
  // line feed follows it.
  PipeFeed feed("a\r\nb\n\nc\r\r\nlast");
  LineReader lr(feed.r.get());
  for (const char* want : {"a", "b", "", "c\r", "last"}) {
    auto l = lr.Next();
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(l->has_value());
    EXPECT_EQ(**l, want);
  }
  auto end = lr.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(LineReader, FourMebibyteLimitHoldsLineAndLineFeed) {
  // With its line feed this is exactly kMaxLineBuffer bytes, the longest that passes; the added
  // "y" below is one too many.
  std::string fits(kMaxLineBuffer - 1, 'x');
  {
    PipeFeed feed(fits + "\nnext\n");
    LineReader lr(feed.r.get());
    auto l = lr.Next();
    ASSERT_TRUE(l.has_value() && l->has_value());
    EXPECT_EQ((*l)->size(), fits.size());
    auto n = lr.Next();
    ASSERT_TRUE(n.has_value() && n->has_value());
    EXPECT_EQ(**n, "next");
  }
  {
    PipeFeed feed(fits + "y\n");
    LineReader lr(feed.r.get());
    auto l = lr.Next();
    EXPECT_FALSE(l.has_value());
    feed.r.Reset();  // lets the writer finish
  }
}

TEST(LineReader, DeadlineBoundsTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  LineReader lr(r.get());
  // The writing end stays open and silent, so neither data nor end of input can end the wait.
  auto l = lr.Next(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "timed out");
}

}  // namespace
}  // namespace pellix::extproto
