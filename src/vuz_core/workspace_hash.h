// The workspace hash that fixes the state of a project directory at a session's start and at its
// commit: a file manifest (relative path -> digest text of the content) over every entry below the
// root except the project's own .talmo directory, and one SHA-256 over the sorted manifest.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace talmo::vuz_core {

// Relative path ("a/b.txt") -> digest text; std::map keeps the paths in ascending byte order.
using FileManifest = std::map<std::string, std::string>;

struct WorkspaceHash {
  std::string Hash;  // digest text over the sorted manifest
  FileManifest Manifest;
};

// Walks `root` without following links to directories. A regular file, or a link to one, enters
// with the digest of its content. Nothing else is ever opened: a FIFO, socket or device, and a
// link to anything but a regular file (a directory, a FIFO, nothing at all), enters with the
// digest of its type and, for a link, its link text, so such an entry cannot hang or fail the
// walk. Paths equal to an exclusion, or below one, are left out. An unreadable directory or file
// stops the walk with its error.
base::Result<WorkspaceHash> HashWorkspace(const std::filesystem::path& root,
                                          const std::vector<std::string>& excludes = {});

// The digest text of a regular file's content, streamed; anything else is refused.
base::Result<std::string> fileHash(const std::filesystem::path& path);
// The same for a file already open for reading (`shown` names it in errors).
base::Result<std::string> fileHashFd(int fd, const std::filesystem::path& shown);

}  // namespace talmo::vuz_core
