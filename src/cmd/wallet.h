// The `wallet` family (demonstration-only local key custody: new, import, list, export) and the
// wallet password lookup its leaves share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

// The wallet password for `cmd`: the string flag `flag` when not empty (as given, with a warning
// that the command line is seen by others), else the environment variable `env` (when named)
// trimmed when not blank, else, when standard input is a terminal, one line read without echo
// after `prompt` on the command's error stream, trimmed; else the empty password. Fails when
// `cmd` has no flag `flag` or the read fails.
base::Result<std::string> resolvePassword(cli::Command& cmd, std::string_view flag, std::string_view env,
                                          std::string_view prompt);

std::unique_ptr<cli::Command> NewWalletCommand();

}  // namespace talmo::cmd
