#include "pty/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <fstream>
#include <thread>

namespace talmo::pty {
namespace {

std::shared_ptr<TerminalSession> start(std::string script, int cols = 0, int rows = 0) {
  StartOptions o;
  o.Path = "/bin/sh";
  o.Args = {"-c", std::move(script)};
  o.Cols = cols;
  o.Rows = rows;
  auto s = StartTerminal(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? *s : nullptr;
}

std::string readAll(TerminalSession& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Reads until `want` shows up (or output ends).
std::string readUntil(TerminalSession& s, std::string_view want) {
  std::string out;
  std::array<char, 256> buf;
  while (out.find(want) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(Session, OutputEndsAndExitCodeIsHeldOnce) {
  auto s = start("printf 'hello\\n'; exit 3");
  ASSERT_TRUE(s);
  EXPECT_NE(readAll(*s).find("hello"), std::string::npos);
  EXPECT_EQ(s->Wait().Code, 3);
  EXPECT_EQ(s->Wait().Code, 3);
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  std::array<char, 16> buf;
  auto n = s->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(s->Write("x"));
  EXPECT_FALSE(s->Resize(10, 10));
}

TEST(Session, EmptyPathAndMissingProgram) {
  StartOptions o;
  auto s = StartTerminal(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "command path is required");
  o.Path = "talmo-no-such-program-xyz";
  s = StartTerminal(o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("start talmo-no-such-program-xyz"), std::string::npos);
}

TEST(Session, SizeDefaultsAtStartAndResize) {
  auto s = start("stty size; read x; stty size", 0, -5);
  ASSERT_TRUE(s);
  EXPECT_NE(readUntil(*s, "24 80").find("24 80"), std::string::npos);
  ASSERT_TRUE(s->Resize(100, 30));
  ASSERT_TRUE(s->Write("\r"));
  EXPECT_NE(readUntil(*s, "30 100").find("30 100"), std::string::npos);
  ASSERT_TRUE(s->Resize(-1, 0));
  s->Wait();
}

TEST(Session, EnvironmentAndDirectory) {
  StartOptions o;
  o.Path = "sh";
  o.Args = {"-c", "printf '%s|' \"$TALMO_PTY_X\" \"$PWD\""};
  o.Env = {"TALMO_PTY_X=one", "TALMO_PTY_X=two"};
  o.Dir = "/tmp";
  auto s = StartTerminal(o);
  ASSERT_TRUE(s);
  EXPECT_NE(readAll(**s).find("two|/tmp|"), std::string::npos);
}

TEST(Session, InterruptTypesCtrlC) {
  auto s = start("trap 'exit 7' INT; echo ready; read x");
  ASSERT_TRUE(s);
  readUntil(*s, "ready");
  auto r = s->Interrupt(base::Context::Background());
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(s->Wait().Code, 7);
}

TEST(Session, EchoFlagFollowsTheChild) {
  // A password prompt hides input; a raw-mode program (which draws input itself) does not count.
  auto s = start("stty -echo; echo off; read x; stty echo; echo back; read y; stty raw -echo; echo raw; read z");
  ASSERT_TRUE(s);
  readUntil(*s, "off");
  EXPECT_FALSE(s->EchoEnabled());
  ASSERT_TRUE(s->Write("secret\r"));
  readUntil(*s, "back");
  EXPECT_TRUE(s->EchoEnabled());
  ASSERT_TRUE(s->Write("line\r"));
  readUntil(*s, "raw");
  EXPECT_TRUE(s->EchoEnabled());
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(s->EchoEnabled());  // a closed session cannot tell
}

TEST(Session, InterruptIgnoredEndsWithTheContext) {
  auto s = start("trap '' INT; echo ready; sleep 30");
  ASSERT_TRUE(s);
  readUntil(*s, "ready");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto r = s->Interrupt(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(s->Stop(base::Context::Background()));
  EXPECT_EQ(s->Wait().Code, 1);  // our own kill, as the session contract has it
}

TEST(Session, CloseKillsTheWholeProcessGroup) {
  // The grandchild holds a pipe's write end: the pipe ends only when it is gone too.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto s = start("sleep 100 & echo started; wait");
  ::close(p[1]);
  ASSERT_TRUE(s);
  readUntil(*s, "started");
  EXPECT_TRUE(s->Close());
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0);
  ::close(p[0]);
  EXPECT_EQ(s->Wait().Code, 1);  // our own kill, as the session contract has it
}

TEST(Session, CancelledContextKillsTheChild) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  StartOptions o;
  o.Ctx = ctx;
  o.Path = "sh";
  o.Args = {"-c", "sleep 30"};
  auto s = StartTerminal(o);
  ASSERT_TRUE(s);
  ctx.Cancel();
  EXPECT_EQ((*s)->Wait().Code, 1);
}

TEST(Session, CloseReleasesABlockedReaderAndWriter) {
  auto s = start("stty raw -echo; echo ready; sleep 30");  // never reads its input
  ASSERT_TRUE(s);
  readUntil(*s, "ready");
  std::thread reader([&] {
    std::array<char, 16> buf;
    auto n = s->Read(buf);
    EXPECT_TRUE(n && *n == 0);
  });
  std::thread writer([&] {
    std::string big(1 << 20, 'a');
    EXPECT_FALSE(s->Write(big));
  });
  // Let the writer fill the terminal's input queue before closing (its failure is the check).
  std::this_thread::yield();
  EXPECT_TRUE(s->Close());
  reader.join();
  writer.join();
}

TEST(Session, InterruptOfAChildWhoseInputIsFullFailsAtOnce) {
  auto s = start("stty raw -echo; echo ready; sleep 30");  // never reads its input
  ASSERT_TRUE(s);
  readUntil(*s, "ready");
  std::string big(1 << 16, 'a');
  // Full means a write that takes nothing: the kernel moves typed bytes into the line
  // discipline's buffer a moment after they are written, so a short write alone leaves room.
  for (;;) {
    auto n = s->WriteWithin(big, std::chrono::milliseconds(50));
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  auto r = s->Interrupt(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "interrupt: the terminal's input is full");
  EXPECT_TRUE(s->Close());
}

// A process made to take `pid` as its id (and its own process group), through the kernel's
// last-pid setting; 0 where that cannot be set or another process took the id first.
pid_t takePid(pid_t pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return 0;
      last << (pid - 1);
      last.flush();
      if (!last) return 0;
    }
    const pid_t got = ::fork();
    if (got == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (got == pid) {
      ::setpgid(got, got);
      return got;
    }
    if (got > 0) {
      ::kill(got, SIGKILL);
      ::waitpid(got, nullptr, 0);
    }
  }
  return 0;
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The child's id stays its own until Close has sent its last signal: after Wait the id cannot be
// taken, and once Close has reaped the child nothing signals whoever takes it next.
TEST(Session, NoSignalReachesAProcessGroupThatIsGone) {
  auto s = start("exit 0");
  ASSERT_TRUE(s);
  const pid_t pid = s->PID();
  EXPECT_EQ(s->Wait().Code, 0);
  {
    std::ofstream probe("/proc/sys/kernel/ns_last_pid");
    if (!probe) GTEST_SKIP() << "the kernel's last-pid setting cannot be written here";
  }
  const pid_t early = takePid(pid);
  EXPECT_EQ(early, 0) << "the ended child's id was free before Close";
  ASSERT_TRUE(s->Close());
  if (early > 0 && alive(early)) ::kill(early, SIGKILL);
  const pid_t next = takePid(pid);
  if (next == 0) GTEST_SKIP() << "another process took the id first";
  EXPECT_TRUE(s->Kill());
  EXPECT_TRUE(s->Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a SIGKILL would have landed
  EXPECT_TRUE(alive(next)) << "a signal reached the process group that took the id";
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
}

TEST(WindowsQuoting, Table) {
  struct Case { std::string in, want; } cases[] = {
      {"", "\"\""},
      {"C:\\Program Files\\x\\a.exe", "\"C:\\Program Files\\x\\a.exe\""},
      {"a b\\", "\"a b\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.in;
  EXPECT_EQ(WindowsCommandLine("my app", {"", "x"}), "\"my app\" \"\" x");
}

TEST(MergeEnv, Table) {
  std::vector<std::string> base{"A=1", "B=2"};
  EXPECT_EQ(MergeEnv(base, {}), base);
  EXPECT_EQ(MergeEnv(base, {"B=3", "C=4", "C=5", "=x", "noeq", "A=9"}),
            (std::vector<std::string>{"A=9", "B=3", "C=5"}));
  EXPECT_EQ(MergeEnv({"=C:=x", "A=1"}, {"A=2"}), (std::vector<std::string>{"A=2"}));
}

}  // namespace
}  // namespace talmo::pty
