#include "gitcommit/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_ops.h"
#include "base/fs.h"
#include "base/proc.h"

namespace talmo::gitcommit {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Result;

namespace {

// What earlier versions left in the shared temporary directory is swept only once no run of
// theirs (bounded by the commands' 10-minute deadline) can still be using it.
constexpr std::chrono::hours kLegacyAge{1};
constexpr int kMaxSweep = 4096;  // entries looked at per directory and sweep

// Holds `fd`'s exclusive lock without waiting; false when another descriptor has it.
bool TryLock(int fd) {
  auto got = base::fs::DefaultFileOps().Lock(fd, base::fs::LockMode::kExclusive, /*wait=*/false);
  return got && *got;
}

// Whether `fd` is still the entry `name` of `dirfd` (a sweep may have removed it before it was
// locked).
bool StillNamed(int fd, int dirfd, const std::string& name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void RemoveTree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);  // a link inside is removed, never followed
}

void SweepLegacy() {
  std::error_code ec;
  const stdfs::path dir = stdfs::temp_directory_path(ec);  // $TMPDIR, else /tmp
  if (ec) return;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  int seen = 0;
  for (; it != stdfs::directory_iterator() && seen < kMaxSweep; it.increment(ec), ++seen) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const bool message = name.starts_with(kCommitMessagePrefix);
    const bool ledger = name.starts_with(kLedgerDirPrefix);
    if (!message && !ledger) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (message ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime < kLegacyAge) continue;
    RemoveTree(it->path());
  }
}

// Removes the "talmo-" entries of the directory `dirfd` (named `dir`) whose lock no maker holds.
void SweepDir(int dirfd, const stdfs::path& dir) {
  const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listfd), &::closedir);
  if (!d) {
    ::close(listfd);
    return;
  }
  int seen = 0;
  for (struct dirent* ent; (ent = ::readdir(d.get())) != nullptr && seen < kMaxSweep; ++seen) {
    const std::string name = ent->d_name;
    if (!name.starts_with("talmo-")) continue;
    // Opened without following a link and without waiting on a FIFO; what cannot be opened so is
    // not an entry of ours and is left alone.
    const int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) continue;
    base::Fd fd(raw);
    if (TryLock(fd.get()) && StillNamed(fd.get(), dirfd, name)) RemoveTree(dir / name);
  }
}

// Where the previous version kept its entries: "<root>/.talmo/tmp", swept when it is a directory
// reached without a link.
void SweepRepositoryLegacy(const stdfs::path& root) {
  const stdfs::path dir = root / ".talmo" / "tmp";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) return;
  auto fd = base::fs::OpenDirUnder(root, dir);
  if (!fd) return;
  SweepDir(fd->get(), dir);
  stdfs::remove(dir, ec);  // only when it is left empty
}

// A place for the scratch directory: `base`, which the user's environment names, and the
// directory below it, made and opened from `base` on without following links.
struct Location {
  stdfs::path base;
  stdfs::path dir;
};

bool OwnDirectory(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether `path` is `root` or lies below it, judged on where both really lead.
bool Inside(const stdfs::path& root, const stdfs::path& path) {
  auto r = base::fs::ResolveAllLinks(root.string());
  auto p = base::fs::ResolveAllLinks(path.string());
  if (!r || !p) return base::fs::IsLexicallyWithin(root, path);
  return base::fs::IsLexicallyWithin(*r, *p);
}

Result<Location> Locate(const stdfs::path& root) {
  std::vector<stdfs::path> bases;
  if (auto rt = base::proc::Getenv("XDG_RUNTIME_DIR"); rt && !rt->empty()) {
    const stdfs::path p(*rt);
    if (p.is_absolute() && OwnDirectory(p)) bases.push_back(p);
  }
  if (auto cache = base::fs::UserCacheDir()) bases.push_back(*cache);
  for (const stdfs::path& b : bases) {
    Location loc{b, b / "talmo" / "scratch"};
    // The working tree is the agent's: nothing the commit hands to Git may sit in it.
    if (!Inside(root, loc.dir)) return loc;
  }
  return Fail(base::Error(
      "no private scratch directory outside the repository " + root.string() +
          " (set XDG_RUNTIME_DIR or XDG_CACHE_HOME to a directory of yours elsewhere)",
      base::ErrorKind::kInvalid));
}

}  // namespace

