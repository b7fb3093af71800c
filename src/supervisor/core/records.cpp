// The checkpoint's records and the status view, each described once for writing and reading.
#include "base/json_mapping.h"
#include "supervisor/core/state.h"

namespace talmo::supervisor {

namespace json = base::json;

// This record is nested in State under "last_gate_result". Its keys are capitalised, unlike the
// snake-case keys around it, and must stay as they are for existing checkpoints to be read back
// into the same members.
template <class IO>
void mapping(IO& io, GateResult& g) {
  io.record("GateResult");
  io.member("Passed", g.Passed);
  io.member("MissingArtifacts", g.MissingArtifacts);
  io.member("DecisionsRecorded", g.DecisionsRecorded);
  io.member("EventsRecorded", g.EventsRecorded);
}

// A member missing from this list would be lost between saving a checkpoint and loading it. The
// reducer continues from these values, for example the retry count, the remaining budgets and the
// claimed bead, so a new State field that must survive a restart needs a line here.
template <class IO>
void mapping(IO& io, State& s) {
  io.record("State");
  io.member("instance_id", s.InstanceID);
  io.member("session_id", s.SessionID);
  io.member("current_phase", s.CurrentPhase);
  io.member("previous_phase", s.PreviousPhase);
  io.member("lifecycle_status", s.LifecycleStatus);
  io.member("loop_iterations", s.LoopIterations);
  io.member("recovery_cycle_count", s.RecoveryCycleCount);
  io.member("budget_remaining", s.BudgetRemaining);
  io.member("retries_in_phase", s.RetriesInPhase);
  io.member("last_trigger_event", s.LastTriggerEvent, json::omit_empty);
  io.member("last_agent", s.LastAgent, json::omit_empty);
  io.member("agent_chain", s.AgentChain, json::omit_empty);
  io.member("last_gate_result", s.LastGateResult, json::omit_empty);
  io.member("last_failure_reason", s.LastFailureReason, json::omit_empty);
  io.member("error_pack_submitted", s.ErrorPackSubmitted, json::omit_empty);
  io.member("last_agent_session_id", s.LastAgentSessionID, json::omit_empty);
  io.member("interrupted_by_user", s.InterruptedByUser, json::omit_empty);
  io.member("current_bead_id", s.CurrentBeadID, json::omit_empty);
  io.member("started_at", s.StartedAt, json::rfc3339);
  io.member("updated_at", s.UpdatedAt, json::rfc3339);
  io.member("recent_activity", s.RecentActivity, json::omit_empty);
}

// The view is a separate shape from State, and its keys differ in places: the recovery count is
// "recovery_cycles" here but "recovery_cycle_count" in the checkpoint. Changing one mapping does
// not change the other.
template <class IO>
void mapping(IO& io, InstanceView& v) {
  io.record("InstanceView", json::write_only);
  io.member("instance_id", v.InstanceID);
  io.member("session_id", v.SessionID);
  io.member("lifecycle_status", v.LifecycleStatus);
  io.member("current_phase", v.CurrentPhase);
  io.member("previous_phase", v.PreviousPhase, json::omit_empty);
  // An empty list is written as null here, so the key stays present for readers of the view,
  // whereas the checkpoint leaves the key out.
  io.member("recent_activity", v.RecentActivity, json::null_when_empty);
  io.member("budget_remaining", v.BudgetRemaining);
  io.member("loop_iterations", v.LoopIterations);
  io.member("recovery_cycles", v.RecoveryCycles);
  io.member("retries_in_phase", v.RetriesInPhase);
  io.member("updated_at", v.UpdatedAt, json::rfc3339);
  io.member("started_at", v.StartedAt, json::rfc3339);
}

std::string EncodeState(const State& s, std::string indent) { return json::ToJSON(s, std::move(indent)); }

// The mapping puts no range limits on counters, which is why the reducer saturates them when it
// increments.
base::Result<State> DecodeState(std::string_view data) { return json::Decode<State>(data); }

std::string EncodeInstanceView(const InstanceView& v, std::string indent) { return json::ToJSON(v, std::move(indent)); }

}  // namespace talmo::supervisor
