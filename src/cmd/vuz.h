// The `vuz` command group. It has no handler of its own (it shows its help); the browser, session,
// verify and pod families attach their commands to it.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewVuzCommand();

// The `vuz` group under `root`, attached on first use.
cli::Command& VuzCommand(cli::Command& root);

}  // namespace talmo::cmd
