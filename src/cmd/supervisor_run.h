// `supervisor run`, `status`, `list-agents` and `init`, and the checkpoint through which a run
// survives its process.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "supervisor/core/state.h"

namespace talmo::cmd {

// "checkpoint.json" in the session directory: the state indented by two spaces, mode 0600,
// replaced whole (a crash mid-write leaves the previous checkpoint).
base::Result<void> saveCheckpoint(const std::filesystem::path& sessionDir, const supervisor::State& s);
base::Result<supervisor::State> loadCheckpoint(const std::filesystem::path& sessionDir);

// The variable through which an agent receives the evidence server's access token; the prompt
// names it, so the token never appears on a command line.
inline constexpr const char* kEvidenceTokenEnv = "TALMO_EVIDENCE_TOKEN";

// Attaches run, status, list-agents and init to the `supervisor` group.
void AddSupervisorRunCommands(cli::Command& supervisor);

}  // namespace talmo::cmd
