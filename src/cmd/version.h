// The `version` command: version, toolchain, build time, commit and target platform.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewVersionCommand();

// The five lines `version` prints.
std::string VersionText();

}  // namespace talmo::cmd
