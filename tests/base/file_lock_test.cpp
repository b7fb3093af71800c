// Lock waits end at the process's bound, naming the holder (its pid and state) and the way on.
#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/held_lock.h"

namespace talmo::base::fs {
namespace {

struct WaitBound {
  explicit WaitBound(std::chrono::milliseconds w) : was(LockWait()) { SetLockWait(w); }
  ~WaitBound() { SetLockWait(was); }
  std::chrono::milliseconds was;
};

void End(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

TEST(FileLock, WaitGivesUpNamingHolderAndWayOn) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("file_lock_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "held";
  const pid_t holder = testsupport::HoldLocked(path);
  ASSERT_GT(holder, 0);
  WaitBound bound(std::chrono::milliseconds(150));

  struct Case {
    bool stop;
    std::string state, way;
  };
  for (const Case& c : {Case{false, "sleeping", "end that process or let it finish"},
                        Case{true, "stopped", "continue it (kill -CONT " + std::to_string(holder) + ") or end it"}}) {
    if (c.stop) {
      ASSERT_EQ(::kill(holder, SIGSTOP), 0);
      int status;
      ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    }
    Fd fd(::open(path.c_str(), O_RDWR));
    auto got = LockFd(fd.get(), LockMode::kShared, path);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().FindCode(kLockWaitExpiredCode), nullptr);
    EXPECT_EQ(got.error().Text(), "lock " + path.string() + ": held by pid " + std::to_string(holder) + " (" +
                                      "base_test, " + c.state + ") for more than 0.15 s; " + c.way +
                                      ", then run the command again")
        << c.state;
    // The same through the readers that lock for themselves.
    auto read = ReadFileShared(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().FindCode(kLockWaitExpiredCode), nullptr);
  }
  ::kill(holder, SIGCONT);
  End(holder);
  // Once the holder is gone the lock is taken at once.
  Fd fd(::open(path.c_str(), O_RDWR));
  EXPECT_TRUE(LockFd(fd.get(), LockMode::kExclusive, path));
  std::filesystem::remove_all(dir);
}

// The holder's name is its own choice: a line feed or an escape sequence in it neither starts a
// line of the message nor reaches the terminal, both shown as what they are.
TEST(FileLock, TheHoldersNameStaysOnOneLineWithItsControlsShown) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("file_lock_name_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "held";
  const pid_t holder = testsupport::HoldLocked(path, "a\nFORGED\x1b[2J");
  ASSERT_GT(holder, 0);
  WaitBound bound(std::chrono::milliseconds(50));
  Fd fd(::open(path.c_str(), O_RDWR));
  auto got = LockFd(fd.get(), LockMode::kShared, path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lock " + path.string() + ": held by pid " + std::to_string(holder) +
                                    " (a\\x0aFORGED\\x1b[2J, sleeping) for more than 0.05 s; end that process or "
                                    "let it finish, then run the command again");
  End(holder);
  std::filesystem::remove_all(dir);
}

// A lock whose taker ended, its descriptor kept by a process it started, names no pid: the
// listed one may be another process's by now.
TEST(FileLock, AHolderThatEndedIsNotNamedByItsPid) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("file_lock_heir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "held";
  const pid_t heir = testsupport::HoldLockedByHeir(path).second;
  ASSERT_GT(heir, 0);
  WaitBound bound(std::chrono::milliseconds(50));
  Fd fd(::open(path.c_str(), O_RDWR));
  auto got = LockFd(fd.get(), LockMode::kShared, path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lock " + path.string() +
                                    ": held by a process the system does not name for more than 0.05 s; end that "
                                    "process or let it finish, then run the command again");
  End(heir);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talmo::base::fs
