// `supervisor run`, `status`, `list-agents` and `init`, and the checkpoint through which a run
// survives its process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "base/sync.h"
#include "supervisor/core/state.h"
#include "supervisor/core/watchdog.h"
#include "supervisor/policy/policy.h"

namespace talmo::vuz_core {
class Workspace;
}

namespace talmo::cmd {

// "checkpoint.json" in the session directory: the state indented by two spaces, mode 0600,
// replaced whole (a crash mid-write leaves the previous checkpoint).
base::Result<void> saveCheckpoint(const std::filesystem::path& sessionDir, const supervisor::State& s);
base::Result<supervisor::State> loadCheckpoint(const std::filesystem::path& sessionDir);

// The variable through which an agent receives the evidence server's access token; the prompt
// names it, so the token never appears on a command line.
inline constexpr const char* kEvidenceTokenEnv = "TALMO_EVIDENCE_TOKEN";

// The failure report of a failed or aborted run, by the policy's mode: "local-only" writes the
// error pack (indented, mode 0600, replaced whole) into the session directory; "submit" signs it
// with the project's default key and sends it to the graph service (30 s), writing nothing.
base::Result<void> reportSupervisorFailure(const base::Context& ctx, const supervisor::State& s,
                                           const supervisor::policy::Policy& pol, const vuz_core::Workspace& ws,
                                           supervisor::Watchdog& watchdog, const std::vector<std::string>& ringLines);

// Attaches run, status, list-agents and init to the `supervisor` group.
void AddSupervisorRunCommands(cli::Command& supervisor);

}  // namespace talmo::cmd
