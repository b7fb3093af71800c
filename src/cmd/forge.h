// `talmo forge`: a thin front end of the separate model-forge executable `forge`, which turns a
// model (Hugging Face repository, local path or URL) into a brisel.wasm file and validates such
// files. The executable is taken from the `forge_path` setting (configuration file or the
// FORGE_PATH environment variable) or found on PATH; the working directory is never searched.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

// The absolute path of the forge executable: `forge_path` when set (a relative one against the
// working directory, as the user asked), else `forge` on PATH (relative PATH entries are refused).
base::Result<std::string> findForgeBinary();

std::unique_ptr<cli::Command> NewForgeCommand();

}  // namespace talmo::cmd
