// The `vuz pod` command group: create, run, list, dock, export and verify portable pods through
// the pod manager.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewVuzPodCommand();

}  // namespace talmo::cmd
