// The error proof pack: one record condensing a failed supervisor run (where it stood, why it
// stopped, what the gate and the watchdog said, its last output and activity, the session's
// bundle hash), its classification into an error type and a severity, and its submission to the
// graph service as an error-node commit signed with the project's key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/sync.h"
#include "pellixguard/evaluator.h"
#include "supervisor/core/state.h"
#include "supervisor/core/watchdog.h"

namespace talmo::vuz_core {
class Signer;
}
namespace talmo::core {
class ZUDUVEvavaClient;
}

namespace talmo::supervisor::errorpack {

inline constexpr std::string_view kPackSchemaVersion = "talmo.error-proof-pack.v1";
// At most this many of the run's last output lines go into a pack.
inline constexpr size_t kMaxOutputLines = 20;

struct GateResultSnapshot {
  std::vector<std::string> MissingArtifacts;  // "missing_artifacts", left out when empty
  int64_t DecisionsRecorded = 0;              // "decisions_recorded"
  int64_t EventsRecorded = 0;                 // "events_recorded"
  bool operator==(const GateResultSnapshot&) const = default;
};

struct WatchdogActionSnapshot {
  std::string Kind;    // "kind"
  std::string Reason;  // "reason"
  bool operator==(const WatchdogActionSnapshot&) const = default;
};

// Keys in the order below; the JSON form is what is signed.
struct ErrorProofPack {
  std::string PackSchemaVersion;                      // "pack_schema_version"
  std::string InstanceID;                             // "instance_id"
  std::string SessionID;                              // "session_id"
  std::string ProjectID;                              // "project_id", left out when empty
  std::string Phase;                                  // "phase"
  std::string PreviousPhase;                          // "previous_phase", left out when empty
  std::string Agent;                                  // "agent", left out when empty
  std::vector<std::string> AgentChain;                // "agent_chain", left out when empty
  std::string FailureReason;                          // "failure_reason"
  std::string TriggerEvent;                           // "trigger_event"
  int64_t RetriesInPhase = 0;                         // "retries_in_phase"
  int64_t RecoveryCycleCount = 0;                     // "recovery_cycle_count"
  int64_t RecoveryCycleCap = 0;                       // "recovery_cycle_cap"; 0 or less: none
  std::map<std::string, int64_t> BudgetRemaining;     // "budget_remaining", left out when empty
  std::optional<GateResultSnapshot> GateResult;       // "gate_result", left out when none
  std::optional<WatchdogActionSnapshot> WatchdogAction;  // "watchdog_action", left out when none
  std::vector<std::string> RecentOutputLines;         // "recent_output_lines", left out when empty
  std::vector<ActivityEntry> RecentActivity;          // "recent_activity", null when empty
  std::string EvidenceBundleHash;                     // "evidence_bundle_hash", left out when empty
};

template <class IO>
void mapping(IO& io, GateResultSnapshot& g) {
  namespace json = base::json;
  io.record("GateResultSnapshot");
  io.member("missing_artifacts", g.MissingArtifacts, json::omit_empty);
  io.member("decisions_recorded", g.DecisionsRecorded);
  io.member("events_recorded", g.EventsRecorded);
}

template <class IO>
void mapping(IO& io, WatchdogActionSnapshot& w) {
  io.record("WatchdogActionSnapshot");
  io.member("kind", w.Kind);
  io.member("reason", w.Reason);
}

template <class IO>
void mapping(IO& io, ErrorProofPack& p) {
  namespace json = base::json;
  io.record("ErrorProofPack");
  io.member("pack_schema_version", p.PackSchemaVersion);
  io.member("instance_id", p.InstanceID);
  io.member("session_id", p.SessionID);
  io.member("project_id", p.ProjectID, json::omit_empty);
  io.member("phase", p.Phase);
  io.member("previous_phase", p.PreviousPhase, json::omit_empty);
  io.member("agent", p.Agent, json::omit_empty);
  io.member("agent_chain", p.AgentChain, json::omit_empty);
  io.member("failure_reason", p.FailureReason);
  io.member("trigger_event", p.TriggerEvent);
  io.member("retries_in_phase", p.RetriesInPhase);
  io.member("recovery_cycle_count", p.RecoveryCycleCount);
  io.member("recovery_cycle_cap", p.RecoveryCycleCap);
  io.member("budget_remaining", p.BudgetRemaining, json::omit_empty);
  io.member("gate_result", p.GateResult, json::omit_empty);
  io.member("watchdog_action", p.WatchdogAction, json::omit_empty);
  io.member("recent_output_lines", p.RecentOutputLines, json::omit_empty);
  io.member("recent_activity", p.RecentActivity, json::null_when_empty);
  io.member("evidence_bundle_hash", p.EvidenceBundleHash, json::omit_empty);
}

// The pack of a failed run: the state's position and counters, the final action's reason, the
// gate result only when the run stopped on a failed gate, the watchdog's verdict when given, and
// the last kMaxOutputLines of `outputLines`. Nothing is shared with the inputs. ProjectID,
// RecoveryCycleCap and EvidenceBundleHash are left for the caller.
ErrorProofPack Build(const State& state, const StepAction& finalAction, const WatchdogVerdict* verdict,
                     const std::vector<std::string>& outputLines);

// "supervisor.agent_failed", "supervisor.gate_failed", "supervisor.recovery_cap_exceeded",
// "supervisor.session_ceiling_exceeded", else "supervisor." and the lower-cased trigger event.
std::string ErrorType(const ErrorProofPack& pack);
// 1 (least) to 5: by error type, one more when the recovery cap is reached or one cycle away.
int64_t Severity(const ErrorProofPack& pack);

// The compact JSON of the pack (the bytes that are signed).
base::Result<std::string> EncodePack(const ErrorProofPack& pack);
// The pack's JSON read back as a generic object: the error node's context.
base::Result<std::map<std::string, base::json::Value>> packContext(const ErrorProofPack& pack);

// The graph service's signed error-node commit, offered beside the unsigned one.
class SignedSubmitter {
 public:
  virtual ~SignedSubmitter() = default;
  virtual base::Result<void> SubmitSignedErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                         std::string_view sessionID, std::string_view signerID,
                                                         std::string_view errorType, std::string_view description,
                                                         const std::map<std::string, base::json::Value>& context,
                                                         int64_t severity, std::string_view signingKeyID,
                                                         std::string_view signature) = 0;
};

