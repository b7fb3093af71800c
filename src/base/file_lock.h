// Advisory whole-file locks (flock) between processes that share a record file: writers that
// append whole lines take the shared lock, a reader that needs a consistent copy or a writer that
// replaces the file takes the exclusive one. The lock belongs to the open descriptor and ends
// when it is closed.
//
// No wait for a lock lasts longer than the process's lock wait (SetLockWait; 10 s unless the
// program sets another): a process holding the file beyond it (stopped, or a hostile one) makes
// the wait give up with a message that names the file, the holder's pid and state where the
// system tells them, and the way on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace talmo::base::fs {

enum class LockMode { kShared, kExclusive };

// The error code of a lock wait that gave up (Error::FindCode).
inline constexpr std::string_view kLockWaitExpiredCode = "lock-wait-expired";

// The longest any wait for a lock lasts in this process.
inline constexpr std::chrono::milliseconds kDefaultLockWait{10000};
void SetLockWait(std::chrono::milliseconds wait);
std::chrono::milliseconds LockWait();

// Waits up to LockWait() until `fd` holds the lock ("lock <path>: ..." on failure; a wait that
// gave up carries kLockWaitExpiredCode and says who holds the file: LockHeldError).
Result<void> LockFd(int fd, LockMode mode, const std::filesystem::path& path);
// Takes the lock only when no one holds a conflicting one: false when someone does (a live
// holder, for a lock that marks a process's work in flight).
Result<bool> TryLockFd(int fd, LockMode mode, const std::filesystem::path& path);
// Drops the lock early (closing the descriptor drops it too).
void UnlockFd(int fd);

// A process holding a lock on the file open as `fd`, as the system lists it (/proc/locks): its
// pid, and its state as /proc/<pid>/stat says ("running", "sleeping", "stopped", ...). nullopt
// when none is listed, or when the listed process does not hold the file open any more (it ended,
// its descriptor living on in a process it started, and its pid may name another process now).
struct LockHolder {
  pid_t Pid = 0;
  std::string Command;  // its program's name as it set it (any bytes), empty when unknown
  std::string State;
};
std::optional<LockHolder> FindLockHolder(int fd);
// "pid N (name, stopped)", the name on one line with its controls made visible
// (term::ShowTerminalControls), or "pid N (gone)"; "a process the system does not name" without one.
std::string DescribeLockHolder(const std::optional<LockHolder>& holder);
// What a process is doing, from /proc/<pid>/stat: "running", "sleeping", "waiting on disk",
// "stopped", "traced", "a zombie", "dead", or "" when there is no such process.
std::string ProcessState(pid_t pid, std::string* command = nullptr);

// "lock <path>: held by <holder> for more than N s; <way on>".
Error LockHeldError(const std::filesystem::path& path, int fd, std::chrono::milliseconds waited);

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW added; a new file gets `mode`) and locks
// it. A file that was renamed over `path` while we waited for the lock is not the one the path
// names any more, so the open is repeated until the locked descriptor is the path's file. With
// `root`, `path` is opened below it as OpenFileUnder does: no link on the way is followed.
Result<Fd> OpenLocked(const std::filesystem::path& path, int flags, int mode, LockMode lock,
                      const std::filesystem::path& root = {});

// ReadFile (same refusals, limit and errors) while holding the file's shared lock, so a writer
// that appends or replaces under the exclusive lock is never seen half-way.
Result<std::string> ReadFileShared(const std::filesystem::path& path, size_t max_bytes = kDefaultReadLimit);

}  // namespace talmo::base::fs
