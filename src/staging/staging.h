// Artifact staging: copies a file (typically an output of a supervised agent) into a project-local
// staging directory under a time-stamped name and reports the copy's SHA-256, so the file can be
// referenced later even if the source changes or disappears.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace talmo::staging {

struct Result {
  std::string SourcePath;  // as given
  std::string StagedPath;  // staging directory joined with "<unix seconds>_<source base name>"
  std::string Digest;      // SHA-256 of the copied bytes, 64 lower-case hex digits, no prefix
  int64_t Size = 0;        // the smaller of the source's size before copying and the bytes copied
};

// <working directory>/.talmo/staging, or ".talmo/staging" when the working directory is unknown.
std::filesystem::path DefaultDir();

// Copies `source` into `dir` (DefaultDir() when empty; created with mode 0755). Errors:
// "open source file: %w", "stat source file: %w", "create staging directory: %w",
// "create staged file: %w", "copy staged file: %w". A failed copy leaves the partial file.
base::Result<Result> StageFile(const std::string& source, const std::filesystem::path& dir,
                               base::Clock& clock = base::RealClock());

}  // namespace talmo::staging
