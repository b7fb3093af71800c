// A replaceable file layer for code that keeps a record file and must survive a failed write, a
// sync or a rename: every system call it makes on the file goes through a FileOps, so tests can
// substitute one that fails; the base class itself performs the plain POSIX calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/time.h"

namespace talmo::base::fs {

struct FileInfo {
  int64_t size = 0;
  SysTime mtime;
  // Identity of the file: a rewrite renames a new file over the old path, so a descriptor whose
  // identity differs from the path's is left on the replaced file.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2); the result is a file descriptor.
  virtual Result<int> Open(const std::string& path, int flags, int mode);
  virtual Result<void> Close(int fd);
  // Exactly one write(2) (retried only when interrupted before writing); may be short.
  virtual Result<size_t> Write(int fd, std::string_view data);
  // Write until all of `data` is written ("write: no progress" when a write takes nothing).
  Result<void> WriteAll(int fd, std::string_view data);
  // pread(2); 0 at end of file.
  virtual Result<size_t> ReadAt(int fd, int64_t offset, char* buf, size_t n);
  // fdatasync(2).
  virtual Result<void> Sync(int fd);
  virtual Result<void> Truncate(int fd, int64_t size);
  // The descriptor's current offset; on a file opened for appending, just past the last write.
  virtual Result<int64_t> Tell(int fd);
  virtual Result<FileInfo> Stat(int fd);
  // stat(2) of a path.
  virtual Result<FileInfo> StatPath(const std::string& path);
  // flock(2) of the whole file, held until the descriptor is closed. Without `wait`, false when
  // another descriptor holds a conflicting lock. Converting a held lock is not atomic: a conversion
  // that fails may leave the descriptor with no lock at all.
  virtual Result<bool> Lock(int fd, LockMode mode, bool wait);
  virtual Result<void> Rename(const std::string& from, const std::string& to);
  virtual Result<void> Remove(const std::string& path);
  // fsync of a directory, so a rename inside it survives a crash.
  virtual Result<void> SyncDir(const std::string& dir);
};

// The plain POSIX layer, for every user that is given none.
FileOps& DefaultFileOps();

// Keeps bytes [from, to) of the file open as `fd` (named `path`), about to be cut off its end, in
// a new file "<path>.cutoff-<now as an id time>" beside it (mode 0600; "-1", "-2" ... appended
// when that name exists, so an earlier copy is never replaced), synced with its directory so the
// copy outlives a crash as surely as the cut. Returns the copy's path; on failure no copy is
// left and the caller must not cut.
Result<std::string> SaveCutoff(FileOps& ops, int fd, const std::string& path, int64_t from, int64_t to, SysTime now);

}  // namespace talmo::base::fs
