/*
 * Carries out the file layer's system calls and saves the tail of a record file before it is cut.
 * Each call turns a failure into an Error built from errno, and those that a signal can interrupt
 * part-way are repeated, except close. WriteAll is the one loop built on another method: it goes
 * through the virtual Write, so a substitute's short or failed writes reach it. SaveCutoff does
 * its file work through the FileOps it is given, in the order open, copy, sync, close, sync the
 * directory, and the caller may cut only after it succeeds.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/fsync.h"

namespace talmo::base::fs {

namespace {

constexpr size_t kCopyChunk = 1 << 20;
// Bounds the names tried for a side copy.
constexpr int kMaxCopyNames = 100;

}  // namespace

Result<int> FileOps::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return fd;
}

Result<void> FileOps::Close(int fd) {
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(ErrnoError("close", errno));
  return {};
}

Result<size_t> FileOps::Write(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(ErrnoError("write", errno));
  return static_cast<size_t>(n);
}

// Drops what each Write took from the front of `data`, so a short write resumes at the first
// unwritten byte. On an error the bytes already taken stay in the file.
Result<void> FileOps::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = Write(fd, data);
    if (!n) return std::unexpected(n.error());
    // Zero bytes taken is not an errno failure, and without this check the loop could spin
    // forever.
    if (*n == 0) return Fail("write: no progress", ErrorKind::kIO);
    data.remove_prefix(*n);
  }
  return {};
}

// pread leaves the descriptor's offset alone, so reading old records does not disturb what Tell
// reports. Fewer than `n` bytes may come back.
Result<size_t> FileOps::ReadAt(int fd, int64_t offset, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(ErrnoError("read", errno));
  return static_cast<size_t>(got);
}

Result<void> FileOps::Sync(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(ErrnoError("sync", errno));
  return {};
}

Result<void> FileOps::Truncate(int fd, int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(ErrnoError("truncate", errno));
  return {};
}

Result<int64_t> FileOps::Tell(int fd) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(ErrnoError("seek", errno));
  return static_cast<int64_t>(pos);
}

namespace {

// Shared by Stat and StatPath, so the dev and ino of a descriptor and of a path can be compared
// directly.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.mtime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace

Result<FileInfo> FileOps::Stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", errno));
  return InfoOf(st);
}

Result<FileInfo> FileOps::StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  return InfoOf(st);
}

Result<bool> FileOps::Lock(int fd, LockMode mode, bool wait) {
  // A wait is bounded as every lock wait is (LockFd), naming the file by its descriptor.
  if (wait) {
    std::error_code ec;
    const std::filesystem::path link = "/proc/self/fd/" + std::to_string(fd);
    // The link's target is used only to name the file in messages; when it cannot be read, the
    // /proc path stands in.
    const std::filesystem::path named = std::filesystem::read_symlink(link, ec);
    auto held = LockFd(fd, mode, ec ? link : named);
    if (!held) return std::unexpected(std::move(held).error());
    return true;
  }
  return TryLockFd(fd, mode, "lock");
}

Result<void> FileOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(ErrnoError("rename " + from + " " + to, errno));
  }
  return {};
}

Result<void> FileOps::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(ErrnoError("remove " + path, errno));
  return {};
}

Result<void> FileOps::SyncDir(const std::string& dir) { return fs::SyncDir(dir); }

FileOps& DefaultFileOps() {
  static FileOps ops;
  return ops;
}

Result<std::string> SaveCutoff(FileOps& ops, int fd, const std::string& path, int64_t from, int64_t to, SysTime now) {
  const std::string stem = path + ".cutoff-" + FormatIDTime(now);
  std::string side;
  // Starts as an error, so the check after the loop has a defined value to look at.
  Result<int> sfd = std::unexpected(Error());
  for (int n = 0; n < kMaxCopyNames; ++n) {
    side = n == 0 ? stem : stem + "-" + std::to_string(n);
    sfd = ops.Open(side, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Only a taken name leads to another try: the stem, then "-1" up to "-99". Any other error
    // ends the search, and if all 100 names are taken the last error is returned.
    if (sfd || !sfd.error().Is(ErrorKind::kExists)) break;
  }
  if (!sfd) return std::unexpected(sfd.error());
  // Run as a lambda so that an early return lands in `copied` and the close and removal below
  // still happen.
  Result<void> copied = [&]() -> Result<void> {
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    for (int64_t off = from; off < to;) {
      // Bounded by what is left: 2.5 MiB is asked for as 1 MiB, 1 MiB and 512 KiB. With `from` at
      // or past `to` the loop does not run and the copy is empty.
      size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, to - off));
      auto got = ops.ReadAt(fd, off, chunk.get(), want);
      if (!got) return std::unexpected(got.error());
      // End of file before `to` means the range is no longer all there; going on would loop
      // without advancing.
      if (*got == 0) return Fail("file shrank", ErrorKind::kIO);
      TALMO_TRY(ops.WriteAll(*sfd, std::string_view(chunk.get(), *got)));
      off += static_cast<int64_t>(*got);
    }
    return ops.Sync(*sfd);
  }();
  auto closed = ops.Close(*sfd);
  // A close error counts only when the copy itself worked, so the first failure is the one
  // reported.
  if (copied && !closed) copied = std::unexpected(closed.error());
  // The copy's name must outlive a crash as surely as the cut does.
  if (copied) copied = ops.SyncDir(std::filesystem::path(path).parent_path().string());
  if (!copied) {
    (void)ops.Remove(side);
    return std::unexpected(copied.error());
  }
  return side;
}

}  // namespace talmo::base::fs
