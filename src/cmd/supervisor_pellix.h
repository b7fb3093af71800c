// The harness's way into the command tree: `supervisor` (when no subcommand of it is named) and
// `supervisor pellix` hand their words, fitted to the current workspace, to the harness entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

// The `supervisor` group under `root`, attached on first use; the families that own its other
// subcommands attach them to the group found here.
cli::Command& SupervisorCommand(cli::Command& root);
std::unique_ptr<cli::Command> NewSupervisorPellixCommand();

// The words with --cwd, --session-root and --chat-db put in front when missing, so the harness
// works in the current directory and keeps its state under ".talmo". Subcommand families that
// do not take these flags pass unchanged.
std::vector<std::string> workspacePellixArgs(const std::vector<std::string>& args);
// The value of the first "name value" or "name=value" among the words.
std::pair<std::string, bool> flagValue(const std::vector<std::string>& args, std::string_view name);

// Fails at once, naming the headless modes, when `args` ask for the interactive mode and
// `terminal` (standard input and output are terminals) is false.
base::Result<void> requireTerminalForInteractive(const std::vector<std::string>& args, bool terminal);

// Runs the harness on the fitted words with the self-invocation prefix "supervisor" "pellix".
base::Result<void> runPellixSupervisor(const std::vector<std::string>& args);

}  // namespace talmo::cmd
