/*
 * Turns a directory tree, or a single file, into SHA-256 digest text. HashWorkspace runs a Walker,
 * which descends directory by directory, gives every entry it keeps a digest and collects these in
 * a sorted manifest; the manifest is then hashed into one value, so the order in which readdir
 * returns names has no effect. Content is read through HashOpenFile, which the walk and the two
 * single-file functions share. Entries are looked up relative to the open descriptor of their
 * directory, and a file's type is checked again after it is opened.
 */
#include "vuz_core/workspace_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/crypto.h"
#include "base/fd.h"
#include "vuz_core/digest.h"

namespace talmo::vuz_core {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kReadBuffer = 256 * 1024;

// Returns the descriptor, or a negative value with errno as openat left it, so callers must read
// errno before making another call.
int OpenAtRetry(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Streams an open regular file through SHA-256.
base::Result<std::string> HashOpenFile(int fd, const std::string& shown, std::string& buf) {
  base::crypto::Sha256 h;
  for (;;) {
    // `buf` must not be empty: a read of zero bytes returns 0, which would pass for the end of the
    // file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + shown, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return DigestText(h.Final());
}

// The stand-in digest of an entry whose content is not read: its type and, for a link, the link
// text. The NUL separators keep it apart from any text a regular file's content could mimic
// unless it was made to.
std::string SpecialDigest(std::string_view type, std::string_view linkText = {}) {
  // A FIFO hashes "talmo-workspace-entry", NUL, "fifo", NUL; a link has its text after the last
  // NUL.
  std::string s = "talmo-workspace-entry";
  s.push_back('\0');
  s.append(type);
  s.push_back('\0');
  s.append(linkText);
  return sha256Hex(s);
}

std::string_view TypeName(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "char-device";
  if (S_ISBLK(mode)) return "block-device";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  return "other";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  // `excludes` is held by reference and must outlive the walker.
  Walker(const stdfs::path& root, const std::vector<std::string>& excludes)
      : root_(root), excludes_(excludes), buf_(kReadBuffer, '\0') {}

  base::Result<void> Run() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + root_.string(), errno));
    return Dir(fd, "");
  }

  FileManifest& manifest() { return manifest_; }

