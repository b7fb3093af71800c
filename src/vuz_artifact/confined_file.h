// Reading a file that must lie inside a given directory. Symbolic links are allowed as long as
// what they finally name stays inside the directory (itself resolved), and only a regular file is
// read, so nothing outside the directory, and no device or pipe, can be copied into an artifact.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace talmo::vuz_artifact {

// Error codes (base::Error::code()) of the two refusals; callers word the message themselves.
inline constexpr std::string_view kOutsideDirCode = "outside-directory";
inline constexpr std::string_view kNotRegularCode = "not-regular-file";

// The content of `path`, which must resolve to a regular file strictly inside `dir` once every
// symbolic link in both is resolved. A missing file or another system failure comes back as the
// system error ("lstat <path>: no such file or directory"); a file that leaves the directory is
// refused with code kOutsideDirCode, anything but a regular file with kNotRegularCode.
base::Result<std::string> ReadFileInside(std::string_view dir, std::string_view path);
// The same file opened for reading instead, for content read as a stream.
base::Result<base::Fd> OpenFileInside(std::string_view dir, std::string_view path);

// The directory a file path names its file in: the lexical parent, "." for a bare name.
std::string ParentDir(std::string_view path);

}  // namespace talmo::vuz_artifact
