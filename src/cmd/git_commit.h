// `git commit`: a supervised Git commit whose native proof is frozen and followed to finality;
// and the deprecated top-level `commit` that does the same after a warning.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

#include "cli/command.h"
#include "nativeproof/coordinator.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewGitCommitCommand();
std::unique_ptr<cli::Command> NewDeprecatedCommitCommand();

// The coordinator's options for a command: the process's proof client, progress only where a
// person watches standard error.
nativeproof::CoordinatorOptions CommandCoordinatorOptions(cli::Command& cmd);

// The Git guards an active session of the repository at `root` relies on: put back when missing
// or not as installed (said on `err` with the command's tag), only ever into the repository's own
// hooks directory, or the command is refused naming what to fix (core.hooksPath included). Without
// an active session nothing is done.
base::Result<void> RestoreSessionGuards(const std::filesystem::path& root, std::string_view command, std::ostream& err);

}  // namespace talmo::cmd
