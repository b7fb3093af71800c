// The policy file's records, each described once for writing and reading.
#include "base/json_mapping.h"
#include "supervisor/policy/policy.h"

namespace talmo::supervisor::policy {

namespace json = base::json;

// Zero and an empty list both mean "no requirement" here, so leaving them out when writing loses
// nothing.
template <class IO>
void mapping(IO& io, GateSpec& g) {
  io.record("GateSpec");
  io.member("required_artifact_classes", g.RequiredArtifactClasses, json::omit_empty);
  io.member("required_decisions", g.RequiredDecisions, json::omit_empty);
  io.member("min_events", g.MinEvents, json::omit_empty);
  io.member("backlog_types", g.BacklogTypes, json::omit_empty);
}

// The two main routes are written even when empty: the default "complete" phase, read from an
// empty route object, is written with both as empty strings, which Validate treats like absent
// routes.
template <class IO>
void mapping(IO& io, RouteSpec& r) {
  io.record("RouteSpec");
  io.member("on_success", r.OnSuccess);
  io.member("on_failure", r.OnFailure);
  io.member("on_request_changes", r.OnRequestChanges, json::omit_empty);
  io.member("on_empty", r.OnEmpty, json::omit_empty);
}

// max_retries is written even at 0, as that is a real setting; a zero backoff is left out.
template <class IO>
void mapping(IO& io, RetryPolicy& r) {
  io.record("RetryPolicy");
  io.member("max_retries", r.MaxRetries);
  io.member("backoff_secs", r.BackoffSecs, json::omit_empty);
}

template <class IO>
void mapping(IO& io, Phase& p) {
  io.record("Phase");
  io.member("name", p.Name);
  io.member("kind", p.Kind);
  io.member("verification", p.Verification);
  io.member("route", p.Route);
  io.member("retry", p.Retry);
  io.member("bead_types", p.BeadTypes, json::omit_empty);
}

// A false tracks_budget is still written, so a reader can see that the counter is not a budget.
template <class IO>
void mapping(IO& io, LoopCounter& c) {
  io.record("LoopCounter");
  io.member("name", c.Name);
  io.member("max", c.Max);
  io.member("tracks_budget", c.TracksBudget);
  io.member("increment_on", c.IncrementOn, json::omit_empty);
}

// An empty error_reporting is left out, so decoding and encoding alone never bring in the
// "local-only" default; only Validate does.
template <class IO>
void mapping(IO& io, Policy& p) {
  io.record("Policy");
  io.member("phases", p.Phases);
  io.member("loop_counters", p.LoopCounters);
  io.member("agent_chains", p.AgentChains);
  io.member("recovery_cycle_cap", p.RecoveryCycleCap);
  io.member("session_ceiling_secs", p.SessionCeiling, json::omit_empty);
  io.member("error_reporting", p.ErrorReporting, json::omit_empty);
}

base::Result<Policy> DecodePolicy(std::string_view data) { return json::Decode<Policy>(data); }

std::string EncodePolicy(const Policy& p, std::string indent) { return json::ToJSON(p, std::move(indent)); }

}  // namespace talmo::supervisor::policy
