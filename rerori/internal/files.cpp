/*
 * Moves whole files between disk and memory over the POSIX calls open, read, write and close, and
 * turns each failure into a PathError text naming the operation, the path and the errno value.
 */
#include "internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talmo::rerori {

Result<std::string> ReadFile(const std::string& path, int* err) {
  auto failed = [&](std::string_view op, int e) {
    if (err != nullptr) *err = e;
    return Fail(PathError(op, path, e));
  };
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return failed("open", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return failed("read", e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(PathError("write", path, e));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only here.
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace talmo::rerori
