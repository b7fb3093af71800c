/*
 * Opens, writes and reads record files straight through descriptors, with errors that name the
 * path. Interrupted opens, reads and writes are repeated; other failures return at once.
 * WriteFileNoFollow chains the open helper and WriteAll, and replaces content in place, so a
 * failure midway can leave the file empty or partly written.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talmo::base::fs {

namespace {

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// `mode` matters only when the file is created, and the umask still applies to it.
Result<Fd> OpenAppend(const stdfs::path& path, int mode, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | (no_follow ? O_NOFOLLOW : 0);
  int fd = OpenRetry(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return Fd(fd);
}

Result<void> WriteAll(int fd, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path.string(), errno));
    }
    // A write that takes nothing sets no errno, so EIO is supplied to end the loop with an error.
    if (n == 0) return Fail(ErrnoError("write " + path.string(), EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, const stdfs::path& path, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("read " + path.string() + ": not a regular file", ErrorKind::kUnsupported)
                    .WithCode(std::string(kNotRegularFileCode)));
  }
  std::string out;
  // The size is only a hint for the allocation; the limit is checked on bytes actually read, since
  // the file may grow meanwhile.
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // With a limit of 10, a file of 10 bytes is returned and one of 11 is refused.
    if (out.size() > max_bytes) {
      return Fail(Error("read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes",
                        ErrorKind::kInvalid)
                      .WithCode(std::string(kFileTooLargeCode)));
    }
  }
  return out;
}

Result<void> WriteFileNoFollow(const stdfs::path& path, std::string_view data, int mode) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
  // open applies `mode` only to a new file and masks it: 0666 under umask 022 gives 0644. Setting
  // it here gives the exact bits in both cases.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod " + path.string(), errno));
  }
  TALMO_TRY(WriteAll(fd.get(), data, path));
  if (fd.Close() != 0) return Fail(ErrnoError("close " + path.string(), errno));
  return {};
}

}  // namespace talmo::base::fs
