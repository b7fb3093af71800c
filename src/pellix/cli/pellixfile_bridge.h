// The portable-agent subcommands hooked into the harness entry: what they need of the command
// line (parsing, the run, the home, the catalogue steps) handed to them as a Harness.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/cli/run.h"
#include "pellix/pellixfile/command.h"

namespace pellix::cli {

// The portable-agent package's view of this command line.
pellixfile::Harness CommandLineHarness();

// "run", "pack", "verify" and "inspect"; nullopt for other words. The entry's default for the
// pellixfile family.
SubcommandResult PellixfileCommand(const std::vector<std::string>& words, std::string_view version);

}  // namespace pellix::cli
