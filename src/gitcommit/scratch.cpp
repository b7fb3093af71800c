#include "gitcommit/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_ops.h"
#include "base/fs.h"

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

// Whether `fd` is still the file `path` names (a sweep may have removed it before it was locked).
bool StillNamed(int fd, const stdfs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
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

stdfs::path ScratchDir(const stdfs::path& root) { return root / ".talmo" / "tmp"; }

void SweepScratch(const stdfs::path& root) {
  SweepLegacy();
  const stdfs::path dir = ScratchDir(root);
  // A scratch directory reached through a link is not ours to sweep.
  if (!base::fs::OpenDirUnder(root, dir)) return;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  int seen = 0;
  for (; it != stdfs::directory_iterator() && seen < kMaxSweep; it.increment(ec), ++seen) {
    if (ec) return;
    if (!it->path().filename().string().starts_with("talmo-")) continue;
    // Opened without following a link and without waiting on a FIFO; what cannot be opened so is
    // not an entry of ours and is left alone.
    const int raw = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) continue;
    base::Fd fd(raw);
    if (TryLock(fd.get()) && StillNamed(fd.get(), it->path())) RemoveTree(it->path());
  }
}

Result<ScratchEntry> MakeScratch(const stdfs::path& root, std::string_view prefix, bool directory,
                                 std::string_view content) {
  SweepScratch(root);
  const stdfs::path dir = ScratchDir(root);
  // Made and opened without following a link, so the entries (evidence among them) stay in the
  // repository; every entry is made relative to that descriptor.
  TALMO_TRY(base::fs::EnsurePrivateDirUnder(root, dir));
  auto dirfd = base::fs::OpenDirUnder(root, dir);
  if (!dirfd) return Fail(std::move(dirfd).error());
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
    if (!TryLock(fd.get()) || !StillNamed(fd.get(), path)) continue;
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
