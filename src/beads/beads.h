// Wrapper around the work-graph tool `bd`, which keeps a project's backlog of work items in
// `<root>/.talmo/beads`. Every operation runs its own child (with BEADS_DIR pointing at that store
// and the project root as working directory), waits for it and keeps no state between calls.
// Cancelling the context kills the running child. Errors are returned, never printed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/proc.h"
#include "base/sync.h"
#include "beads/bead.h"

namespace talmo::beads {

namespace stdfs = std::filesystem;

// Looks `bd` up on the search path; the lookup error as is when missing.
base::Result<stdfs::path> Resolve();

// The project's store directory: <root>/.talmo/beads.
stdfs::path Dir(const stdfs::path& root);

// A prepared, not started child of the resolved `bd` with `args`, working directory `root` and
// BEADS_DIR=Dir(root) on top of our own environment (an inherited BEADS_DIR is replaced).
// Fails only when `bd` is not found.
base::Result<base::proc::Command> Command(const base::Context& ctx, const stdfs::path& root,
                                          const std::vector<std::string>& args);

// What one run of the tool gave back. `exit_code` is the exit status, or -1 when the child could
// not be built, started or waited for, or did not exit on its own (ended by a signal, or killed
// on cancellation); both streams are kept in every case.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;
};

// Runs `bd args...` and waits. The error is the lookup error (exit -1), the exit error
// ("exit status N"; "signal: <name>" with exit -1) or a start/wait/cancel error (exit -1). `out` (when given) receives both
// streams and the exit code whether or not the run succeeded.
base::Result<RunOutput> Run(const base::Context& ctx, const stdfs::path& root,
                            const std::vector<std::string>& args, RunOutput* out = nullptr);

// True when `err`, from Run or an operation over it, says `bd` itself could not be found or
// started (not on the search path, not executable, not a program); a run that failed is not this.
bool Unavailable(const base::Error& err);

// `bd ready --json`, keeping items whose type name is in `types` and untyped items (all items
// when `types` is empty). `raw` receives the tool's standard output (its standard error on a
// failed run) in every case.
base::Result<std::vector<Bead>> Ready(const base::Context& ctx, const stdfs::path& root,
                                      const std::vector<std::string>& types,
                                      std::string* raw = nullptr);

// `bd show <id> --json`: the first item of the answer. `raw` as for Ready.
base::Result<Bead> Show(const base::Context& ctx, const stdfs::path& root, std::string_view id,
                        std::string* raw = nullptr);

// `bd update <id> --claim`.
base::Result<void> Claim(const base::Context& ctx, const stdfs::path& root, std::string_view id);

// Re-opens an item and clears its assignee, unless the tool shows it as "closed".
base::Result<void> Unclaim(const base::Context& ctx, const stdfs::path& root, std::string_view id);

// `bd close <id>`.
base::Result<void> Close(const base::Context& ctx, const stdfs::path& root, std::string_view id);

// `bd create <title> [--description d] [--type t] --json`; returns the new item's id.
base::Result<std::string> Create(const base::Context& ctx, const stdfs::path& root,
                                 std::string_view title, std::string_view description,
                                 std::string_view type);

// Initialises the project's store (`bd init`, then `bd setup codex`) when it does not exist yet
// and `root` lies inside a Git work tree; otherwise does nothing and succeeds.
base::Result<void> EnsureProject(const base::Context& ctx, const stdfs::path& root);

// Installs `bd` through a package manager: `npm install -g @beads/bd`, else
// `brew install beads`, else fails with InstallHint(). This runs code fetched from a package
// registry, so callers decide whether the user opted in. The package manager's output is passed
// on to our standard output and standard error.
base::Result<void> Install(const base::Context& ctx);

// How to install `bd` by hand: the package-manager commands and the project page, for warnings.
std::string InstallHint();

}  // namespace talmo::beads