 private:
  std::string Shown(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  bool Excluded(const std::string& rel) const {
    for (const auto& ex : excludes_) {
      if (ex.empty()) continue;
      // The slash test keeps siblings apart: the exclusion "build" matches "build" and "build/x"
      // but not "builder".
      if (rel == ex || (rel.size() > ex.size() && rel.starts_with(ex) && rel[ex.size()] == '/')) return true;
    }
    return false;
  }

  // Takes ownership of `fd`, an open directory.
  base::Result<void> Dir(int fd, const std::string& rel) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      // Saved first because close may overwrite errno. When fdopendir fails the descriptor is
      // still ours to close; on success closedir releases it.
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("open " + Shown(rel), err));
    }
    const int dfd = ::dirfd(dir.get());
    for (;;) {
      // readdir returns null both at the end and on an error, and errno tells them apart only if
      // it was cleared before the call.
      errno = 0;
      struct dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return base::Fail(base::ErrnoError("readdirent " + Shown(rel), errno));
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::ErrnoError("lstat " + Shown(child), errno));
      }
      if (S_ISDIR(st.st_mode)) {
        // Only the project's own state directory is left out; deeper ".talmo" directories count.
        if (rel.empty() && name == ".talmo") continue;
        // O_NOFOLLOW makes the open fail if a link has replaced the directory since fstatat, so
        // the walk cannot be led out of the tree.
        int sub = OpenAtRetry(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub < 0) return base::Fail(base::ErrnoError("open " + Shown(child), errno));
        // `sub` now belongs to the nested call. The parent stays open meanwhile, so a walk holds
        // one descriptor per level of depth. Directories get no manifest entry, so adding an empty
        // one leaves the hash as it was.
        TALMO_TRY(Dir(sub, child));
        continue;
      }
      // Tested after the directory branch, so an excluded directory is still opened and walked,
      // its entries being dropped here one by one.
      if (Excluded(child)) continue;
      auto digest = Entry(dfd, ent->d_name, child, st);
      if (!digest) return base::Fail(digest.error());
      manifest_.emplace(std::move(child), std::move(*digest));
    }
    return {};
  }

  // The digest of one entry that is not a directory.
  base::Result<std::string> Entry(int dfd, const char* name, const std::string& rel, const struct stat& lst) {
    if (S_ISREG(lst.st_mode)) return Content(dfd, name, rel, O_NOFOLLOW);
    if (!S_ISLNK(lst.st_mode)) return SpecialDigest(TypeName(lst.st_mode));
    // One byte more than the reported length lets a full read be told from a cut one: for a 5-byte
    // link the buffer is 6, and a result of 5 is complete while 6 may be truncated and is retried
    // with 12. A reported size of 0 starts at 256.
    std::string target(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dfd, name, target.data(), target.size());
      if (n < 0) return base::Fail(base::ErrnoError("readlink " + Shown(rel), errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed meanwhile
    }
    struct stat st {};
    // Flags of 0 follow the link, so `st` describes its target while `lst` described the link
    // itself.
    if (::fstatat(dfd, name, &st, 0) != 0) {
      // Dangling or looping: nothing to read, the link text is what the entry is.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return SpecialDigest("symlink", target);
      return base::Fail(base::ErrnoError("open " + Shown(rel), errno));
    }
    if (!S_ISREG(st.st_mode)) return SpecialDigest("symlink", target);
    // No O_NOFOLLOW here, since the link has to be followed to reach the file's content.
    return Content(dfd, name, rel, 0);
  }

  base::Result<std::string> Content(int dfd, const char* name, const std::string& rel, int extraFlags) {
    // Without blocking and without a controlling terminal: should a FIFO or a device take the
    // file's place after it was looked at, the open returns at once and the check below refuses.
    base::Fd fd(OpenAtRetry(dfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | extraFlags));
    if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + Shown(rel), errno));
    struct stat st {};
    // Asks the descriptor rather than the name, so the type checked is that of the very file about
    // to be read.
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + Shown(rel), errno));
    if (!S_ISREG(st.st_mode)) {
      return base::Fail(base::Error("read " + Shown(rel) + ": changed into " + std::string(TypeName(st.st_mode)) +
                                        " while the workspace was hashed",
                                    base::ErrorKind::kIO));
    }
    // `buf_` is reused for file after file, so one Walker must not hash two files at the same
    // time.
    return HashOpenFile(fd.get(), Shown(rel), buf_);
  }

  stdfs::path root_;
  const std::vector<std::string>& excludes_;
  std::string buf_;
  FileManifest manifest_;
};

}  // namespace

base::Result<WorkspaceHash> HashWorkspace(const std::filesystem::path& root, const std::vector<std::string>& excludes) {
  Walker walker(root, excludes);
  TALMO_TRY(walker.Run());
  WorkspaceHash out;
  out.Manifest = std::move(walker.manifest());
  base::crypto::Sha256 h;
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty.
  const std::string_view zero("\0", 1);
  // A path cannot contain NUL, so the separators fix where it ends: path "a" with digest "bc" and
  // path "ab" with digest "c" feed different bytes. An empty manifest hashes zero bytes.
  for (const auto& [path, digest] : out.Manifest) {
    h.Update(path);
    h.Update(zero);
    h.Update(digest);
    h.Update(zero);
  }
  out.Hash = DigestText(h.Final());
  return out;
}

base::Result<std::string> fileHash(const std::filesystem::path& path) {
  // Looked at before opening: a device is never opened.
  struct stat pre {};
  // stat follows links, so a link to a regular file is accepted and its target's content is
  // hashed.
  if (::stat(path.c_str(), &pre) != 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  if (!S_ISREG(pre.st_mode)) {
    return base::Fail(base::Error("read " + path.string() + ": not a regular file", base::ErrorKind::kUnsupported));
  }
  base::Fd fd(OpenAtRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  // Repeated on the open descriptor because the path may have come to name something else since
  // the first look.
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error("read " + path.string() + ": not a regular file", base::ErrorKind::kUnsupported));
  }
  std::string buf(kReadBuffer, '\0');
  return HashOpenFile(fd.get(), path.string(), buf);
}

// Reads from the descriptor's current offset and leaves it at the end of the file, so a caller
// wanting the whole content must pass it positioned at the start. The descriptor is not closed
// here.
base::Result<std::string> fileHashFd(int fd, const std::filesystem::path& shown) {
  std::string buf(kReadBuffer, '\0');
  return HashOpenFile(fd, shown.string(), buf);
}

}  // namespace talmo::vuz_core
