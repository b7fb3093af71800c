// Running `git` for commit capture and hook installation: a read through base::git (the
// repository's program-running and output settings switched off), the repository root as
// working directory, only standard output kept.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::gitcommit {

// Runs the `git` found on the search path with `args` in `root` as a read (base::git::Read) and
// returns its standard output.
// Standard error is collected and dropped; a failure to start or a non-zero exit fails with
// "git <args joined by blanks>: <cause>" (the cause being, say, "exit status 128"), so Git's own
// complaint never reaches the caller. Cancelling `ctx` kills the child.
base::Result<std::string> gitOutputContext(const base::Context& ctx, const std::filesystem::path& root,
                                           const std::vector<std::string>& args);

}  // namespace talmo::gitcommit
