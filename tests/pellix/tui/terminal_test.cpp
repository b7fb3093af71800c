/*
 * Exercises the terminal layer against real pseudo-terminals, plain pipes and a scripted terminal.
 * The ProcTerm tests read modes and signal handlers back from the kernel to check what was set and
 * undone. The background tests follow theme detection: the environment may decide at once,
 * otherwise raw mode is entered, a colour query written, the reply collected until its end or a
 * time-out, and the mode restored. Any failure on that path has to end in the dark theme.
 * Environment, working directory and signal handlers belong to the whole process, so the tests
 * share them.
 */
#include "pellix/tui/terminal.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/fd.h"
#include "pellix/tui/keys.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

using namespace std::chrono_literals;
using talmo::base::Fd;
using talmo::testsupport::ScopedEnv;

// Both ends of an 80x24 pseudo-terminal: the slave is handed to the code under test, the master
// plays the emulator. When openpty fails the descriptors stay unset, so each test asserts the
// slave before using it.
struct Pty {
  Fd master, slave;
  Pty() {
    int m = -1, s = -1;
    winsize ws{24, 80, 0, 0};
    if (::openpty(&m, &s, nullptr, nullptr, &ws) == 0) {
      master = Fd(m);
      slave = Fd(s);
    }
  }
  void Resize(int cols, int rows) const {
    // The kernel structure takes rows first, the reverse of this method's parameters.
    winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    ASSERT_EQ(::ioctl(master.get(), TIOCSWINSZ, &ws), 0);
  }
  void Send(std::string_view s) const {
    ASSERT_EQ(::write(master.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the program wrote to the terminal (output processing is on: LF arrives as CR LF).
  std::string Received(size_t n) const {
    std::string out;
    // Blocks until n bytes have come, as a terminal may deliver them in pieces; an error or end
    // returns what was gathered. Each read is capped at the remainder, so bytes past n stay
    // queued.
    while (out.size() < n) {
      char buf[256];
      const ssize_t r = ::read(master.get(), buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

termios Attr(int fd) {
  termios t{};
  // EXPECT, not ASSERT, because a function that returns a value cannot use the asserting macros.
  // On failure the caller gets zeroed attributes.
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

TEST(ProcTerm, RawModeIsSetAndRestored) {
  Pty pty;
  ASSERT_GE(pty.slave.get(), 0);
  const termios before = Attr(pty.slave.get());
  // The terminal must start cooked and echoing; otherwise the checks that raw mode clears these
  // flags would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  ProcTerm t(pty.slave.get(), pty.slave.get());
  for (int round = 0; round < 2; ++round) {  // may be entered again after a restore
    auto restore = t.EnterRaw();
    ASSERT_TRUE(restore.has_value()) << restore.error().Text();
    const termios raw = Attr(pty.slave.get());
    // ISIG off is what turns Ctrl+C into a plain byte, and ICRNL off is what keeps CR from
    // becoming LF; both are put to the test below.
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);  // output is left alone

    // Bytes arrive one by one, uncooked: CR stays CR, Ctrl+C is a byte.
    pty.Send("a\r\x03");
    EXPECT_EQ(*t.ReadByte(), 'a');
    // Despite its name the timed peek consumes the byte: the next ReadByte returns Ctrl+C, not the
    // CR again.
    EXPECT_EQ(*t.PeekByteTimeout(1s), std::optional<unsigned char>('\r'));
    EXPECT_EQ(*t.ReadByte(), 0x03);
    // A time-out is a successful result holding no byte, which keeps it apart from a read error.
    EXPECT_EQ(*t.PeekByteTimeout(1ms), std::nullopt);

    // EnterRaw only hands out the restoring function; the caller has to run it. The attributes are
    // then compared with the state before the first round, so a change left behind by either round
    // shows up.
    ASSERT_TRUE((*restore)().has_value());
    const termios after = Attr(pty.slave.get());
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc));
  }
}

TEST(ProcTerm, WithoutATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  ProcTerm t(r.get(), w.get());
  auto restore = t.EnterRaw();
  // A pipe has no terminal modes to change, yet entering raw mode succeeds and its restore can be
  // called as usual, so callers need no special case.
  ASSERT_TRUE(restore.has_value());
  EXPECT_TRUE((*restore)().has_value());
  EXPECT_EQ(t.Size(), (TermSize{80, 24}));
  EXPECT_TRUE(t.SetNonblock(true).has_value());
  ASSERT_EQ(*t.Write("xy"), 2u);
  EXPECT_EQ(*t.ReadByte(), 'x');
  EXPECT_EQ(*t.PeekByteTimeout(0s), std::optional<unsigned char>('y'));
  // Both bytes have been read, so closing the only write end puts the reader at end of file. The
  // timed peek has to report that as an error, not as a time-out.
  w.Reset();
  auto end = t.PeekByteTimeout(1s);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Text(), "EOF");
  EXPECT_FALSE(t.ReadByte().has_value());

  ProcTerm absent(-1, -1);
  EXPECT_TRUE(absent.EnterRaw().has_value());
  EXPECT_EQ(absent.Size(), (TermSize{80, 24}));
}

TEST(ProcTerm, ProcessTerminalIgnoresBrokenPipes) {
  auto t = NewProcTerm();
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  // Ignoring SIGPIPE is a setting of the whole process, so it also covers the separate ProcTerm
  // built below.
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // The read end is already closed, so a write has no reader. With the default signal action it
  // would kill the test process instead of returning EPIPE.
  Fd w(p[1]);
  ProcTerm out(-1, w.get());
  auto n = out.Write("x");  // the process lives on and sees the error
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().sys_errno(), EPIPE);
}

TEST(ProcTerm, SizeFollowsTheWindow) {
  Pty pty;
  ASSERT_GE(pty.slave.get(), 0);
  ProcTerm t(pty.slave.get(), pty.slave.get());
  EXPECT_EQ(t.Size(), (TermSize{80, 24}));
  // No signal is sent here, so Size has to ask the kernel again instead of relying on a resize
  // notice.
  pty.Resize(132, 50);
  EXPECT_EQ(t.Size(), (TermSize{132, 50}));
  pty.Resize(0, 0);  // a window that reports no size
  EXPECT_EQ(t.Size(), (TermSize{80, 24}));
}

TEST(ProcTerm, ResizeReachesTheCallbacksInOrder) {
  Pty pty;
  ASSERT_GE(pty.slave.get(), 0);
  // The mutex, condition and list are declared outside the inner block so that they outlive the
  // terminal whose callbacks use them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  {
    ProcTerm t(pty.slave.get(), pty.slave.get());
    t.OnResize([&] {
      const TermSize s = t.Size();
      std::lock_guard lock(mu);
      seen.push_back("first " + std::to_string(s.Width) + "x" + std::to_string(s.Height));
    });
    t.OnResize([&] {
      std::lock_guard lock(mu);
      seen.push_back("second");
      // Only the callback registered last notifies; when it runs after the first, as it must, the
      // list is already complete.
      cv.notify_all();
    });
    pty.Resize(100, 30);
    // The pty is not this process's controlling terminal, so the signal the kernel would send
    // its foreground group is sent by hand.
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so callbacks that finished before this thread took
    // the lock are not missed. The 30 seconds are only an upper bound.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0], "first 100x30");
    EXPECT_EQ(seen[1], "second");
  }
  // With the terminal gone its watcher is stopped: a later signal runs nothing.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  struct sigaction now{};
  // The default action for SIGWINCH is to ignore it, so the signal sent after the block does no
  // harm once the handler is gone.
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Escapes, MoveToAndReportCWD) {
  EXPECT_EQ(MoveTo(1, 1), "\x1b[1;1H");
  EXPECT_EQ(MoveTo(24, 80), "\x1b[24;80H");
  EXPECT_EQ(MoveTo(9999, 9999), "\x1b[9999;9999H");
  // Row and column are each capped at 9999, so this gives the same bytes as the line above.
  EXPECT_EQ(MoveTo(12345, 100000), "\x1b[9999;9999H");
  // Backslashes become slashes and a leading slash is added, so a drive path fits into a file URL;
  // the colon and the blank are percent-encoded.
  EXPECT_EQ(osc7EscapePath("C:\\Users\\a b"), "/C%3A/Users/a%20b");
  EXPECT_EQ(osc7EscapePath("/tmp/é~-._"), "/tmp/%C3%A9~-._");
  // The buffer is zeroed and one byte is held back, so the name ends in a NUL even if gethostname
  // cuts it short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ReportCWD("/tmp/a b/"), "\x1b]7;file://" + std::string(host) + "/tmp/a%20b\x07");
  EXPECT_EQ(ReportCWD(""), "");
  ScopedEnv env;
  env.Chdir("/");
  // A relative path is resolved against the working directory, here the root, and its "." segment
  // is removed.
  EXPECT_EQ(ReportCWD("usr/./lib"), "\x1b]7;file://" + std::string(host) + "/usr/lib\x07");
}

// The cursor is where the user's screen continues: the scroll-region reset (which homes the
// cursor) sits inside a cursor save and restore.
TEST(Escapes, RestoreSequenceKeepsTheCursorWhereItIs) {
  ScopedEnv env("PELLIX_INLINE_IMAGES", "kitty");
  EXPECT_EQ(terminalRestoreSequence(),
            "\x1b" "7\x1b[r\x1b" "8"
            "\x1b_Ga=d\x1b\\"
            "\x1b[<u\x1b[>4m\x1b[?2004l\x1b]112\x07\x1b[0 q\x1b[?25h");
}

TEST(Background, ParseReplies) {
  // Each component has one to four hex digits and is scaled by the largest value of its own
  // length: "8" is 8/15 and "ff" is 255/255. Lengths may differ within one reply, and the
  // introducer may be absent.
  struct Case {
    std::string reply;
    bool ok;
    double r, g, b;
  } cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", true, 1, 1, 1},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true, 0, 0, 0},
      {"\x1b]11;rgb:8/8/8\x07\x07", true, 8.0 / 15, 8.0 / 15, 8.0 / 15},
      {"\x1b]11;rgb:ff/FF/0\x07", true, 1, 1, 0},
      {"rgb:1/2/3", true, 1.0 / 15, 2.0 / 15, 3.0 / 15},
      {"\x1b]11;rgb:ff/ff\x07", false, 0, 0, 0},
      {"\x1b]11;rgb:ff/ff/ff/ff\x07", false, 0, 0, 0},
      {"\x1b]11;rgb:fffff/ff/ff\x07", false, 0, 0, 0},
      {"\x1b]11;rgb:fg/ff/ff\x07", false, 0, 0, 0},
      {"\x1b]11;rgb:/ff/ff\x07", false, 0, 0, 0},
      {"\x1b]11;rgba:ff/ff/ff\x07", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto rgb = parseOSC11Reply(c.reply);
    ASSERT_EQ(rgb.has_value(), c.ok) << c.reply;
    if (!rgb) continue;
    EXPECT_DOUBLE_EQ(rgb->R, c.r);
    EXPECT_DOUBLE_EQ(rgb->G, c.g);
    EXPECT_DOUBLE_EQ(rgb->B, c.b);
  }
}

// A terminal whose input is a script: each entry a byte, or a time-out of the timed read.
class ScriptedTerm : public Terminal {
 public:
  // An empty entry stands for one expired wait. The timed read uses it up, while ReadByte skips
  // it, as a blocking read would just go on waiting.
  std::deque<std::optional<unsigned char>> input;
  std::string written;
  int raw = 0, restored = 0;
  bool failRaw = false, failWrite = false;

  void Script(std::string_view s) {
    for (unsigned char c : s) input.emplace_back(c);
  }
  void Pause() { input.emplace_back(std::nullopt); }

  base::Result<RestoreFunc> EnterRaw() override {
    if (failRaw) return base::Fail("raw refused");
    ++raw;
    // The restore function holds a pointer to this object and must not be called after it is gone.
    return RestoreFunc([this]() -> base::Result<void> {
      ++restored;
      return {};
    });
  }
  void OnResize(std::function<void()>) override {}
  // The duration is ignored and an exhausted script also counts as a time-out, so no test really
  // waits.
  base::Result<std::optional<unsigned char>> PeekByteTimeout(Duration) override {
    if (input.empty()) return std::optional<unsigned char>();
    auto b = input.front();
    input.pop_front();
    return b;
  }
  base::Result<unsigned char> ReadByte() override {
    while (!input.empty() && !input.front()) input.pop_front();
    if (input.empty()) return base::Fail("EOF");
    const unsigned char b = *input.front();
    input.pop_front();
    return b;
  }
  base::Result<void> SetNonblock(bool) override { return {}; }
  TermSize Size() override { return {80, 24}; }
  base::Result<size_t> Write(std::string_view b) override {
    if (failWrite) return base::Fail("closed");
    written += b;
    return b.size();
  }
};

TEST(Background, DetectsLightAndDark) {
  // The variable is removed, because a value inherited from the caller's environment could settle
  // the theme before any query.
  ScopedEnv env("PELLIX_THEME", std::nullopt);
  struct Case {
    std::string reply;
    bool light;
  } cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", true},
      {"\x1b]11;rgb:0000/0000/0000\x07", false},
      {"\x1b]11;rgb:8/8/8\x07", true},            // 0.533
      {"\x1b]11;rgb:7fff/7fff/7fff\x07", false},  // 0.49999
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", true},
      {"\x1b]11;rgb:ff/ff\x07", false},
      {"", false},  // no reply before the time-out
  };
  for (const auto& c : cases) {
    ScriptedTerm t;
    t.Script(c.reply);
    // The cases lie on both sides of one half: 8/15 is light, while 7fff/ffff, or 32767/65535, is
    // just dark. A reply that does not parse is treated like none.
    const Theme th = DetectThemeFromTerminal(&t, 80ms);
    EXPECT_EQ(th == LightTheme(), c.light) << c.reply;
    EXPECT_EQ(t.written, "\x1b]11;?\x07");
    EXPECT_EQ(t.raw, 1);
    EXPECT_EQ(t.restored, 1);
  }
  // The script holds a white background, so a dark result shows that the reply was not used once
  // raw mode had failed.
  ScriptedTerm refused;
  refused.failRaw = true;
  refused.Script("\x1b]11;rgb:ffff/ffff/ffff\x07");
  EXPECT_EQ(DetectThemeFromTerminal(&refused, 80ms), DarkTheme());
  ScriptedTerm broken;
  broken.failWrite = true;
  broken.Script("\x1b]11;rgb:ffff/ffff/ffff\x07");
  EXPECT_EQ(DetectThemeFromTerminal(&broken, 80ms), DarkTheme());
  // Raw mode was already on when the write failed, so it must still be undone.
  EXPECT_EQ(broken.restored, 1);
  EXPECT_EQ(DetectThemeFromTerminal(nullptr, 80ms), DarkTheme());
}

TEST(Background, EnvironmentChoosesWithoutAQuery) {
  for (const char* v : {"Light ", " LIGHT", "light"}) {
    ScopedEnv env("PELLIX_THEME", v);
    ScriptedTerm t;
    EXPECT_EQ(DetectThemeFromTerminal(&t, 80ms), LightTheme());
    EXPECT_EQ(t.raw, 0);
    EXPECT_EQ(t.written, "");
    EXPECT_EQ(DetectThemeFromBackground(80ms), LightTheme());
  }
  // The script offers a light reply, so the dark result can only come from the variable.
  ScopedEnv dark("PELLIX_THEME", "dark");
  ScriptedTerm t;
  t.Script("\x1b]11;rgb:ffff/ffff/ffff\x07");
  EXPECT_EQ(DetectThemeFromTerminal(&t, 80ms), DarkTheme());
  ScopedEnv other("PELLIX_THEME", "auto");  // falls through to the query
  ScriptedTerm q;
  q.Script("\x1b]11;rgb:ffff/ffff/ffff\x07");
  EXPECT_EQ(DetectThemeFromTerminal(&q, 80ms), LightTheme());
}

TEST(Background, ReplyCollection) {
  // The deadline is an hour away, so what ends each collection below is the script, not the clock.
  const auto far = std::chrono::steady_clock::now() + 1h;
  auto collect = [&](ScriptedTerm& t) { return readOSCResponseFromTerminal(&t, far); };
  ScriptedTerm a;
  a.Script("\x1b]11;rgb:1/2/3\x07tail");
  EXPECT_EQ(collect(a), "\x1b]11;rgb:1/2/3\x07");
  EXPECT_EQ(a.input.size(), 4u);  // nothing read past the reply
  ScriptedTerm b;
  b.Script("\x1b]11;x");
  b.Pause();
  b.Script("y");
  EXPECT_EQ(collect(b), "\x1b]11;x");  // incomplete at the time-out: returned as it is
  ScriptedTerm c;
  // The script has 203 bytes. The first 128 are kept, the other 75 are read and thrown away so
  // that they are not left in the input.
  c.Script(std::string(200, 'z') + "\x1b\\" + "\x07");
  EXPECT_EQ(collect(c), std::string(128, 'z'));  // full buffer: only BEL completes it
  EXPECT_TRUE(c.input.empty());
  ScriptedTerm d;
  d.Script("\x1b]11;rgb:1/2/3");
  EXPECT_EQ(readOSCResponseFromTerminal(&d, std::chrono::steady_clock::now() - 1s), "");
  EXPECT_EQ(d.input.size(), 14u);  // past the deadline nothing is read
}

TEST(Background, ReplyCutByTheDeadlineIsDrainedNotTyped) {
  ScopedEnv env("PELLIX_THEME", std::nullopt);
  // The reply's first half arrives in time, the rest after the query gave up, then a key.
  ScriptedTerm t;
  t.Script("\x1b]11;rgb:ff");
  t.Pause();
  t.Script("ff/ffff/ffff\x07");
  t.Pause();
  t.Script("k");
  // At the first pause only "rgb:ff" has come, which does not parse, so the dark theme is chosen.
  EXPECT_EQ(DetectThemeFromTerminal(&t, 80ms), DarkTheme());
  Reader r = NewReaderWithPeek([&] { return t.ReadByte(); },
                               [&](Duration d) { return t.PeekByteTimeout(d); });
  auto k = r.Read();
  ASSERT_TRUE(k.has_value());
  // The first key must be k: none of the late "ff/ffff/ffff" may come out as typed characters.
  // After it the script is used up and Read fails.
  EXPECT_EQ(*k, (Key{.Kind = KeyRune, .Rune = 'k'}));
  EXPECT_FALSE(r.Read().has_value());
}

TEST(Background, QueryOverAPseudoTerminal) {
  ScopedEnv env("PELLIX_THEME", std::nullopt);
  Pty pty;
  ASSERT_GE(pty.slave.get(), 0);
  const termios before = Attr(pty.slave.get());
  // The emulator's side: answers once the whole query has arrived.
  std::string query;
  std::thread emulator([&] {
    // The query is seven bytes long and has no line feed, so output processing adds nothing to the
    // count.
    query = pty.Received(7);
    pty.Send("\x1b]11;rgb:f0f0/f0f0/f0f0\x1b\\");
  });
  ProcTerm t(pty.slave.get(), pty.slave.get());
  const Theme th = DetectThemeFromTerminal(&t, 30s);
  // The thread writes to query, so it must be joined before the string is read here.
  emulator.join();
  EXPECT_EQ(query, "\x1b]11;?\x07");
  EXPECT_EQ(th, LightTheme());
  EXPECT_EQ(Attr(pty.slave.get()).c_lflag, before.c_lflag);  // raw mode left again
}

}  // namespace
}  // namespace pellix::tui
