// `git commit`: a supervised Git commit whose native proof is frozen and followed to finality;
// and the deprecated top-level `commit` that does the same after a warning.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewGitCommitCommand();
std::unique_ptr<cli::Command> NewDeprecatedCommitCommand();

}  // namespace talmo::cmd
