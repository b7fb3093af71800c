// The session bundle ("vuz.bundle.v1"): the record of one supervised session with its ids,
// times, workspace and policy hashes, tool runs, guard decisions, artifacts, media references,
// the roots of its event log, artifacts and event bundles, and its signature; plus the member
// records and the Evidence that travels beside a finalised bundle. Member order and the
// null/omit rules of the JSON are fixed here, since the bytes are hashed and signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vuz_core/event.h"

namespace talmo::vuz_core {

inline constexpr std::string_view kBundleSchemaVersion = "vuz.bundle.v1";

using EventKind = std::string;     // "decision" from the recorders
using ResourceKind = std::string;  // "skill", "capability_mcp", "asset", "credential"

struct ResourceRef {
  ResourceKind Kind;  // "kind"
  std::string ID;     // "id"
  std::string Ref;    // "ref", left out when empty
  bool operator==(const ResourceRef&) const = default;
};

// One guard decision.
struct PermissionDecision {
  std::string ID;                          // "id"
  std::string Timestamp;                   // "timestamp"
  std::string EventType;                   // "event_type"
  std::string Action;                      // "action"
  std::string Input;                       // "input", left out when empty
  std::string PolicyHash;                  // "policy_hash", always written
  std::string MatchedRule;                 // "matched_rule", left out when empty
  std::string InputHash;                   // "input_hash", left out when empty
  std::string DecisionHash;                // "decision_hash", always written
  std::string ApproverID;                  // "approver_id", left out when empty
  bool Denied = false;                     // "denied", always written
  EventKind Kind;                          // "kind", left out when empty
  std::vector<ResourceRef> ResourcesUsed;  // "resources_used", left out when empty
  std::string EventBundleHash;             // "event_bundle_hash", left out when empty
  bool operator==(const PermissionDecision&) const = default;
};

struct ArtifactRef {
  std::string Name;                           // "name", always
  std::string Path;                           // "path", left out when empty
  std::string Class;                          // "class", always
  std::string Hash;                           // "hash", always
  int64_t Size = 0;                           // "size", left out when 0
  std::vector<std::string> ProvesArtifactIDs;  // "proves_artifact_ids", left out when empty
  std::vector<std::string> ProvesDecisionIDs;  // "proves_decision_ids", left out when empty
  std::vector<std::string> CausedByBeadIDs;    // "caused_by_bead_ids", left out when empty
  bool operator==(const ArtifactRef&) const = default;
};

struct ToolRun {
  std::string Tool;               // "tool", always
  std::string Version;            // every other member left out when empty or 0
  std::vector<std::string> Args;
  std::string StartedAt;
  std::string CompletedAt;
  int64_t ExitCode = 0;
  std::string EventLogRef;
  bool operator==(const ToolRun&) const = default;
};

struct MemvidRef {
  std::string MediaRef;     // "media_ref", always
  std::string IndexRef;     // "index_ref", left out when empty
  double DurationSec = 0;   // "duration_sec", left out when 0; shortest round-trip decimal
  bool operator==(const MemvidRef&) const = default;
};

struct Signature {
  std::string KeyID;      // "key_id"
  std::string Algorithm;  // "algorithm", "ed25519"
  std::string Value;      // "value", standard Base64 of the 64-byte signature
  bool operator==(const Signature&) const = default;
};

struct Bundle {
  std::string SchemaVersion;                            // "schema_version"
  std::string SessionID;                                // "session_id"
  std::string DVEID;                                    // "vuz_id"
  std::string UserID;                                   // "user_id"
  std::string ProjectID;                                // "project_id"
  std::string StartedAt;                                // "started_at"
  std::string CompletedAt;                              // "completed_at"
  std::string WorkspaceBaseHash;                        // "workspace_base_hash"
  std::string WorkspaceFinalHash;                       // "workspace_final_hash"
  std::string PolicyHash;                               // "policy_hash"
  std::vector<ToolRun> ToolRuns;                        // "tool_runs", null when empty
  std::vector<PermissionDecision> PermissionDecisions;  // "permission_decisions", null when empty
  std::vector<ArtifactRef> Artifacts;                   // "artifacts", null when empty
  std::vector<MemvidRef> MemvidRefs;                    // "memvid_refs", null when empty
  std::string EventLogRoot;                             // "eventlog_root"
  std::string ArtifactMerkleRoot;                       // "artifact_merkle_root"
  std::string EventBundleRoot;                          // "event_bundle_root", left out when empty
  std::optional<vuz_core::Signature> Signature;         // "signature", left out when unsigned
  bool operator==(const Bundle&) const = default;
};

// What a verifier needs besides the bundle to check its event-log and artifact roots.
struct Evidence {
  std::vector<Event> Events;                // "events", left out when empty
  std::vector<std::string> ArtifactHashes;  // "artifact_hashes", left out when empty
  bool operator==(const Evidence&) const = default;
};

void to_json(base::json::Writer& w, const ResourceRef& r);
void to_json(base::json::Writer& w, const PermissionDecision& d);
void to_json(base::json::Writer& w, const ArtifactRef& a);
void to_json(base::json::Writer& w, const ToolRun& t);
void to_json(base::json::Writer& w, const MemvidRef& m);
void to_json(base::json::Writer& w, const Signature& s);
void to_json(base::json::Writer& w, const Bundle& b);
void to_json(base::json::Writer& w, const Evidence& e);

// Compact JSON (hashed and JSON-lines forms) and the two-blank indented file form without a final
// line feed. Only a non-finite media duration or an event payload that is not JSON fails.
base::Result<std::string> MarshalBundle(const Bundle& b);
base::Result<std::string> MarshalBundleIndent(const Bundle& b);
base::Result<std::string> MarshalDecision(const PermissionDecision& d);

// Decoding follows the shared lenient rules of base/json_decode.h (keys exact or ignoring ASCII
// case, unknown keys ignored, null members left empty, a member of the wrong kind is an error);
// each record has its DecodeJSON overload, so records nest in lists and optional members. The
// schema version is not examined here.
base::Result<void> DecodeJSON(const base::json::Value& v, ResourceRef& out);
base::Result<void> DecodeJSON(const base::json::Value& v, PermissionDecision& out);
base::Result<void> DecodeJSON(const base::json::Value& v, ArtifactRef& out);
base::Result<void> DecodeJSON(const base::json::Value& v, ToolRun& out);
base::Result<void> DecodeJSON(const base::json::Value& v, MemvidRef& out);
base::Result<void> DecodeJSON(const base::json::Value& v, Signature& out);
base::Result<void> DecodeJSON(const base::json::Value& v, Bundle& out);
// From a parsed value, event payloads are re-encoded and number texts such as 1.50 may change;
// DecodeEvidence on text keeps each payload's bytes (so the chain verifies as written).
base::Result<void> DecodeJSON(const base::json::Value& v, Evidence& out);

base::Result<Bundle> DecodeBundle(std::string_view text);
base::Result<PermissionDecision> DecodeDecision(std::string_view text);
base::Result<Evidence> DecodeEvidence(std::string_view text);

}  // namespace talmo::vuz_core
