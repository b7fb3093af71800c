// The file layer under the key-value engine. Every system call the engine makes on its file goes
// through a FileOps, so tests can substitute one that fails a write, a sync or a rename; the base
// class itself performs the plain POSIX calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace talmo::kvstore {

struct FileInfo {
  int64_t size = 0;
  base::SysTime mtime;
  // Identity of the file: a rewrite renames a new file over the old path, so a descriptor whose
  // identity differs from the path's is left on the replaced file.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

enum class LockKind { kShared, kExclusive };

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2); the result is a file descriptor.
  virtual base::Result<int> Open(const std::string& path, int flags, int mode);
  virtual base::Result<void> Close(int fd);
  // Exactly one write(2) (retried only when interrupted before writing); may be short.
  virtual base::Result<size_t> Write(int fd, std::string_view data);
  // pread(2); 0 at end of file.
  virtual base::Result<size_t> ReadAt(int fd, int64_t offset, char* buf, size_t n);
  // fdatasync(2).
  virtual base::Result<void> Sync(int fd);
  virtual base::Result<void> Truncate(int fd, int64_t size);
  // The descriptor's current offset; on a file opened for appending, just past the last write.
  virtual base::Result<int64_t> Tell(int fd);
  virtual base::Result<FileInfo> Stat(int fd);
  // stat(2) of a path.
  virtual base::Result<FileInfo> StatPath(const std::string& path);
  // flock(2) of the whole file, held until the descriptor is closed. Without `wait`, false when
  // another descriptor holds a conflicting lock. Converting a held lock is not atomic: a conversion
  // that fails may leave the descriptor with no lock at all.
  virtual base::Result<bool> Lock(int fd, LockKind kind, bool wait);
  virtual base::Result<void> Rename(const std::string& from, const std::string& to);
  virtual base::Result<void> Remove(const std::string& path);
  // fsync of a directory, so a rename inside it survives a crash.
  virtual base::Result<void> SyncDir(const std::string& dir);
};

// The plain POSIX layer, shared by every database that is given none.
FileOps& DefaultFileOps();

}  // namespace talmo::kvstore
