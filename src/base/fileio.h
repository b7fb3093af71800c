// Descriptor-level file I/O that the record files need beyond fs.h: opening for appending
// (refusing a symbolic link in the last element unless asked to follow one), writing a whole
// buffer, reading a whole regular file through an open descriptor, and direct writes that refuse
// a link in the file's place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace talmo::base::fs {

// Opens `path` write-only for appending, creating it with `mode` when missing. With `no_follow`
// a symbolic link as the last element is refused ("open <path>: too many levels of symbolic
// links"): a planted link must not send appended records into another file.
Result<Fd> OpenAppend(const stdfs::path& path, int mode = 0600, bool no_follow = true);

// Writes all of `data` to `fd` ("write <path>: ..." on failure). On a descriptor opened for
// appending, data that the kernel takes in one write lands as one piece, so whole lines of
// several writers do not interleave.
Result<void> WriteAll(int fd, std::string_view data, const stdfs::path& path);

// Reads `fd` from its current offset to the end. The descriptor must be a regular file (else
// ReadFile's "not a regular file" refusal); more than `max_bytes` fails as ReadFile does.
Result<std::string> ReadAll(int fd, const stdfs::path& path, size_t max_bytes = kDefaultReadLimit);

// A direct write: creates or truncates `path`, writes `data` and leaves the file with exactly
// `mode`. A symbolic link in the file's place is refused rather than followed.
Result<void> WriteFileNoFollow(const stdfs::path& path, std::string_view data, int mode = 0600);

}  // namespace talmo::base::fs
