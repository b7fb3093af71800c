#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"

namespace talmo::base::fs {

Result<void> LockFd(int fd, LockMode mode, const std::filesystem::path& path) {
  int op = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("lock " + path.string(), errno));
  }
  return {};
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
