// The supervisor's whole progress as one record, the State, which is also the checkpoint file's
// content, and the records of one reducer step: the event stepped (StepEvent), the action the
// loop is to carry out (StepAction) and a verification gate's verdict (GateResult).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_mapping.h"
#include "base/time.h"
#include "supervisor/policy/policy.h"

namespace talmo::supervisor {

// The run's lifecycle; the loop keeps going only while it is "running".
using LifecycleStatus = std::string;
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusAborted = "aborted";

using EventKind = std::string;
inline constexpr std::string_view kEventPhaseEnter = "phase_enter";
inline constexpr std::string_view kEventGatePassed = "gate_passed";
inline constexpr std::string_view kEventGateFailed = "gate_failed";
inline constexpr std::string_view kEventAgentFailed = "agent_failed";
inline constexpr std::string_view kEventUserInterrupt = "user_interrupt";
inline constexpr std::string_view kEventReviewRequestChanges = "review_request_changes";
inline constexpr std::string_view kEventSessionCeilingExceeded = "session_ceiling_exceeded";

using ActionKind = std::string;
inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionSpawnAgent = "spawn_agent";
inline constexpr std::string_view kActionEnterPhase = "enter_phase";
inline constexpr std::string_view kActionAdvance = "advance";
inline constexpr std::string_view kActionBackoff = "backoff";
inline constexpr std::string_view kActionComplete = "complete";
inline constexpr std::string_view kActionAbort = "abort";

// A phase gate's verdict against the session's evidence. Inside a checkpoint its keys are the
// field names; MissingArtifacts is null when nothing is missing.
struct GateResult {
  bool Passed = false;
  std::optional<std::vector<std::string>> MissingArtifacts;
  int64_t DecisionsRecorded = 0;
  int64_t EventsRecorded = 0;
  bool operator==(const GateResult&) const = default;
};

// The input of one reducer step.
struct StepEvent {
  EventKind Kind;
  std::string Phase;   // phase_enter: the phase to enter
  std::string Agent;   // the agent concerned (agent_failed: the one whose run failed)
  std::string Detail;  // gate failure text, agent error, review reason
  GateResult Gate;     // gate_failed: the failed gate
};

// What the loop is to do after a step.
struct StepAction {
  ActionKind Kind = std::string(kActionNone);
  std::string Phase;                  // to enter, run or advance to; the current one for a back-off
  std::string Agent;                  // spawn_agent: the agent to run
  std::chrono::nanoseconds Backoff{0};  // backoff: the wait before the retry
  std::string Reason;
  bool ReleaseClaim = false;  // the loop releases the work item BeadID
  std::string BeadID;
};

// One line of the recent-activity log.
struct ActivityEntry {
  std::optional<base::ZonedTime> Timestamp;  // "timestamp"
  std::string Phase;                         // "phase"
  std::string Agent;                         // "agent", left out when empty
  std::string Event;                         // "event": the event kind
  std::string Detail;                        // "detail", left out when empty
};

// Beside the record, so the failure report's records can embed activity lines too.
template <class IO>
void mapping(IO& io, ActivityEntry& e) {
  namespace json = base::json;
  io.record("ActivityEntry");
  io.member("timestamp", e.Timestamp, json::rfc3339);
  io.member("phase", e.Phase);
  io.member("agent", e.Agent, json::omit_empty);
  io.member("event", e.Event);
  io.member("detail", e.Detail, json::omit_empty);
}

// One supervisor run. Its JSON form (keys in this order) is the checkpoint file.
struct State {
  std::string InstanceID;                        // "instance_id"
  std::string SessionID;                         // "session_id"
  std::string CurrentPhase;                      // "current_phase"
  std::string PreviousPhase;                     // "previous_phase"
  std::string LifecycleStatus;                   // "lifecycle_status": see kStatusRunning ...
  std::map<std::string, int64_t> LoopIterations;   // "loop_iterations"
  int64_t RecoveryCycleCount = 0;                // "recovery_cycle_count"
  std::map<std::string, int64_t> BudgetRemaining;  // "budget_remaining"
  int64_t RetriesInPhase = 0;                    // "retries_in_phase"
  std::string LastTriggerEvent;                  // "last_trigger_event", left out when empty
  std::string LastAgent;                         // "last_agent", left out when empty
  std::vector<std::string> AgentChain;           // "agent_chain", left out when empty
  std::optional<GateResult> LastGateResult;      // "last_gate_result", left out when none
  std::string LastFailureReason;                 // "last_failure_reason", left out when empty
  bool ErrorPackSubmitted = false;               // "error_pack_submitted", left out when false
  std::string LastAgentSessionID;                // "last_agent_session_id": kept as read
  bool InterruptedByUser = false;                // "interrupted_by_user", left out when false
  std::string CurrentBeadID;                     // "current_bead_id", left out when empty
  std::optional<base::ZonedTime> StartedAt;      // "started_at"
  std::optional<base::ZonedTime> UpdatedAt;      // "updated_at"
  std::vector<ActivityEntry> RecentActivity;     // "recent_activity": the last 5, oldest first
};

// The state of a fresh run: the entry phase of `p` (a validated policy has one), "running",
// every loop counter's budget at its Max and its iterations at 0, both times one clock reading.
State NewState(std::string instanceID, std::string sessionID, const policy::Policy& p);

// The checkpoint JSON of a state: `indent` empty for the compact form, else indented. A decoded
// checkpoint whose counter maps are null or absent gets empty maps.
std::string EncodeState(const State& s, std::string indent = "");
base::Result<State> DecodeState(std::string_view data);

// The status view of a state.
struct InstanceView {
  std::string InstanceID;
  std::string SessionID;
  std::string LifecycleStatus;
  std::string CurrentPhase;
  std::string PreviousPhase;
  std::vector<ActivityEntry> RecentActivity;
  std::map<std::string, int64_t> BudgetRemaining;
  std::map<std::string, int64_t> LoopIterations;
  int64_t RecoveryCycles = 0;
  int64_t RetriesInPhase = 0;
  std::optional<base::ZonedTime> UpdatedAt;
  std::optional<base::ZonedTime> StartedAt;
};
InstanceView NewInstanceView(const State& s);
// "instance_id", "session_id", "lifecycle_status", "current_phase", "previous_phase" (left out
// when empty), "recent_activity" (null when none), "budget_remaining", "loop_iterations",
// "recovery_cycles", "retries_in_phase", "updated_at", "started_at".
std::string EncodeInstanceView(const InstanceView& v, std::string indent = "");

}  // namespace talmo::supervisor
