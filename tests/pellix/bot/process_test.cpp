// PID files, stopping a process, and the detached spawn.
#include "pellix/bot/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"

namespace pellix::bot {
namespace {

namespace fs = talmo::base::fs;

TEST(PIDFile, WriteReadRemove) {
  fs::TempDir dir;
  const std::string path = (dir.path() / "sub" / "bot.pid").string();
  // A missing file reads as pid 0, not as an error, so callers can tell "nothing recorded" from a
  // file that cannot be understood, which fails further down.
  auto missing = ReadPIDFile(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  // The "sub" directory does not exist yet, so this passes only if WritePIDFile creates the parent
  // directories itself.
  ASSERT_TRUE(WritePIDFile(path, 1234));
  EXPECT_EQ(*fs::ReadFile(path), "1234\n");
  ASSERT_TRUE(fs::WriteFile(path, "  1234 \n"));
  EXPECT_EQ(*ReadPIDFile(path), 1234);
  ASSERT_TRUE(fs::WriteFile(path, "abc"));
  auto bad = ReadPIDFile(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse pid: ")) << bad.error().Text();
  // Text that is no number makes the liveness check itself fail instead of reporting a dead
  // process. The "0" written next is a valid reading and simply means not alive.
  auto info = IsRunningAt(path);
  EXPECT_FALSE(info);
  ASSERT_TRUE(fs::WriteFile(path, "0"));
  EXPECT_FALSE(IsRunningAt(path)->alive);
  ASSERT_TRUE(RemovePIDFile(path));
  ASSERT_TRUE(RemovePIDFile(path));  // a missing file is no error
}

// A process stopping is watched on a fake clock: what is sent when, and a survivor is an error.
struct FakeProcess {
  bool alive = true;
  bool dies_on_term = false;
  std::vector<int> signals;
  // Moves only when the sleep operation is called, so the five-second grace period costs the test
  // no real time.
  std::chrono::steady_clock::time_point now{};
  // The callables are matched by position: alive, signal, now, sleep. They capture `this`, so the
  // FakeProcess has to outlive the ops taken from it.
  ProcessOps ops() {
    return ProcessOps{
        [this](int) -> talmo::base::Result<bool> { return alive; },
        [this](int, int sig) {
          signals.push_back(sig);
          // SIGKILL is recorded but changes nothing, which is how the stubborn case gets a
          // survivor of both signals.
          if (sig == SIGTERM && dies_on_term) alive = false;
        },
        [this] { return now; },
        [this](std::chrono::milliseconds d) { now += d; },
    };
  }
};

TEST(StopProcess, TermThenKillAndASurvivorIsAnError) {
  FakeProcess gone;
  gone.alive = false;
  auto ops = gone.ops();
  EXPECT_TRUE(StopProcess(77, std::chrono::seconds(5), ops));
  EXPECT_TRUE(gone.signals.empty());

  FakeProcess polite;
  polite.dies_on_term = true;
  ops = polite.ops();
  EXPECT_TRUE(StopProcess(77, std::chrono::seconds(5), ops));
  EXPECT_EQ(polite.signals, std::vector<int>{SIGTERM});

  FakeProcess stubborn;
  ops = stubborn.ops();
  auto r = StopProcess(77, std::chrono::seconds(5), ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "process 77 is still running after SIGKILL");
  EXPECT_EQ(stubborn.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  // The five seconds of grace after SIGTERM are not enough: at least one more second has to pass
  // on the fake clock before the survivor is reported.
  EXPECT_GE(stubborn.now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(6));
}

// Waits until `pred` holds for a process outside this test's control (ten seconds at most).
template <class P>
bool ProcessEventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SpawnDetached, OwnSessionOutputToTheLogAndStoppable) {
  fs::TempDir dir;
  const auto log_path = dir.path() / "out.log";
  auto log = fs::OpenAppend(log_path, 0644);
  ASSERT_TRUE(log);
  // With `exec` the sleep takes over the shell's pid, so the pid returned is the process that the
  // signals have to end.
  auto pid = SpawnDetached({"/bin/sh", "-c", "echo out; echo err >&2; exec sleep 60"},
                           {"PATH=/usr/bin:/bin"}, log->get());
  ASSERT_TRUE(pid) << pid.error().Text();
  // The child writes in its own time, so the log is polled. The exact text shows that both output
  // streams reach the one descriptor.
  EXPECT_TRUE(ProcessEventually([&] {
    auto text = fs::ReadFile(log_path);
    return text && *text == "out\nerr\n";
  }));
  EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own, no controlling terminal
  EXPECT_FALSE(IsBotProcess(*pid));
  EXPECT_FALSE(IsBotProcess(static_cast<int>(::getpid())));
  ASSERT_TRUE(StopProcess(*pid, std::chrono::seconds(5)));
  EXPECT_FALSE(*RealProcessOps().alive(*pid));

  // A program that cannot be started is an error of the spawn itself, not a pid whose process dies
  // a moment later.
  auto missing = SpawnDetached({"/nonexistent/prog"}, {}, log->get());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace pellix::bot
