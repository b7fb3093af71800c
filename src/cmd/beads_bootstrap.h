// The work-graph bootstrap run at the start of every command: makes sure the `bd` tool is present
// and the project's work-graph store is prepared. Installing `bd` runs code fetched from a package
// registry, so it happens only when the user opted in (TALMO_BEADS_AUTO_INSTALL=true, or
// `beads.auto_install: true` in the user's configuration file); otherwise a warning says how to
// install it. Never fails: problems are warnings of the shared command logger.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace talmo::cmd {

// Runs the bootstrap for the command about to run (`running`, after flag parsing; null: the
// words of ProcessArgs()). The project's store is made at the root of the Git work tree the
// working directory lies in.
void ensureBeadsAtStartup(const cli::Command* running = nullptr);

// True when the bootstrap must be skipped: "-h"/"--help" anywhere in `raw` (the process
// arguments without the program name), or a command path `words` that is "version", "help",
// "auth login", "auth status", or a command other programs run: "hook claude-code",
// "git-credential <verb>", "completion <shell>", "pty run".
bool beadsHousekeepingExempt(const std::vector<std::string>& words, const std::vector<std::string>& raw);

// Whether the user allowed installing `bd` automatically: the environment variable
// TALMO_BEADS_AUTO_INSTALL, else the key beads.auto_install of the configuration file that the
// global store will read (--config, else ".talmo.<ext>" in the home directory).
bool BeadsAutoInstallAllowed(const std::string& config_flag);

}  // namespace talmo::cmd
