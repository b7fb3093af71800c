// The `project` command group: `project init` binds the repository to a server project,
// `project list` shows the projects the logged-in principal can see.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewProjectCommand();

}  // namespace talmo::cmd
