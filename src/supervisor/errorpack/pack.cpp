/*
 * Condenses a stopped run into a pack and grades it. Build copies the inputs, ErrorType sorts the
 * pack mainly by its trigger, and Severity starts from that type. Both graders use the recovery
 * cap, which Build leaves at 0, so they see no cap until the caller sets one.
 */
#include "supervisor/errorpack/pack.h"

#include <algorithm>

#include "base/text.h"

namespace talmo::supervisor::errorpack {

namespace {

std::vector<std::string> lastLines(const std::vector<std::string>& lines, size_t n) {
  // Guards the subtraction below, which would otherwise step before the first line. With n 20, 25
  // lines keep indexes 5 to 24.
  if (lines.size() <= n) return lines;
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
}

std::map<std::string, int64_t> cloneInts(const std::map<std::string, int64_t>& m) { return m; }

// The first test is needed because a count of 0 would otherwise reach a cap of 0.
bool capReached(const ErrorProofPack& p) { return p.RecoveryCycleCap > 0 && p.RecoveryCycleCount >= p.RecoveryCycleCap; }

}  // namespace

ErrorProofPack Build(const State& state, const StepAction& finalAction, const WatchdogVerdict* verdict,
                     const std::vector<std::string>& outputLines) {
  ErrorProofPack p;
  p.PackSchemaVersion = kPackSchemaVersion;
  p.InstanceID = state.InstanceID;
  p.SessionID = state.SessionID;
  p.Phase = state.CurrentPhase;
  p.PreviousPhase = state.PreviousPhase;
  p.Agent = state.LastAgent;
  p.AgentChain = state.AgentChain;
  p.FailureReason = finalAction.Reason;
  p.TriggerEvent = state.LastTriggerEvent;
  p.RetriesInPhase = state.RetriesInPhase;
  p.RecoveryCycleCount = state.RecoveryCycleCount;
  p.BudgetRemaining = cloneInts(state.BudgetRemaining);
  // Only a run that stopped on its gate carries the gate's verdict; an older one is stale.
  if (state.LastGateResult && state.LastTriggerEvent == kEventGateFailed) {
    GateResultSnapshot g;
    // A null list becomes an empty one, which the pack's JSON leaves out.
    g.MissingArtifacts = state.LastGateResult->MissingArtifacts.value_or(std::vector<std::string>{});
    g.DecisionsRecorded = state.LastGateResult->DecisionsRecorded;
    g.EventsRecorded = state.LastGateResult->EventsRecorded;
    p.GateResult = std::move(g);
  }
  if (verdict != nullptr) p.WatchdogAction = WatchdogActionSnapshot{verdict->Verdict, verdict->Reason};
  p.RecentOutputLines = lastLines(outputLines, kMaxOutputLines);
  p.RecentActivity = state.RecentActivity;
  return p;
}

std::string ErrorType(const ErrorProofPack& pack) {
  const std::string trigger = base::text::ToLower(pack.TriggerEvent);
  const std::string reason = base::text::ToLower(pack.FailureReason);
  const bool capped = capReached(pack);
  // The cap replaces only the agent and gate types; a session ceiling keeps its own type even when
  // the cap is reached.
  if (trigger == kEventAgentFailed) return capped ? "supervisor.recovery_cap_exceeded" : "supervisor.agent_failed";
  if (trigger == kEventGateFailed) return capped ? "supervisor.recovery_cap_exceeded" : "supervisor.gate_failed";
  if (trigger == kEventSessionCeilingExceeded) return "supervisor.session_ceiling_exceeded";
  // For other triggers the cap is recognised by this wording in the reason, in any letter case, so
  // rewording the reason changes the type.
  if (reason.find("recovery cycle cap") != std::string::npos) return "supervisor.recovery_cap_exceeded";
  return "supervisor." + trigger;
}

int64_t Severity(const ErrorProofPack& pack) {
  const std::string type = ErrorType(pack);
  int64_t severity = 3;
  if (type == "supervisor.session_ceiling_exceeded") {
    severity = 5;
  } else if (type == "supervisor.recovery_cap_exceeded") {
    severity = 4;
  }
  // With cap 3, an agent failure at count 2 gives 3 + 1 = 4; at count 3 the type changes and gives
  // 4 + 1 = 5. A session ceiling there would reach 6, which the clamp brings back to 5.
  if (pack.RecoveryCycleCap > 0 && pack.RecoveryCycleCount >= pack.RecoveryCycleCap - 1) ++severity;
  return std::clamp<int64_t>(severity, 1, 5);
}

}  // namespace talmo::supervisor::errorpack
