/*
 * Picks the configuration file path: an explicit flag value wins, otherwise the store searches the
 * home directory.
 */
#include "cmd/config_file.h"

#include "base/fs.h"

namespace talmo::cmd {

std::optional<std::filesystem::path> ChooseConfigFile(const globalconfig::Store& store,
                                                      const std::string& flag_value,
                                                      base::log::Logger* log) {
  // The path is returned without checking that it exists, and the home directory is not consulted.
  if (!flag_value.empty()) return std::filesystem::path(flag_value);
  auto home = base::fs::HomeDir();
  if (!home) {
    if (log)
      log->Warn("Error finding home directory: " + home.error().Text() +
                ". Will not search for config in home directory.");
    return std::nullopt;
  }
  return store.FindConfigFile(*home);
}

}  // namespace talmo::cmd
