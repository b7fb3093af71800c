// `talmo oracled`: the oracle daemon's RPC endpoint, settled once by the group's pre-run from
// `--oracled-url` or the configuration, and `oracled status`, its status shown as text.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewOracledCommand();

}  // namespace talmo::cmd
