/*
 * Opens a file only when its resolved path lies strictly inside a resolved directory.
 * OpenFileInside makes the checks and hands back the descriptor; ReadFileInside goes through it
 * and reads the content whole. Both paths are resolved first, because the containment test
 * compares plain text.
 */
#include "vuz_artifact/confined_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/fd.h"
#include "base/fs.h"

namespace talmo::vuz_artifact {

namespace {

// The path with every symbolic link resolved (it must exist).
base::Result<std::string> Resolve(std::string_view path) {
  const std::string p(path);
  // With a null buffer realpath allocates the result itself, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return base::Fail(base::ErrnoError("lstat " + p, errno));
  return std::string(real.get());
}

// Both arguments must be resolved, since ".." is not interpreted here. The slash after the prefix
// matters: for "/a/b", "/a/b/c" is inside, while "/a/bcd" shares the prefix but has "c" where the
// slash should be. The root is handled apart because it already ends in a slash.
bool Inside(std::string_view dir, std::string_view target) {
  if (dir == "/") return target.size() > 1 && target[0] == '/';
  return target.size() > dir.size() + 1 && target.substr(0, dir.size()) == dir && target[dir.size()] == '/';
}

}  // namespace

std::string ParentDir(std::string_view path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

base::Result<std::string> ReadFileInside(std::string_view dir, std::string_view path) {
  auto fd = OpenFileInside(dir, path);
  if (!fd) return base::Fail(std::move(fd).error());
  const std::string shown(path);
  auto content = base::fs::ReadAll(fd->get(), shown);
  if (!content) {
    // The reader's own code is translated, so callers see one code for this refusal whichever step
    // found it.
    if (content.error().FindCode(base::fs::kNotRegularFileCode) != nullptr) {
      return base::Fail(base::Error("not a regular file", base::ErrorKind::kUnsupported)
                            .WithCode(std::string(kNotRegularCode)));
    }
    return base::Fail(std::move(content).error());
  }
  return content;
}

base::Result<base::Fd> OpenFileInside(std::string_view dir, std::string_view path) {
  auto root = Resolve(dir);
  if (!root) return base::Fail(std::move(root).error());
  auto target = Resolve(path);
  if (!target) return base::Fail(std::move(target).error());
  // Tested before Inside, which would report the directory itself as outside.
  if (*target == *root) {
    return base::Fail(base::Error("not a regular file", base::ErrorKind::kUnsupported)
                          .WithCode(std::string(kNotRegularCode)));
  }
  if (!Inside(*root, *target)) {
    return base::Fail(base::Error("outside directory", base::ErrorKind::kPermission)
                          .WithCode(std::string(kOutsideDirCode)));
  }
  // Looked at before opening: opening a device or a pipe can block or have effects of its own.
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + *target, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error("not a regular file", base::ErrorKind::kUnsupported)
                          .WithCode(std::string(kNotRegularCode)));
  }
  // The resolved path holds no link; one put in its place after the check is refused here.
  base::Fd fd(::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + *target, errno));
  // The open was non-blocking so that a pipe put there after the stat could not hang it. The flag
  // is cleared now, and later reads behave as on any ordinary descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("read " + *target, errno));
  }
  return fd;
}

}  // namespace talmo::vuz_artifact
