// `talmo meshledger`: the sibling graph ledger's command-line tool `meshledger-cli`, found next
// to this program or on PATH, opened in a new terminal window, run in this console, or described.
// The commands print their own failures and always succeed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

// What the launcher takes from the system; tests replace them.
struct MeshledgerHooks {
  std::function<base::Result<std::filesystem::path>()> executable;       // this program's own file
  std::function<base::Result<void>(const std::vector<std::string>&)> launch;  // start, do not wait
};
// Defaults: base::proc::Executable and base::proc::Launch.
MeshledgerHooks& meshledgerHooks();

// `<own dir>/bin/meshledger-cli`, else `<own dir>/meshledger-cli`, else the bare name (logged).
std::string getMeshledgerBinaryPath();

// The argument list that opens a new terminal window running `binary`: $TERMINAL -e, else
// x-terminal-emulator -e, else xterm -e, else a new tmux window when inside tmux.
base::Result<std::vector<std::string>> meshledgerTerminalCommand(const std::string& binary);

void openMeshledgerTerminal(std::ostream& out);
void executeMeshledgerCommand(std::ostream& out, const std::vector<std::string>& args);
void showMeshledgerStatus(std::ostream& out);

std::unique_ptr<cli::Command> NewMeshledgerCommand();

}  // namespace talmo::cmd