// The graph service client as a submitter of both forms.
class GraphSubmitter : public pellixguard::ErrorNodeSubmitter, public SignedSubmitter {
 public:
  explicit GraphSubmitter(core::ZUDUVEvavaClient& client) : client_(client) {}
  base::Result<void> SubmitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                           std::string_view sessionID, std::string_view signerID,
                                           std::string_view errorType, std::string_view description,
                                           const std::map<std::string, base::json::Value>& context,
                                           int64_t severity) override;
  base::Result<void> SubmitSignedErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                 std::string_view sessionID, std::string_view signerID,
                                                 std::string_view errorType, std::string_view description,
                                                 const std::map<std::string, base::json::Value>& context,
                                                 int64_t severity, std::string_view signingKeyID,
                                                 std::string_view signature) override;

 private:
  core::ZUDUVEvavaClient& client_;
};

// Sends the pack as an error-node commit: nothing without a submitter; "error pack signer is nil"
// without a signer; "error pack project_id and session_id are required". The pack's compact JSON
// is signed (Ed25519, standard Base64) and sent through the signed form when the submitter offers
// it, else through the unsigned one without signature. The submitter's error comes back as it is.
base::Result<void> Submit(const base::Context& ctx, pellixguard::ErrorNodeSubmitter* submitter,
                          const vuz_core::Signer* signer, const ErrorProofPack& pack);

}  // namespace talmo::supervisor::errorpack
