#include "base/term.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "base/fd.h"
#include "base/term_line.h"

namespace talmo::base::term {
namespace {

using namespace std::chrono_literals;

// The prefix is read off eight bytes at a time, the end of the text included: every stopping
// byte at every position of every length must give what a byte loop gives.
TEST(PrintableASCIIPrefix, StopsWhereAByteLoopStops) {
  const unsigned char stops[] = {0x00, 0x09, 0x1b, 0x1f, 0x20, 0x7f, 0x80, 0xc3, 0xff};
  for (bool stop_at_blank : {false, true}) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t pos = 0; pos <= len; ++pos) {
        for (unsigned char stop : stops) {
          std::string text(len, 'a');
          if (len > 0) text[len / 2] = '~';  // 0x7e, the last printable byte
          if (pos < len) text[pos] = static_cast<char>(stop);
          size_t want = 0;
          while (want < len) {
            const unsigned char c = static_cast<unsigned char>(text[want]);
            if (c < (stop_at_blank ? 0x21 : 0x20) || c > 0x7e) break;
            ++want;
          }
          EXPECT_EQ(PrintableASCIIPrefix(text, stop_at_blank), want)
              << len << " " << pos << " " << int{stop} << " " << stop_at_blank;
        }
      }
    }
  }
  // A text inside a larger buffer ends where its view ends, not at the bytes after it.
  const std::string buffer = "abcdefghijklmnop";
  EXPECT_EQ(PrintableASCIIPrefix(std::string_view(buffer).substr(3, 10)), 10u);
}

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

TEST(TermLine, OffATerminalALineIsReadAsItComes) {
  std::istringstream in("  secret \nlast");
  std::ostringstream prompt;
  EXPECT_EQ(ReadLineNoEcho(in, prompt, "Password: ").value(), "  secret ");
  EXPECT_EQ(prompt.str(), "Password: ");  // no line break: the user's own was echoed
  // Input ending before a line break is no answer.
  EXPECT_EQ(ReadLineNoEcho(in, prompt, "").error().Text(), "unexpected end of input");
  EXPECT_EQ(ReadLineNoEcho(in, prompt, "").error().kind(), ErrorKind::kIO);
}

// A terminal whose echo cannot be switched off is refused, its settings left as they were; off a
// terminal there is nothing to hide.
TEST(TermLine, EchoThatStaysOnIsRefused) {
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  Fd master(m), slave(s);
  auto echoing = [&] {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());
  const auto fails = [](int, const Mode&) -> Result<void> { return Fail("tcsetattr: input/output error"); };
  const auto ignores = [](int, const Mode&) -> Result<void> { return {}; };
  for (const auto& apply : {std::function<Result<void>(int, const Mode&)>(fails),
                            std::function<Result<void>(int, const Mode&)>(ignores)}) {
    auto r = HideEcho(slave.get(), apply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kUnsupported);
    EXPECT_EQ(r.error().Text().rfind("echo cannot be switched off on this terminal (", 0), 0u) << r.error().Text();
    EXPECT_TRUE(echoing());
  }
  auto hidden = HideEcho(slave.get(), [](int fd, const Mode& mode) { return SetMode(fd, mode); });
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Text();
  ASSERT_TRUE(hidden->has_value());
  EXPECT_FALSE(echoing());
  ASSERT_TRUE(SetMode(slave.get(), **hidden).has_value());
  EXPECT_TRUE(echoing());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd r(pipe_fds[0]), w(pipe_fds[1]);
  auto none = HideEcho(r.get(), fails);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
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

// Raw mode set in a child process that then ends some way; the pseudo-terminal's settings show
// whether they were put back.
int g_child_tty = -1;

class RawModeEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    int m = -1, s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master = Fd(m);
    slave = Fd(s);
    g_child_tty = s;
    ASSERT_TRUE(Canonical(s));
  }
  static bool Canonical(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }
  // Runs `before`, makes the terminal raw, runs `end` in a child; returns the wait status.
  template <typename B, typename E>
  int RunChild(B before, E end) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      before();
      if (!MakeRaw(slave.get())) ::_exit(90);
      if (Canonical(slave.get())) ::_exit(91);
      end();
      ::_exit(92);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  Fd master, slave;
};

TEST_F(RawModeEnds, RestoredWhenASignalEndsTheProcess) {
  const int status = RunChild([] {}, [] { ::raise(SIGTERM); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Canonical(slave.get()));
}

// The exit case runs in a fresh copy of this program: exit() in a forked child would run the
// destructors of statics whose threads the fork left behind.
TEST(RawModeChild, ExitWhileRaw) {
  const char* fd = std::getenv("TALMO_TERM_CHILD_TTY");
  if (!fd) GTEST_SKIP() << "run by RawModeEnds.RestoredOnExit in a process of its own";
  if (!MakeRaw(std::atoi(fd))) ::_exit(90);
  std::exit(7);
}

TEST_F(RawModeEnds, RestoredOnExit) {
  const std::string fd = std::to_string(slave.get());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TALMO_TERM_CHILD_TTY", fd.c_str(), 1);
    const char* argv[] = {"base_test", "--gtest_filter=RawModeChild.ExitWhileRaw", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(Canonical(slave.get()));
}

TEST_F(RawModeEnds, TheProcessesOwnHandlerRunsAfterTheRestore) {
  const int status = RunChild(
      [] {
        struct sigaction sa{};
        sa.sa_handler = [](int) { ::_exit(Canonical(g_child_tty) ? 33 : 34); };
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGHUP, &sa, nullptr);
      },
      [] { ::raise(SIGHUP); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 33);
}

TEST_F(RawModeEnds, SettingTheModeBackDisarms) {
  auto saved = MakeRaw(slave.get());
  ASSERT_TRUE(saved.has_value());
  struct sigaction during{};
  ::sigaction(SIGTERM, nullptr, &during);
  EXPECT_NE(during.sa_handler, SIG_DFL);
  ASSERT_TRUE(SetMode(slave.get(), *saved).has_value());
  struct sigaction after{};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  EXPECT_TRUE(Canonical(slave.get()));
}

}  // namespace
}  // namespace talmo::base::term
