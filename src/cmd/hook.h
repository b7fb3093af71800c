// The `hook` command group: `hook claude-code` guards one Claude Code tool event (read from `in`)
// against the policy engine and records the decision in the project's VUZ session; `hook install`
// prints or merges the settings stanza that registers it.
#pragma once

#include <istream>
#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

// `in` is where `hook claude-code` reads the event from (standard input in the program).
std::unique_ptr<cli::Command> NewHookCommand(std::istream* in);

// The command's --server-url, refused with the reason and an address that works when it cannot
// name a policy engine (a guard given it would deny every action as unreachable).
base::Result<void> CheckServerURL(const cli::Command& cmd);

}  // namespace talmo::cmd