ScratchEntry::ScratchEntry(ScratchEntry&& o) noexcept
    : path_(std::exchange(o.path_, stdfs::path())), lock_(std::move(o.lock_)) {}

ScratchEntry& ScratchEntry::operator=(ScratchEntry&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, stdfs::path());
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void ScratchEntry::Remove() {
  // Removed while still locked, so no sweep can take a half-removed entry for a new one's.
  if (!path_.empty()) RemoveTree(path_);
  path_.clear();
  lock_.Reset();
}

Result<stdfs::path> ScratchDir(const stdfs::path& root) {
  auto loc = Locate(root);
  if (!loc) return Fail(std::move(loc).error());
  return loc->dir;
}

namespace {

// The scratch directory made private and opened: 0700, this user's, reached from its base
// without a link.
Result<base::Fd> OpenScratchDir(const Location& loc) {
  TALMO_TRY(base::fs::EnsurePrivateDirUnder(loc.base, loc.dir));
  auto dirfd = base::fs::OpenDirUnder(loc.base, loc.dir);
  if (!dirfd) return Fail(std::move(dirfd).error());
  struct stat st {};
  if (::fstat(dirfd->get(), &st) != 0) return Fail(base::ErrnoError("stat " + loc.dir.string(), errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(base::Error("scratch directory " + loc.dir.string() + " is not private to this user",
                            base::ErrorKind::kPermission));
  }
  return std::move(*dirfd);
}

}  // namespace

Result<ScratchEntry> MakeScratch(const stdfs::path& root, std::string_view prefix, bool directory,
                                 std::string_view content) {
  SweepLegacy();
  SweepRepositoryLegacy(root);
  auto loc = Locate(root);
  if (!loc) return Fail(std::move(loc).error());
  // Every entry is made relative to the descriptor of the directory opened without following a
  // link, so the entries (evidence and the credential script among them) land nowhere else.
  auto dirfd = OpenScratchDir(*loc);
  if (!dirfd) return Fail(std::move(dirfd).error());
  SweepDir(dirfd->get(), loc->dir);
  const stdfs::path& dir = loc->dir;
  // Each retry means a name was taken or a sweep got to the entry before its lock did.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = base::crypto::RandomBytes(12);
    if (!suffix) return Fail(std::move(suffix).error());
    ScratchEntry e;
    const std::string name = std::string(prefix) + base::encoding::HexEncode(*suffix);
    const stdfs::path path = dir / name;
    int raw;
    if (directory) {
      if (::mkdirat(dirfd->get(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return Fail(base::ErrnoError("mkdir " + path.string(), errno));
      }
      raw = ::openat(dirfd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      raw = ::openat(dirfd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0 && errno == EEXIST) continue;
    }
    if (raw < 0) return Fail(base::ErrnoError("open " + path.string(), errno));
    base::Fd fd(raw);
    if (!TryLock(fd.get()) || !StillNamed(fd.get(), dirfd->get(), name)) continue;
    e.path_ = path;
    e.lock_ = std::move(fd);
    if (!directory) {
      if (::fchmod(e.lock_.get(), 0600) != 0) return Fail(base::ErrnoError("chmod " + path.string(), errno));
      TALMO_TRY(base::fs::WriteAll(e.lock_.get(), content, path));
    }
    return e;
  }
  return Fail(base::Error("create scratch entry in " + dir.string() + ": no free name", base::ErrorKind::kIO));
}

}  // namespace talmo::gitcommit
