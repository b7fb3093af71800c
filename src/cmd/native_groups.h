// The `git`, `proof` and `keys` command groups of the native proof workflow. Each only shows its
// help; the families that own their subcommands attach them to the group found here.
#pragma once

#include <memory>

#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewGitCommand();
std::unique_ptr<cli::Command> NewProofCommand();
std::unique_ptr<cli::Command> NewKeysCommand();

// The group under `root`, attached on first use.
cli::Command& GitCommand(cli::Command& root);
cli::Command& ProofCommand(cli::Command& root);
cli::Command& KeysCommand(cli::Command& root);

}  // namespace talmo::cmd
