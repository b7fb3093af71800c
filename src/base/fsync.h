// Durability of directory entries: a file that was renamed into place, or a directory that was
// made, survives a crash only once the directory holding its name is flushed too.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace talmo::base::fs {

// fsync(2) of the directory `dir` itself ("sync <dir>: ..." on failure); empty is the working
// directory.
Result<void> SyncDir(const std::filesystem::path& dir);

// mkdir -p with `mode` for the directories it creates, each new one flushed into its parent, so
// a record written below survives a crash together with its path.
Result<void> MkdirAllSynced(const std::filesystem::path& path, int mode = 0755);

}  // namespace talmo::base::fs
