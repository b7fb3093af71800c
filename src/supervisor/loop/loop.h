// One supervisor run over the policy's phase graph. The loop decides nothing itself: every
// decision is Step's; the loop carries out actions, waits, polls the work graph and runs agents
// through the hooks of LoopDeps, so the command wires the real world in and tests wire fakes.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "beads/bead.h"
#include "supervisor/core/gate_evidence.h"
#include "supervisor/core/state.h"
#include "supervisor/policy/policy.h"

namespace talmo::supervisor::loop {

struct LoopDeps {
  // `bd ready` for the types; `raw` receives the tool's output.
  std::function<base::Result<std::vector<beads::Bead>>(const base::Context&, const std::vector<std::string>&,
                                                        std::string* raw)>
      Ready;
  // `bd ready` for the item an agent phase claims (in the agents' workspace); empty: Ready.
  std::function<base::Result<std::vector<beads::Bead>>(const base::Context&, const std::vector<std::string>&,
                                                        std::string* raw)>
      AgentReady;
  std::function<base::Result<void>(const base::Context&, std::string_view id)> Claim;
  // Whether the registry knows the agent; asked before anything is claimed for it (may be empty:
  // every agent is known).
  std::function<bool(std::string_view agent)> AgentKnown;
  std::function<base::Result<void>(const base::Context&, std::string_view id)> Unclaim;
  // Runs the action's agent with the task text to its end: its exit code. It must return soon
  // after `ctx` is done (stopping the agent's process group).
  std::function<base::Result<int>(const base::Context&, const StepAction&, const std::string& task)> RunAgent;
  std::function<GateEvidence()> Evidence;
  std::function<void(const State&)> Save;
  // Records a session event straight into the workspace / through the evidence server.
  std::function<void(std::string_view type, const std::string& payload)> Record;
  std::function<void(std::string_view type, const std::string& payload)> RecordClaim;
  std::function<void(std::string_view phase)> PhaseEntered;  // may be empty
  // Waits `d` or until `ctx` is done; true when the whole wait passed.
  std::function<bool(const base::Context&, std::chrono::nanoseconds d)> Wait;
  // The failure report at the end of a failed or aborted run (may be empty: no report).
  std::function<base::Result<void>(const State&, const std::vector<std::string>& ringLines)> Report;
  // Receives each line pushed to the output ring (the watchdog's feed; may be empty).
  std::function<void(const std::string&)> Observe;
};

struct LoopOptions {
  // The pause between work-graph polls that find nothing to do or fail; one second at least.
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(1);
};

// The Wait hook on the real clock: the whole wait, cut short when `ctx` is done.
bool RealWait(const base::Context& ctx, std::chrono::nanoseconds d);

// "missing artifacts: [a b]" or "insufficient evidence: decisions=N events=M".
std::string formatGateFailure(const GateResult& g);

// Runs the turns until the run ends, then saves and reports. Cancelling `ctx` (SIGINT, SIGTERM)
// pauses the run at once: the running agent is stopped, the claim released and the state saved.
void runTurns(const base::Context& ctx, State& s, const policy::Policy& p, LoopDeps& d, const LoopOptions& opts,
              std::ostream& out, std::ostream& err);

}  // namespace talmo::supervisor::loop
