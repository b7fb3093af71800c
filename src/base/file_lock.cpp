#include "base/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"

namespace talmo::base::fs {

namespace {

std::atomic<int64_t> g_lock_wait_ms{kDefaultLockWait.count()};

}  // namespace

void SetLockWait(std::chrono::milliseconds wait) { g_lock_wait_ms.store(wait.count(), std::memory_order_relaxed); }

std::chrono::milliseconds LockWait() { return std::chrono::milliseconds(g_lock_wait_ms.load(std::memory_order_relaxed)); }

Result<void> LockFd(int fd, LockMode mode, const std::filesystem::path& path) {
  // Polled rather than blocking: a blocking flock cannot be given a deadline without a signal,
  // and the holder may be stopped for good. The pause grows to 20 ms, so a lock held for a
  // moment costs about that long.
  const auto wait = LockWait();
  const auto deadline = RealClock().Monotonic() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = TryLockFd(fd, mode, path);
    if (!got) return Fail(std::move(got).error());
    if (*got) return {};
    const auto now = RealClock().Monotonic();
    if (now >= deadline) return Fail(LockHeldError(path, fd, wait));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::string ProcessState(pid_t pid, std::string* command) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return "";
  // "<pid> (<comm>) <state> ...": the name may hold blanks and parentheses, the state follows the
  // last ')'.
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size()) return "";
  if (command != nullptr) *command = stat->substr(open + 1, close - open - 1);
  switch ((*stat)[close + 2]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on disk";
    case 'T': return "stopped";
    case 't': return "traced";
    case 'Z': return "a zombie";
    case 'X': case 'x': return "dead";
    case 'I': return "idle";
    default: return std::string("state ") + (*stat)[close + 2];
  }
}

namespace {

// The pid /proc/locks lists as holding a lock on the file `st` describes; 0 when none is listed.
pid_t ListedHolder(const struct stat& st) {
  auto locks = ReadFile("/proc/locks", size_t{16} << 20);
  if (!locks) return 0;
  // "<n>: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> <start> <end>"; lines with "->" are
  // waiters, not holders.
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // The device the list names is the file system's, which differs from st_dev on some (overlay):
  // a line naming the inode alone counts when none names both.
  const std::string inode = ":" + std::to_string(st.st_ino);
  pid_t exact = 0, byInode = 0;
  for (std::string_view line : text::NonEmptyLines(*locks)) {
    auto fields = text::Fields(line);
    if (fields.size() < 6 || fields[1] == "->") continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(std::string(fields[4]).c_str(), nullptr, 10));
    if (pid <= 0) continue;
    if (fields[5] == want) {
      exact = pid;
      break;
    }
    if (byInode == 0 && fields[5].ends_with(inode)) byInode = pid;
  }
  return exact != 0 ? exact : byInode;
}

// Whether process `pid` has the file `st` describes open. The pid listed for a lock is the one
// that took it: that process may have ended, its descriptor living on in one it started, and the
// pid may name another process by now.
bool HasOpen(pid_t pid, const struct stat& st) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return false;
  while (const struct dirent* ent = ::readdir(d.get())) {
    struct stat open {};
    if (ent->d_name[0] == '.') continue;
    if (::stat((dir + "/" + ent->d_name).c_str(), &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<LockHolder> FindLockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const pid_t pid = ListedHolder(st);
  if (pid == 0) return std::nullopt;
  LockHolder h;
  h.Pid = pid;
  h.State = ProcessState(pid, &h.Command);
  // Named only while that very process holds the file, as looked at before and after its name
  // was read.
  if (h.State.empty() || !HasOpen(pid, st) || ListedHolder(st) != pid) return std::nullopt;
  return h;
}

std::string DescribeLockHolder(const std::optional<LockHolder>& holder) {
  if (!holder) return "a process the system does not name";
  std::string out = "pid " + std::to_string(holder->Pid) + " (";
  if (holder->State.empty()) return out + "gone)";
  // The name is the process's own choice (prctl): on one line, its controls made visible.
  if (!holder->Command.empty()) out += term::ShowTerminalControls(holder->Command) + ", ";
  return out + holder->State + ")";
}

Error LockHeldError(const std::filesystem::path& path, int fd, std::chrono::milliseconds waited) {
  const auto holder = FindLockHolder(fd);
  std::string way = "end that process or let it finish";
  if (holder && holder->State == "stopped") {
    way = "continue it (kill -CONT " + std::to_string(holder->Pid) + ") or end it";
  }
  const double secs = static_cast<double>(waited.count()) / 1000.0;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", secs);
  return Error("lock " + path.string() + ": held by " + DescribeLockHolder(holder) + " for more than " + shown +
                   " s; " + way + ", then run the command again",
               ErrorKind::kDeadline)
      .WithCode(std::string(kLockWaitExpiredCode));
}

Result<bool> TryLockFd(int fd, LockMode mode, const std::filesystem::path& path) {
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd, op) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(ErrnoError("lock " + path.string(), errno));
  }
  return true;
}

void UnlockFd(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

Result<Fd> OpenLocked(const std::filesystem::path& path, int flags, int mode, LockMode lock,
                      const std::filesystem::path& root) {
  // Each retry means another process replaced the file in the meantime; that ends quickly unless
  // something replaces it in a tight loop, which is not worth waiting for forever.
  constexpr int kMaxAttempts = 1000;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Fd fd;
    if (!root.empty()) {
      auto below = OpenFileUnder(root, path, flags, mode);
      if (!below) return Fail(std::move(below).error());
      fd = std::move(*below);
    } else {
      int raw;
      do {
        raw = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
      } while (raw < 0 && errno == EINTR);
      if (raw < 0) return Fail(ErrnoError("open " + path.string(), errno));
      fd = Fd(raw);
    }
    TALMO_TRY(LockFd(fd.get(), lock, path));
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return fd;
    }
  }
  return Fail(Error("lock " + path.string() + ": the file kept being replaced", ErrorKind::kIO));
}

Result<std::string> ReadFileShared(const std::filesystem::path& path, size_t max_bytes) {
  // Looked at before opening, as ReadFile does: a device is never opened, and a FIFO put in the
  // file's place meanwhile does not stall the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("open " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("read " + path.string() + ": not a regular file", ErrorKind::kUnsupported)
                    .WithCode(std::string(kNotRegularFileCode)));
  }
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(ErrnoError("open " + path.string(), errno));
  Fd fd(raw);
  TALMO_TRY(LockFd(fd.get(), LockMode::kShared, path));
  return ReadAll(fd.get(), path, max_bytes);
}

}  // namespace talmo::base::fs
