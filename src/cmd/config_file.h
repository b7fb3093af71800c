// Which file the global configuration store reads: the --config value, else the first
// ".talmo.<ext>" in the home directory over the supported extensions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

// nullopt when nothing is found. When the home directory is unknown, `log` (if given) warns
// "Error finding home directory: ...".
std::optional<std::filesystem::path> ChooseConfigFile(const globalconfig::Store& store,
                                                      const std::string& flag_value,
                                                      base::log::Logger* log);

}  // namespace talmo::cmd
