// `git commit`: a supervised Git commit whose native proof is frozen and followed to finality;
// and the deprecated top-level `commit` that does the same after a warning.
#pragma once

#include <memory>

#include "cli/command.h"
#include "nativeproof/coordinator.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewGitCommitCommand();
std::unique_ptr<cli::Command> NewDeprecatedCommitCommand();

// The coordinator's options for a command: the process's proof client, progress only where a
// person watches standard error.
nativeproof::CoordinatorOptions CommandCoordinatorOptions(cli::Command& cmd);

}  // namespace talmo::cmd
