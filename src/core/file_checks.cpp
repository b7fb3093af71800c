// The file checks callers use without the file manager. Kept apart from file_manager.cpp so that
// using them does not link the local file server (and its HTTP library) into the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "core/file_manager.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

Result<void> ValidateFileExists(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // stat follows symbolic links, so the type test below judges the file a link leads to. A
  // dangling link gives ENOENT and is reported as not found.
  if (::stat(p.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return Fail(Error(fmt::format("file does not exist: {}", path), base::ErrorKind::kNotFound));
    return Fail(Wrap("failed to access file", base::ErrnoError("stat " + p, err)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("not a regular file: {}", path), base::ErrorKind::kInvalid));
  // Opening tests read permission, which stat does not. O_NONBLOCK keeps the open from hanging if
  // the path has become a FIFO without a writer since the stat.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Wrap("failed to open file", base::ErrnoError("open " + p, errno)));
  ::close(fd);
  return {};
}

Result<std::string> ContentHash(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap("failed to open file", base::ErrnoError("open " + p, errno)));
  base::Fd file(fd);
  base::crypto::Sha256 h;
  // Hashing in pieces of up to 64 KiB keeps memory use independent of the file size; an empty file
  // gives the digest of no bytes.
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return Fail(Wrap("failed to read file", base::ErrnoError("read " + p, errno)));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  auto digest = h.Final();
  return base::encoding::HexEncode(std::span<const uint8_t>(digest));
}

}  // namespace talmo::core
