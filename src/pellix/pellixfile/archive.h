// The package archive: a canonical tar of a package directory (the same bytes for the same tree,
// whatever its files' times and owners), its SHA-256 digests, and the guarded reader that
// unpacks an archive: size limits, lexical path checks, and links and special files skipped, so
// nothing an archive holds can write outside the destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/pellixfile/compress.h"

namespace pellix::pellixfile {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kMaxArchiveBytes = 100 * kMiB;   // a compressed archive file
inline constexpr uint64_t kMaxDownloadBytes = 100 * kMiB;  // a compressed repository download
inline constexpr uint64_t kMaxEntryBytes = 64 * kMiB;      // one entry's declared size
inline constexpr uint64_t kMaxTotalBytes = 256 * kMiB;     // all entries' declared sizes

// Writes the canonical tar of `root` to `out`, leaving out the paths in `exclude` (compared in
// absolute form; empty entries ignored). A symbolic link in the tree fails with
// "symlinks are not supported in pellixfiles: <path>".
base::Result<void> writeCanonicalTar(const std::string& root, ByteWriter& out,
                                     const std::vector<std::string>& exclude);

// SHA-256 (64 lower-case hexadecimal digits) of the canonical tar of `dir`, no exclusions.
base::Result<std::string> digestDirectory(const std::string& dir);

// Reads the archive file at `path` (zstd, or gzip) and extracts it into `dest`; returns the
// SHA-256 of the file's bytes. Files extracted before a failure stay in `dest`.
base::Result<std::string> unpackPellixArchive(const std::string& path, const std::string& dest);
// The same for archive bytes already in memory.
base::Result<void> unpackArchiveBytes(std::string_view data, const std::string& dest);

// Extracts a tar stream into `dest`: regular files and directories only, names checked
// lexically, declared sizes bounded per entry and in total.
base::Result<void> untar(ByteReader& in, const std::string& dest);

// True when `target` lies lexically inside `base` (or is `base`).
bool pathWithin(std::string_view base, std::string_view target);

// The one directory `dir` holds, else "GitHub archive has an unexpected layout".
base::Result<std::string> singleExtractedRoot(const std::string& dir);

// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view data);

}  // namespace pellix::pellixfile
