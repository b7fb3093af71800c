// The harness home: the folder under which every harness file that is not tied to a project
// lives, and the names of the files this package keeps there. Nothing here touches the disk.
#pragma once

#include <string>

namespace pellix::cli {

// PELLIX_HOME (as given), else XDG_STATE_HOME/pellix, else LOCALAPPDATA/pellix, else
// ~/.local/state/pellix, else the relative ".pellix" when no home folder is known.
std::string PellixHome();

std::string ConfigPath();
std::string AuthPath();
std::string KimiCLIFallbackDisabledPath();
std::string ModelCachePath();
std::string UserModelsPath();

}  // namespace pellix::cli
