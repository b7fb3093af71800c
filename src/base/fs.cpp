#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/fsync.h"

namespace talmo::base::fs {

namespace {

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data`; returns 0 or the errno.
int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::string RandomSuffix() {
  unsigned char bytes[6];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail for small requests once the pool is ready; fall back to the pid
      // and a clock so the name still differs between callers.
      uint64_t v = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::clock());
      for (auto& b : bytes) { b = static_cast<unsigned char>(v); v = v * 6364136223846793005ULL + 1; }
      break;
    }
    got += static_cast<size_t>(n);
  }
  return encoding::HexEncode(std::span<const uint8_t>(bytes));
}

Result<stdfs::path> XdgDir(const char* var, const char* home_rel) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] != '\0') {
    stdfs::path p(v);
    if (p.is_absolute()) return p;
    return Fail(Error(std::string("path in $") + var + " is relative", ErrorKind::kInvalid));
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Fail(Error(std::string("neither $") + var + " nor $HOME are defined",
                      ErrorKind::kNotFound));
  }
  return stdfs::path(home) / home_rel;
}

// The target of the link at `path`, read again when it grows between the size and the read.
Result<std::string> ReadLink(const std::string& path, off_t size_hint) {
  std::string target(size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::string> Getwd() {
  std::string wd(4096, '\0');
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoError("getwd", errno));
    wd.resize(wd.size() * 2);
  }
  wd.resize(wd.find('\0'));
  return wd;
}

// The elements of `path` between slashes, empty ones dropped.
std::vector<std::string> SplitElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// As many hops as the kernel allows when it follows links itself (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;

std::unexpected<Error> NotRegular(const stdfs::path& path) {
  return Fail(Error("read " + path.string() + ": not a regular file", ErrorKind::kUnsupported)
                  .WithCode(std::string(kNotRegularFileCode)));
}

// Opens the first `n` of `elems` one below the other from `dir` (which it replaces), each with
// O_NOFOLLOW|O_DIRECTORY, so no link on the way is followed; a missing one is made first with
// `make_mode` when that is >= 0. The last is opened with `last_access` (O_PATH, or O_RDONLY for a
// descriptor that can be chmod-ed). Returns 0, or the errno with `*at` the index of the element
// that failed and `*in_mkdir` whether making it failed; `dir` is then the directory holding it.
int WalkDirs(Fd& dir, const std::vector<std::string>& elems, size_t n, int make_mode, int last_access, size_t* at,
             bool* in_mkdir) {
  for (size_t i = 0; i < n; ++i) {
    const int dflags = (i + 1 == n ? last_access : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), elems[i].c_str(), dflags);
    if (next < 0 && errno == ENOENT && make_mode >= 0) {
      // Made here and opened right after without following links: a link planted in between
      // fails the open rather than redirecting the rest of the walk.
      if (::mkdirat(dir.get(), elems[i].c_str(), static_cast<mode_t>(make_mode)) != 0) {
        if (errno != EEXIST) {
          *at = i;
          *in_mkdir = true;
          return errno;
        }
      } else {
        // The new name survives a crash together with what is written below it.
        Fd parent(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() >= 0) (void)::fsync(parent.get());
      }
      next = ::openat(dir.get(), elems[i].c_str(), dflags);
    }
    if (next < 0) {
      *at = i;
      *in_mkdir = false;
      return errno;
    }
    dir = Fd(next);
  }
  return 0;
}

std::string JoinElements(std::string_view base, const std::vector<std::string>& elems, size_t n) {
  std::string out(base);
  for (size_t i = 0; i < n; ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += elems[i];
  }
  return out;
}

// A path below a root, split for the walk: the root opened (following links, as the caller names
// it) and the elements below it.
struct Beneath {
  Fd root;
  std::string root_shown;
  std::vector<std::string> elems;
  std::string Shown(size_t n) const { return JoinElements(root_shown, elems, n); }
};

Result<Beneath> SplitBeneath(const stdfs::path& root, const stdfs::path& path, int make_mode = -1) {
  Beneath b;
  b.root_shown = root.string();
  // Lexical forms are enough here: the walk below follows no link, so a ".." can only step back
  // along what was written, and the result must still lie inside the root.
  auto r = AbsPath(root.string());
  if (!r) return Fail(std::move(r).error());
  auto p = AbsPath(path.string());
  if (!p) return Fail(std::move(p).error());
  if (!IsLexicallyWithin(*r, *p)) {
    return Fail(Error("write " + path.string() + ": not under " + b.root_shown, ErrorKind::kInvalid));
  }
  b.elems = SplitElements(std::string_view(*p).substr(*r == "/" ? 0 : r->size()));
  b.root = Fd(OpenRetry(root.c_str(), O_PATH | O_DIRECTORY, 0));
  if (b.root.get() < 0 && errno == ENOENT && make_mode >= 0) {
    // A root not made yet is made as named, as a plain mkdir -p would.
    TALMO_TRY(MkdirAllSynced(root, make_mode));
    b.root = Fd(OpenRetry(root.c_str(), O_PATH | O_DIRECTORY, 0));
  }
  if (b.root.get() < 0) return Fail(ErrnoError("open " + b.root_shown, errno));
  return b;
}

// The error of a step below a root that failed with `err` on the element `name` of `dir`: a
// symbolic link there is named as such.
Error BeneathError(int dir, const std::string& name, int err, const std::string& shown, const std::string& root,
                   std::string_view op) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR || err == EEXIST) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    const std::string verb = op == "read" ? "read" : "write";
    return Error("refusing to " + verb + " through the symbolic link " + shown + " (" + verb + "s under " + root +
                     " follow no links)",
                 ErrorKind::kPermission);
  }
  return ErrnoError(std::string(op) + " " + shown, err);
}

// Walks the first `n` elements of `b` (see WalkDirs), with its errors.
Result<Fd> WalkBeneath(Beneath& b, size_t n, int make_mode, int last_access, std::string_view op = "open") {
  Fd dir = std::move(b.root);
  size_t at = 0;
  bool in_mkdir = false;
  if (n == 0 && last_access != O_PATH) {
    // The root itself, for a descriptor that can be chmod-ed.
    Fd self(::openat(dir.get(), ".", last_access | O_DIRECTORY | O_CLOEXEC));
    if (self.get() < 0) return Fail(ErrnoError("open " + b.root_shown, errno));
    return self;
  }
  if (int err = WalkDirs(dir, b.elems, n, make_mode, last_access, &at, &in_mkdir); err != 0) {
    return Fail(BeneathError(dir.get(), b.elems[at], err, b.Shown(at + 1), b.root_shown, in_mkdir ? "mkdir" : op));
  }
  return dir;
}

std::atomic<DurableStepHook> g_step_hook{nullptr};

// The step `what` of a write to `path`, for the hook.
void Step(std::string_view what, const stdfs::path& path) {
  if (DurableStepHook hook = g_step_hook.load(std::memory_order_relaxed)) {
    hook(std::string(what) + " " + path.filename().string());
  }
}

// Removes from the directory `dir` (any descriptor of it) what atomic writes killed before their
// rename left: regular files of the current user named "<target>.tmp-" and 12 lower-case
// hexadecimal digits (of the one target `target`, or of any when it is empty) that no live writer
// holds. A writer keeps its temporary file locked until the rename, so a file whose lock can be
// taken belongs to nobody; it is removed only while it still is the file that was locked.
void SweepDeadTemps(int dir, std::string_view target) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> dead;
  constexpr size_t kMaxEntries = 100000;  // bounded, whatever the directory holds
  size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries) break;
    const std::string_view name = e->d_name;
    if (!IsAtomicWriteTemp(name)) continue;
    if (!target.empty() && (name.size() != target.size() + 17 || !name.starts_with(target))) continue;
    dead.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : dead) {
    int raw;
    do {
      raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) continue;
    Fd f(raw);
    struct stat held {};
    if (::fstat(f.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

// How an atomic write puts its temporary file in place.
enum class Finish {
  kReplace,    // renamed over the target
  kExclusive,  // linked to the target's name only where nothing holds it, then unlinked
};

// Writes `data` to a new temporary file in the directory `dir` (any descriptor of it, O_PATH
// included), flushes it, sets `mode` and puts it in place as `name` (`finish`); `path` names the
// target in errors. On any failure the target is untouched and the temporary file removed. What
// earlier writers of `name` killed half-way left is swept first.
Result<void> WriteAtomicAt(int dir, const stdfs::path& path, const std::string& name, const FileWriter& write,
                           int mode, Sync sync, Finish finish = Finish::kReplace) {
  SweepDeadTemps(dir, name);
  std::string tmp;
  int f = -1;
  Fd held;  // the temporary file's lock, kept until the rename so no sweeper takes the file
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = name + ".tmp-" + RandomSuffix();
    do {
      f = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
      if (errno != EEXIST) return Fail(ErrnoError("create temp file for " + path.string(), errno));
      continue;
    }
    // A sweeper may have taken the file between its creation and this lock: then it is gone and
    // another name is tried.
    struct stat st {};
    // Not waited for: a file someone else locked already (a sweeper about to remove it) is left
    // to them, and another name is tried.
    int err = 0;
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
      err = errno == EWOULDBLOCK ? 0 : errno;
    } else if (::fstat(f, &st) != 0) {
      err = errno;
    } else if (st.st_nlink > 0) {
      held = Fd(::fcntl(f, F_DUPFD_CLOEXEC, 0));
      if (held.get() >= 0) break;
      err = errno;
    }
    ::close(f);
    f = -1;
    // Anything but a sweeper's claim (the open-file limit reached, no lock to be had) is said as
    // it is, and the file made is taken back.
    if (err != 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return Fail(ErrnoError("create temp file for " + path.string(), err));
    }
  }
  if (f < 0) return Fail(ErrnoError("create temp file for " + path.string(), EEXIST));
  Fd fd(f);
  auto fail = [&](std::string what, int err) {
    fd.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoError(what + " " + path.string(), err));
  };
  if (auto written = write(fd.get()); !written) {
    fd.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(written).error());
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (sync == Sync::kDurable && ::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoError("close " + path.string(), err));
  }
  Step("atomic write flushed", path);
  if (finish == Finish::kExclusive) {
    if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return Fail(ErrnoError("create " + path.string(), err));
    }
    // Still locked here: a run killed now leaves a second name of the target, which the next
    // sweep takes (the target itself keeps its content).
    Step("atomic write linked", path);
    ::unlinkat(dir, tmp.c_str(), 0);
  } else {
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return Fail(ErrnoError("rename " + path.string(), err));
    }
    Step("atomic write renamed", path);
  }
  // Make the rename itself durable; a failure here leaves the new content in place, so it is
  // not reported as a failed write.
  if (sync == Sync::kNone) return {};
  Fd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (self.get() >= 0) (void)::fsync(self.get());
  return {};
}

}  // namespace

Result<std::string> ReadFile(const stdfs::path& path, size_t max_bytes) {
  // Looked at before opening as well: opening a device can have effects of its own (a terminal,
  // a tape), and there is no reason to open one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("open " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  // Without blocking: a FIFO put in the file's place meanwhile must not stall the open, which
  // waits for a writer otherwise. ReadAll checks the opened file again.
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("read " + path.string(), errno));
  }
  return ReadAll(fd.get(), path, max_bytes);
}

Result<stdfs::path> ResolveLinks(const stdfs::path& path) {
  stdfs::path p = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // nothing there (yet): a write creates it here
      return Fail(ErrnoError("lstat " + p.string(), errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    auto target = ReadLink(p.string(), st.st_size);
    if (!target) return Fail(std::move(target).error());
    stdfs::path next(*target);
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return Fail(ErrnoError("resolve " + path.string(), ELOOP));
}

Result<std::string> ResolveAllLinks(std::string_view path) {
  std::string abs(path);
  if (!path.starts_with('/')) {
    auto wd = Getwd();  // already free of links
    if (!wd) return Fail(std::move(wd).error());
    abs = *wd + "/" + abs;
  }
  std::deque<std::string> todo;
  for (auto& e : SplitElements(abs)) todo.push_back(std::move(e));
  std::vector<std::string> done;  // resolved elements below "/"
  size_t missing = 0;             // how many of the last ones do not exist
  int hops = 0;
  auto joined = [&done] {
    std::string out;
    for (const auto& e : done) out += "/" + e;
    return out.empty() ? std::string("/") : out;
  };
  while (!todo.empty()) {
    std::string e = std::move(todo.front());
    todo.pop_front();
    if (e == ".") continue;
    if (e == "..") {
      // What is in `done` holds no link, so its parent is the one the kernel steps to.
      if (!done.empty()) done.pop_back();
      if (missing > 0) --missing;
      continue;
    }
    if (missing > 0) {  // below something that does not exist: nothing to look up
      done.push_back(std::move(e));
      ++missing;
      continue;
    }
    done.push_back(e);
    const std::string here = joined();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Fail(ErrnoError("lstat " + here, errno));
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return Fail(ErrnoError("resolve " + std::string(path), ELOOP));
    auto target = ReadLink(here, st.st_size);
    if (!target) return Fail(std::move(target).error());
    done.pop_back();
    if (target->starts_with('/')) done.clear();
    auto parts = SplitElements(*target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return joined();
}

Result<Fd> OpenNoFollow(std::string_view path, int flags, int mode, int make_dirs_mode) {
  const std::string p(path);
  auto fail = [&p](int err) { return Fail(ErrnoError("open " + p, err)); };
  if (!path.starts_with('/')) return fail(EINVAL);
  std::vector<std::string> elems = SplitElements(path);
  for (const auto& e : elems) {
    if (e == "." || e == "..") return fail(EINVAL);
  }
  if (elems.empty()) {
    Fd fd(OpenRetry("/", flags, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return fail(errno);
    return fd;
  }
  Fd dir(OpenRetry("/", O_PATH | O_DIRECTORY, 0));
  if (dir.get() < 0) return fail(errno);
  size_t at = 0;
  bool in_mkdir = false;
  if (int err = WalkDirs(dir, elems, elems.size() - 1, make_dirs_mode, O_PATH, &at, &in_mkdir); err != 0) {
    if (in_mkdir) return Fail(ErrnoError("mkdir " + JoinElements("/", elems, at + 1), err));
    return fail(err);
  }
  int fd;
  do {
    fd = ::openat(dir.get(), elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  return Fd(fd);
}

bool IsAtomicWriteTemp(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0 || name.size() - at != 5 + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at) + 5, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// What writes `data` whole to the temporary file of `path`.
FileWriter WriterOf(const stdfs::path& path, std::string_view data) {
  return [&path, data](int fd) -> Result<void> {
    if (int err = WriteAll(fd, data); err != 0) return Fail(ErrnoError("write " + path.string(), err));
    return {};
  };
}

// An atomic write of `path` as WriteAtomicAt does it, from the directory `path` names.
Result<void> WriteAtomicIn(const stdfs::path& path, const FileWriter& write, int mode, Sync sync, Finish finish) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Fail(Error("write " + path.string() + ": not a file name", ErrorKind::kInvalid));
  }
  Fd dirfd(OpenRetry(dir.c_str(), O_PATH | O_DIRECTORY, 0));
  if (dirfd.get() < 0) return Fail(ErrnoError("create temp file for " + path.string(), errno));
  return WriteAtomicAt(dirfd.get(), path, name, write, mode, sync, finish);
}

}  // namespace

Result<void> WriteFileAtomic(const stdfs::path& given, std::string_view data, int mode,
                             LinkPolicy links, Sync sync) {
  stdfs::path path = given;
  if (links == LinkPolicy::kWriteTarget) {
    auto target = ResolveLinks(given);
    if (!target) return Fail(std::move(target).error());
    path = std::move(*target);
  }
  return WriteAtomicIn(path, WriterOf(path, data), mode, sync, Finish::kReplace);
}

Result<void> WriteFileExclusive(const stdfs::path& path, std::string_view data, int mode) {
  return WriteAtomicIn(path, WriterOf(path, data), mode, Sync::kDurable, Finish::kExclusive);
}

Result<Fd> OpenDirUnder(const stdfs::path& root, const stdfs::path& path, int make_mode) {
  if (root.empty()) {
    if (make_mode >= 0) TALMO_TRY(MkdirAll(path, make_mode));
    Fd fd(OpenRetry(path.c_str(), O_PATH | O_DIRECTORY, 0));
    if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
    return fd;
  }
  auto b = SplitBeneath(root, path, make_mode);
  if (!b) return Fail(std::move(b).error());
  return WalkBeneath(*b, b->elems.size(), make_mode, O_PATH);
}

Result<void> MkdirAllUnder(const stdfs::path& root, const stdfs::path& path, int mode) {
  if (root.empty()) return MkdirAllSynced(path, mode);
  auto dir = OpenDirUnder(root, path, mode);
  if (!dir) return Fail(std::move(dir).error());
  return {};
}

Result<void> EnsurePrivateDirUnder(const stdfs::path& root, const stdfs::path& path) {
  if (root.empty()) return EnsurePrivateDir(path);
  auto b = SplitBeneath(root, path, 0700);
  if (!b) return Fail(std::move(b).error());
  auto dir = WalkBeneath(*b, b->elems.size(), 0700, O_RDONLY);
  if (!dir) return Fail(std::move(dir).error());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return Fail(ErrnoError("stat " + b->Shown(b->elems.size()), errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir->get(), 0700) != 0) {
    return Fail(ErrnoError("chmod " + b->Shown(b->elems.size()), errno));
  }
  return {};
}

Result<Fd> OpenFileUnder(const stdfs::path& root, const stdfs::path& path, int flags, int mode, int make_dirs_mode) {
  if (root.empty()) {
    if (make_dirs_mode >= 0 && path.has_parent_path()) TALMO_TRY(MkdirAll(path.parent_path(), make_dirs_mode));
    Fd fd(OpenRetry(path.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
    return fd;
  }
  auto b = SplitBeneath(root, path, make_dirs_mode);
  if (!b) return Fail(std::move(b).error());
  if (b->elems.empty()) return Fail(ErrnoError("open " + path.string(), EISDIR));
  const size_t n = b->elems.size();
  auto dir = WalkBeneath(*b, n - 1, make_dirs_mode, O_PATH);
  if (!dir) return Fail(std::move(dir).error());
  int fd;
  do {
    fd = ::openat(dir->get(), b->elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(BeneathError(dir->get(), b->elems.back(), errno, b->Shown(n), b->root_shown, "open"));
  return Fd(fd);
}

Result<void> AppendFileUnder(const stdfs::path& root, const stdfs::path& path, std::string_view data, int mode,
                             int make_dirs_mode) {
  auto fd = OpenFileUnder(root, path, O_WRONLY | O_CREAT | O_APPEND, mode, make_dirs_mode);
  if (!fd) return Fail(std::move(fd).error());
  TALMO_TRY(WriteAll(fd->get(), data, path));
  if (fd->Close() != 0) return Fail(ErrnoError("close " + path.string(), errno));
  return {};
}

Result<void> WriteFileAtomicUnder(const stdfs::path& root, const stdfs::path& path, std::string_view data,
                                  int mode, Sync sync) {
  if (root.empty()) return WriteFileAtomic(path, data, mode, LinkPolicy::kReplaceLink, sync);
  return WriteFileAtomicUnder(root, path, WriterOf(path, data), mode, sync);
}

Result<void> WriteFileAtomicUnder(const stdfs::path& root, const stdfs::path& path, const FileWriter& write,
                                  int mode, Sync sync) {
  if (root.empty()) return WriteAtomicIn(path, write, mode, sync, Finish::kReplace);
  auto b = SplitBeneath(root, path);
  if (!b) return Fail(std::move(b).error());
  if (b->elems.empty()) return Fail(Error("write " + path.string() + ": not a file name", ErrorKind::kInvalid));
  const size_t n = b->elems.size();
  const std::string shown = b->Shown(n);
  const std::string name = b->elems.back();
  auto dir = WalkBeneath(*b, n - 1, -1, O_PATH);
  if (!dir) return Fail(std::move(dir).error());
  return WriteAtomicAt(dir->get(), shown, name, write, mode, sync);
}

Result<std::string> ReadFileUnder(const stdfs::path& root, const stdfs::path& path, size_t max_bytes) {
  if (root.empty()) return ReadFile(path, max_bytes);
  auto b = SplitBeneath(root, path);
  if (!b) return Fail(std::move(b).error());
  if (b->elems.empty()) return NotRegular(path);
  const size_t n = b->elems.size();
  const std::string shown = b->Shown(n);
  const std::string& name = b->elems.back();
  auto dir = WalkBeneath(*b, n - 1, -1, O_PATH, "read");
  if (!dir) return Fail(std::move(dir).error());
  // Looked at before opening, as ReadFile does: a device is never opened.
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("read " + shown, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(BeneathError(dir->get(), name, ELOOP, shown, b->root_shown, "read"));
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  int fd;
  do {
    fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(BeneathError(dir->get(), name, errno, shown, b->root_shown, "read"));
  Fd file(fd);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("read " + shown, errno));
  }
  return ReadAll(file.get(), path, max_bytes);
}

std::string RepositoryRecordKey(const stdfs::path& repo, const stdfs::path& place) {
  // Links are followed up to the repository's own directory, which lies outside what its agent
  // can write; below it the path is taken as written.
  auto absolute = [](const stdfs::path& p) {
    auto abs = AbsPath(p.string());
    return abs ? *abs : CleanPath(p.string());
  };
  auto resolved = [](const std::string& abs) {
    auto r = ResolveAllLinks(abs);
    return r ? *r : abs;
  };
  if (repo.empty()) return resolved(absolute(place));
  const std::string top = absolute(repo);
  if (place.empty()) return resolved(top);
  const std::string where = absolute(place);
  if (!IsLexicallyWithin(top, where)) return resolved(where);
  std::string key = resolved(top);
  if (where.size() > top.size()) {
    // Past the repository's own name and its "/" ("/" itself has none).
    std::string_view inside = std::string_view(where).substr(top.size());
    if (inside.starts_with('/')) inside.remove_prefix(1);
    if (key.empty() || key.back() != '/') key += '/';
    key += inside;
  }
  return key;
}

stdfs::path ParentOfElement(const stdfs::path& path, std::string_view name) {
  auto abs = AbsPath(path.string());
  if (!abs) return {};
  std::vector<std::string> elems = SplitElements(*abs);
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i] == name) return JoinElements("/", elems, i);
  }
  return {};
}

bool IsLexicallyWithin(const stdfs::path& root, const stdfs::path& path) {
  auto r = AbsPath(root.string());
  auto p = AbsPath(path.string());
  if (!r || !p) return false;
  if (*r == "/") return true;
  return *p == *r || (p->size() > r->size() && p->starts_with(*r) && (*p)[r->size()] == '/');
}

Result<void> WriteFile(const stdfs::path& path, std::string_view data, int mode, bool force_mode) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
  if (force_mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod " + path.string(), errno));
  }
  if (int err = WriteAll(fd.get(), data); err != 0) return Fail(ErrnoError("write " + path.string(), err));
  if (fd.Close() != 0) return Fail(ErrnoError("close " + path.string(), errno));
  Step("written", path);
  return {};
}

Result<void> AppendFile(const stdfs::path& path, std::string_view data, int mode) {
  auto fd = OpenAppend(path, mode, /*no_follow=*/false);
  if (!fd) return Fail(std::move(fd).error());
  TALMO_TRY(WriteAll(fd->get(), data, path));
  if (fd->Close() != 0) return Fail(ErrnoError("close " + path.string(), errno));
  return {};
}

Result<Fd> OpenUnnamedFile(const stdfs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(ErrnoError("open an unnamed file in " + dir.string(), errno));
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const stdfs::path path = dir / (".unnamed.tmp-" + RandomSuffix());
    do {
      fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(ErrnoError("create " + path.string(), errno));
    Fd out(fd);
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path.string(), errno));
    return out;
  }
  return Fail(Error("create a file in " + dir.string() + ": every name tried was taken", ErrorKind::kIO));
}

Result<Fd> OpenAppend(const stdfs::path& path, int mode, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(OpenRetry(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path.string(), errno));
  return fd;
}

Result<void> WriteAll(int fd, std::string_view data, const stdfs::path& path) {
  if (int err = WriteAll(fd, data); err != 0) return Fail(ErrnoError("write " + path.string(), err));
  Step("written", path);
  return {};
}

void SetDurableStepHook(DurableStepHook hook) { g_step_hook.store(hook, std::memory_order_relaxed); }

void DurableStep(std::string_view step) {
  if (DurableStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

namespace {
std::atomic<WriteFaultHook> g_fault_hook{nullptr};
}  // namespace

void SetWriteFaultHook(WriteFaultHook hook) { g_fault_hook.store(hook, std::memory_order_relaxed); }

int InjectedWriteFault(std::string_view step) {
  WriteFaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
  return hook != nullptr ? hook(step) : 0;
}

void SweepInterruptedAtomicWrites(const stdfs::path& dir) {
  Fd d(OpenRetry(dir.c_str(), O_PATH | O_DIRECTORY, 0));
  if (d.get() >= 0) SweepDeadTemps(d.get(), {});
}

void SweepInterruptedAtomicWritesUnder(const stdfs::path& root, const stdfs::path& dir) {
  if (root.empty()) return SweepInterruptedAtomicWrites(dir);
  if (auto d = OpenDirUnder(root, dir)) SweepDeadTemps(d->get(), {});
}

namespace {

Result<void> RemoveTreeDepth(int dirfd, const std::string& name, int depth) {
  if (depth > 64) return Fail(Error("remove " + name + ": too deep", ErrorKind::kInvalid));
  Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};
    // Not a directory (a file, a link): removed as the entry it is.
    if (errno != ENOTDIR && errno != ELOOP) return Fail(ErrnoError("open " + name, errno));
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + name, errno));
    return {};
  }
  std::vector<std::string> entries;
  {
    const int listed = ::dup(dir.get());
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
      if (listed >= 0) ::close(listed);
      return Fail(ErrnoError("read " + name, errno));
    }
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n(ent->d_name);
      if (n != "." && n != "..") entries.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const std::string& entry : entries) TALMO_TRY(RemoveTreeDepth(dir.get(), entry, depth + 1));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove " + name, errno));
  }
  return {};
}

}  // namespace

Result<void> RemoveTreeAt(int dirfd, const std::string& name) { return RemoveTreeDepth(dirfd, name, 0); }

Result<std::string> ReadAll(int fd, const stdfs::path& path, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  std::string out;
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
    // Counted as read rather than trusted from the size: the file may grow while it is read.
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
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod " + path.string(), errno));
  }
  TALMO_TRY(WriteAll(fd.get(), data, path));
  if (fd.Close() != 0) return Fail(ErrnoError("close " + path.string(), errno));
  return {};
}

Result<void> MkdirAll(const stdfs::path& path, int mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path", ErrorKind::kInvalid));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path.string(), ENOTDIR));
  }
  // Create the missing ancestors first, then this one.
  stdfs::path self = path.has_filename() ? path : path.parent_path();  // drop a trailing "/"
  stdfs::path parent = self.parent_path();
  if (!parent.empty() && parent != self) TALMO_TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path.string(), err));
  }
  return {};
}

Result<void> EnsurePrivateDir(const stdfs::path& path) {
  TALMO_TRY(MkdirAll(path, 0700));
  if (::chmod(path.c_str(), 0700) != 0) return Fail(ErrnoError("chmod " + path.string(), errno));
  return {};
}

Result<bool> Exists(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(ErrnoError("stat " + path.string(), errno));
}

Result<stdfs::path> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return stdfs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return stdfs::path(result->pw_dir);
  }
  return Fail(Error("$HOME is not defined", ErrorKind::kNotFound));
}

Result<stdfs::path> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<stdfs::path> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }
Result<stdfs::path> UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }
Result<stdfs::path> UserStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state"); }

bool IsSafePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  auto wd = Getwd();
  if (!wd) return Fail(std::move(wd).error());
  return CleanPath(*wd + "/" + std::string(path));
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

}  // namespace talmo::base::fs
