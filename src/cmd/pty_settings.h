// What a guarded coding CLI's own settings say about which of its actions it asks before: `pty run`
// judges only the prompts a CLI shows, so at its start it names the settings that make the CLI ask
// and warns where the settings it can see leave actions unasked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::cmd {

struct AskSettings {
  // The settings that make the CLI ask, in words for one line.
  std::string asks;
  // Each setting seen that leaves actions unasked (or could not be read), in words for a line.
  std::vector<std::string> unasked;
};

// Where the settings are read from: the user's environment (HOME, XDG_CONFIG_HOME, the CLI's own
// variables) and the repository's working tree. Only the user's own files and variables can make
// a CLI count as asking; a file in the working tree, which the agent may write, only adds warnings.
struct SettingsPlace {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::filesystem::path workTree;
};

// For claude, codex and opencode (any case); nothing for another tool. `args`: the CLI's own
// arguments (after its command).
std::optional<AskSettings> ReadAskSettings(std::string_view tool, const std::vector<std::string>& args,
                                           const SettingsPlace& place);

}  // namespace talmo::cmd
