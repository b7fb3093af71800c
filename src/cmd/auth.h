// The `auth` command group: `auth login` stores and verifies a bearer credential for the
// repository, `auth status` shows whom the saved credential belongs to.
#pragma once

#include <istream>
#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

// `in` is where `auth login --token -` reads the token from (standard input in the program).
std::unique_ptr<cli::Command> NewAuthCommand(std::istream* in);

}  // namespace talmo::cmd
