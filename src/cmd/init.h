// `talmo init`: a fresh configuration file with a wallet directory beside it and a server network
// profile (local devnet or public testnet) chosen by `--network` or, on a terminal, by one question.
#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"

namespace talmo::cmd {

struct initNetworkProfile {
  std::string name;
  std::string environment;
  std::string serverURL;
};

// The profile of an accepted name ("local", "devnet", "local-devnet", "public", "testnet",
// "public-testnet"; blanks and case ignored), else "unknown network %q; expected local-devnet or
// public-testnet".
base::Result<initNetworkProfile> initNetworkProfileFor(std::string_view text);

// `flag` when given; else, when `reader` is a terminal, the answer to the question written on
// `out`; else the public testnet. `reader` may be null (not a file).
base::Result<initNetworkProfile> resolveInitNetworkProfile(std::FILE* reader, std::ostream& out,
                                                           std::string_view flag);

// The network environment, discovery switches and server block of the profile.
void applyInitNetworkProfile(config::Config& cfg, const initNetworkProfile& profile);

// True only for a terminal: a pipe, a file or another character device such as /dev/null is not
// one, so nothing is asked there.
bool isInteractiveTerminal(std::FILE* file);

// Reads from standard input.
std::unique_ptr<cli::Command> NewInitCommand();

}  // namespace talmo::cmd
