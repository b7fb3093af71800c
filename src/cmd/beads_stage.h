// `beads`, the project-local work graph's own command line, and `stage`, which copies an
// incident's artifact into the staging directory and may publish it to the graph service.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewBeadsCommand();
std::unique_ptr<cli::Command> NewStageCommand();

}  // namespace talmo::cmd
