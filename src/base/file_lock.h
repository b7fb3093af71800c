// Advisory whole-file locks (flock) between processes that share a record file: writers that
// append whole lines take the shared lock, a reader that needs a consistent copy or a writer that
// replaces the file takes the exclusive one. The lock belongs to the open descriptor and ends
// when it is closed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace talmo::base::fs {

enum class LockMode { kShared, kExclusive };

// Blocks until `fd` holds the lock ("lock <path>: ..." on failure).
Result<void> LockFd(int fd, LockMode mode, const std::filesystem::path& path);
// Takes the lock only when no one holds a conflicting one: false when someone does (a live
// holder, for a lock that marks a process's work in flight).
Result<bool> TryLockFd(int fd, LockMode mode, const std::filesystem::path& path);
// Drops the lock early (closing the descriptor drops it too).
void UnlockFd(int fd);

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
