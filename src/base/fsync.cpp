/*
 * Makes new directory names survive a crash: one function flushes a single directory, the other
 * notes which directories are missing, creates them, then flushes the parent of each.
 */
#include "base/fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace talmo::base::fs {

Result<void> SyncDir(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  int f = -1;
  do {
    f = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return Fail(ErrnoError("open " + dir.string(), errno));
  Fd fd(f);
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync " + dir.string(), errno));
  return {};
}

Result<void> MkdirAllSynced(const std::filesystem::path& path, int mode) {
  // The missing directories, deepest first.
  std::vector<std::filesystem::path> missing;
  // A trailing slash is dropped, so "a/b/" is walked as "a/b" and "a", not listing "a/b" twice.
  std::filesystem::path p = path.has_filename() ? path : path.parent_path();
  for (; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // "/" is its own parent, so the walk would otherwise never end there.
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return MkdirAll(path, mode);
  TALMO_TRY(MkdirAll(path, mode));
  for (const auto& dir : missing) TALMO_TRY(SyncDir(dir.parent_path()));
  return {};
}

}  // namespace talmo::base::fs
