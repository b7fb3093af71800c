// The `pty` command group: `pty run` bridges a coding CLI without a hook API on a pseudo terminal
// and answers its confirmation prompts by policy; `pty adapters` lists the known prompt adapters.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewPtyCommand();

}  // namespace talmo::cmd
