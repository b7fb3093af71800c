// Git as a child process that never asks for credentials.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace pellix::extcmd {

namespace base = talmo::base;

// The process environment with GIT_TERMINAL_PROMPT=0, GIT_ASKPASS= and SSH_ASKPASS= in place of
// any values of those it had.
std::vector<std::string> GitEnviron();

// Runs git with `args` in `dir` on a read's command line (base::git: the repository's
// program-running settings off) and GitEnviron(), killed when `ctx` ends; the combined output
// comes back in both cases (in `output` on failure).
struct GitRun {
  std::string output;
  base::Result<void> result;
};
GitRun runGit(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// One line out of a failing Git run: the first line that is not a hint, else the error's text.
std::string summariseGitError(std::string_view output, const base::Error& err);

}  // namespace pellix::extcmd
