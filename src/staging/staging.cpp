/*
 * Copies a source file into a staging directory under a time-stamped name and reports its path,
 * SHA-256 digest and size. StageFile opens the source before it creates anything, so an unreadable
 * source leaves no directory behind. The copy loop then feeds each chunk to the output and to the
 * hash, so the file is read only once.
 */
#include "staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/fs.h"

namespace talmo::staging {

namespace stdfs = std::filesystem;

namespace {

// Repeats an open that a signal interrupted, and sets close-on-exec so that child programs do not
// inherit the descriptor.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Go's filepath.Base: the last element after trailing separators are dropped; "." for "", "/"
// for a path of separators only.
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // For "/data/in/" the loop above leaves "/data/in", and this returns "in"; without a separator
  // the whole text is the name.
  size_t i = p.find_last_of('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace

stdfs::path DefaultDir() {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  // Without a usable working directory the result stays relative.
  if (ec || cwd.empty()) return stdfs::path(".talmo") / "staging";
  return cwd / ".talmo" / "staging";
}

base::Result<Result> StageFile(const std::string& source, const stdfs::path& dir, base::Clock& clock) {
  const stdfs::path stagingDir = dir.empty() ? DefaultDir() : dir;

  base::Fd in(OpenRetry(source.c_str(), O_RDONLY));
  if (in.get() < 0) return base::Fail(base::Wrap("open source file", base::ErrnoError("open " + source, errno)));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answer concerns the very file being
  // copied even if the path is replaced.
  if (::fstat(in.get(), &st) != 0) {
    return base::Fail(base::Wrap("stat source file", base::ErrnoError("stat " + source, errno)));
  }

  // Inside a workspace's .talmo no link is followed from the workspace down.
  const stdfs::path ws = base::fs::ParentOfElement(stagingDir, ".talmo");
  if (auto made = base::fs::MkdirAllUnder(ws, stagingDir, 0755); !made) {
    return base::Fail(base::Wrap("create staging directory", made.error()));
  }

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // At second 1700000000, "/data/in.txt" becomes "1700000000_in.txt"; only the last element of the
  // source is used, so its directories do not carry over.
  const stdfs::path staged = stagingDir / (std::to_string(seconds) + "_" + BaseName(source));
  // A link in the staged file's place is refused rather than written through.
  auto opened = base::fs::OpenFileUnder(ws, staged, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return base::Fail(base::Wrap("create staged file", std::move(opened).error()));
  base::Fd out = std::move(*opened);

  base::crypto::Sha256 h;
  std::string buf(256 * 1024, '\0');
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read has consumed nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap("copy staged file", base::ErrnoError("read " + source, errno)));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (auto w = base::fs::WriteAll(out.get(), chunk, staged); !w) {
      return base::Fail(base::Wrap("copy staged file", w.error()));
    }
    // Hashed only after the chunk was written in full, so the digest covers exactly the bytes
    // copied.
    h.Update(chunk);
    copied += n;
  }
  // Closed explicitly because some file systems report a failed write only at close; success must
  // not be returned before that.
  if (out.Close() != 0) {
    return base::Fail(base::Wrap("copy staged file", base::ErrnoError("close " + staged.string(), errno)));
  }
  auto digest = h.Final();

  Result r;
  r.SourcePath = source;
  r.StagedPath = staged.string();
  r.Digest = base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
  r.Size = std::min<int64_t>(static_cast<int64_t>(st.st_size), copied);
  return r;
}

}  // namespace talmo::staging
