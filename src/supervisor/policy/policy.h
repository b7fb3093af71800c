// The supervisor's phase policy: the phase graph with its verification gates, routes and retry
// budgets, the loop counters, the agent fallback chains per phase, the recovery cycle cap and the
// terminal failure-reporting mode. Read once from JSON (or the built-in default) and read-only
// afterwards, apart from the counter maxima and reporting mode a command may set before a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::supervisor::policy {

// A phase's kind: "terminal" ends the run on entry, "monitor" polls the work graph; any other
// value is only a label.
using PhaseKind = std::string;
inline constexpr std::string_view kKindTerminal = "terminal";
inline constexpr std::string_view kKindMonitor = "monitor";

// Terminal failure reporting modes.
inline constexpr std::string_view kReportingOff = "off";
inline constexpr std::string_view kReportingLocalOnly = "local-only";
inline constexpr std::string_view kReportingSubmit = "submit";

// What must hold before a phase's success route is taken.
struct GateSpec {
  std::vector<std::string> RequiredArtifactClasses;  // "required_artifact_classes"
  int64_t RequiredDecisions = 0;                     // "required_decisions"; <= 0: no minimum
  int64_t MinEvents = 0;                             // "min_events"; <= 0: no minimum
  std::vector<std::string> BacklogTypes;             // "backlog_types" (monitor phases)
  bool operator==(const GateSpec&) const = default;
};

// Where to go next; each a phase name or empty.
struct RouteSpec {
  std::string OnSuccess;         // "on_success"
  std::string OnFailure;         // "on_failure"
  std::string OnRequestChanges;  // "on_request_changes"
  std::string OnEmpty;           // "on_empty"
  bool operator==(const RouteSpec&) const = default;
};

struct RetryPolicy {
  int64_t MaxRetries = 0;   // "max_retries": failed attempts after which the phase fails over
  int64_t BackoffSecs = 0;  // "backoff_secs": wait before a retry
  bool operator==(const RetryPolicy&) const = default;
};

struct Phase {
  std::string Name;                    // "name"
  PhaseKind Kind;                      // "kind"
  GateSpec Verification;               // "verification"
  RouteSpec Route;                     // "route"
  RetryPolicy Retry;                   // "retry"
  std::vector<std::string> BeadTypes;  // "bead_types": work-item types claimed before an agent runs
  bool operator==(const Phase&) const = default;
};

// A named loop counter; only counters that track a budget are ever counted or tested.
struct LoopCounter {
  std::string Name;         // "name"
  int64_t Max = 0;          // "max": the budget
  bool TracksBudget = false;  // "tracks_budget"
  std::string IncrementOn;  // "increment_on": a passed gate of this phase spends one unit
  bool operator==(const LoopCounter&) const = default;
};

struct Policy {
  std::vector<Phase> Phases;                                     // "phases"; the first is the entry
  std::vector<LoopCounter> LoopCounters;                         // "loop_counters"
  std::map<std::string, std::vector<std::string>> AgentChains;   // "agent_chains"
  int64_t RecoveryCycleCap = 0;                                  // "recovery_cycle_cap"; <= 0: none
  int64_t SessionCeiling = 0;                                    // "session_ceiling_secs"; 0: none
  std::string ErrorReporting;                                    // "error_reporting"

  // Checks the graph (first failure only) and fills an empty ErrorReporting with "local-only",
  // the only change it makes.
  base::Result<void> Validate();

  // The first phase or counter of that exact name, or null. The pointers refer into the policy:
  // changing what they point at changes the policy.
  Phase* PhaseByName(std::string_view name);
  const Phase* PhaseByName(std::string_view name) const;
  Phase* EntryPhase();
  const Phase* EntryPhase() const;
  LoopCounter* CounterByName(std::string_view name);
  const LoopCounter* CounterByName(std::string_view name) const;
  // The fallback chain listed for the phase, or an empty list.
  std::vector<std::string> AgentChainFor(std::string_view phase) const;

  bool operator==(const Policy&) const = default;
};

// The built-in policy, decoded afresh on every call and not validated.
Policy DefaultPolicy();
// The built-in policy's JSON text.
std::string_view DefaultPolicyJSON();

// Decodes a policy file and validates it. Decoding failures: "parse supervisor policy: %w";
// validation failures are returned as Validate gives them.
base::Result<Policy> LoadPolicy(std::string_view data);

// The JSON codec of the record alone (keys matched without regard to case, unknown keys ignored,
// a value of the wrong JSON type fails); no validation.
base::Result<Policy> DecodePolicy(std::string_view data);
std::string EncodePolicy(const Policy& p, std::string indent = "");

}  // namespace talmo::supervisor::policy
