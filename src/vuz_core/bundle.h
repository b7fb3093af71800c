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
#include "base/json_mapping.h"
#include "vuz_core/event.h"

namespace talmo::vuz_core {

inline constexpr std::string_view kBundleSchemaVersion = "vuz.bundle.v1";

using EventKind = std::string;     // "decision" from the recorders
using ResourceKind = std::string;  // "skill", "capability_mcp", "asset", "credential"

struct ResourceRef {
  ResourceKind Kind;
  std::string ID;
  std::string Ref;
  bool operator==(const ResourceRef&) const = default;
};

template <class IO>
void mapping(IO& io, ResourceRef& r) {
  io.record("ResourceRef");
  io.member("kind", r.Kind);
  io.member("id", r.ID);
  io.member("ref", r.Ref, base::json::omit_empty);
}

// One guard decision.
struct PermissionDecision {
  std::string ID;
  std::string Timestamp;
  std::string EventType;
  std::string Action;
  std::string Input;
  std::string PolicyHash;
  std::string MatchedRule;
  std::string InputHash;
  std::string DecisionHash;
  std::string ApproverID;
  bool Denied = false;
  EventKind Kind;
  std::vector<ResourceRef> ResourcesUsed;
  std::string EventBundleHash;
  bool operator==(const PermissionDecision&) const = default;
};

template <class IO>
void mapping(IO& io, PermissionDecision& d) {
  namespace json = base::json;
  io.record("PermissionDecision");
  io.member("id", d.ID);
  io.member("timestamp", d.Timestamp);
  io.member("event_type", d.EventType);
  io.member("action", d.Action);
  io.member("input", d.Input, json::omit_empty);
  io.member("policy_hash", d.PolicyHash);
  io.member("matched_rule", d.MatchedRule, json::omit_empty);
  io.member("input_hash", d.InputHash, json::omit_empty);
  io.member("decision_hash", d.DecisionHash);
  io.member("approver_id", d.ApproverID, json::omit_empty);
  io.member("denied", d.Denied);
  io.member("kind", d.Kind, json::omit_empty);
  io.member("resources_used", d.ResourcesUsed, json::omit_empty);
  io.member("event_bundle_hash", d.EventBundleHash, json::omit_empty);
}

struct ArtifactRef {
  std::string Name;
  std::string Path;
  std::string Class;
  std::string Hash;
  int64_t Size = 0;
  std::vector<std::string> ProvesArtifactIDs;
  std::vector<std::string> ProvesDecisionIDs;
  std::vector<std::string> CausedByBeadIDs;
  bool operator==(const ArtifactRef&) const = default;
};

template <class IO>
void mapping(IO& io, ArtifactRef& a) {
  namespace json = base::json;
  io.record("ArtifactRef");
  io.member("name", a.Name);
  io.member("path", a.Path, json::omit_empty);
  io.member("class", a.Class);
  io.member("hash", a.Hash);
  io.member("size", a.Size, json::omit_empty);
  io.member("proves_artifact_ids", a.ProvesArtifactIDs, json::omit_empty);
  io.member("proves_decision_ids", a.ProvesDecisionIDs, json::omit_empty);
  io.member("caused_by_bead_ids", a.CausedByBeadIDs, json::omit_empty);
}

struct ToolRun {
  std::string Tool;
  std::string Version;
  std::vector<std::string> Args;
  std::string StartedAt;
  std::string CompletedAt;
  int64_t ExitCode = 0;
  std::string EventLogRef;
  bool operator==(const ToolRun&) const = default;
};

template <class IO>
void mapping(IO& io, ToolRun& t) {
  namespace json = base::json;
  io.record("ToolRun");
  io.member("tool", t.Tool);
  io.member("version", t.Version, json::omit_empty);
  io.member("args", t.Args, json::omit_empty);
  io.member("started_at", t.StartedAt, json::omit_empty);
  io.member("completed_at", t.CompletedAt, json::omit_empty);
  io.member("exit_code", t.ExitCode, json::omit_empty);
  io.member("event_log_ref", t.EventLogRef, json::omit_empty);
}

struct MemvidRef {
  std::string MediaRef;
  std::string IndexRef;
  double DurationSec = 0;  // shortest round-trip decimal; not finite fails the encoding
  bool operator==(const MemvidRef&) const = default;
};

template <class IO>
void mapping(IO& io, MemvidRef& m) {
  namespace json = base::json;
  io.record("MemvidRef");
  io.member("media_ref", m.MediaRef);
  io.member("index_ref", m.IndexRef, json::omit_empty);
  io.member("duration_sec", m.DurationSec, json::omit_empty);
}

struct Signature {
  std::string KeyID;
  std::string Algorithm;  // "ed25519"
  std::string Value;      // standard Base64 of the 64-byte signature
  bool operator==(const Signature&) const = default;
};

template <class IO>
void mapping(IO& io, Signature& s) {
  io.record("Signature");
  io.member("key_id", s.KeyID);
  io.member("algorithm", s.Algorithm);
  io.member("value", s.Value);
}

struct Bundle {
  std::string SchemaVersion;
  std::string SessionID;
  std::string DVEID;
  std::string UserID;
  std::string ProjectID;
  std::string StartedAt;
  std::string CompletedAt;
  std::string WorkspaceBaseHash;
  std::string WorkspaceFinalHash;
  std::string PolicyHash;
  std::vector<ToolRun> ToolRuns;
  std::vector<PermissionDecision> PermissionDecisions;
  std::vector<ArtifactRef> Artifacts;
  std::vector<MemvidRef> MemvidRefs;
  std::string EventLogRoot;
  std::string ArtifactMerkleRoot;
  std::string EventBundleRoot;
  std::optional<vuz_core::Signature> Signature;  // absent while unsigned
  bool operator==(const Bundle&) const = default;
};

template <class IO>
void mapping(IO& io, Bundle& b) {
  namespace json = base::json;
  io.record("Bundle");
  io.member("schema_version", b.SchemaVersion);
  io.member("session_id", b.SessionID);
  io.member("vuz_id", b.DVEID);
  io.member("user_id", b.UserID);
  io.member("project_id", b.ProjectID);
  io.member("started_at", b.StartedAt);
  io.member("completed_at", b.CompletedAt);
  io.member("workspace_base_hash", b.WorkspaceBaseHash);
  io.member("workspace_final_hash", b.WorkspaceFinalHash);
  io.member("policy_hash", b.PolicyHash);
  io.member("tool_runs", b.ToolRuns, json::null_when_empty);
  io.member("permission_decisions", b.PermissionDecisions, json::null_when_empty);
  io.member("artifacts", b.Artifacts, json::null_when_empty);
  io.member("memvid_refs", b.MemvidRefs, json::null_when_empty);
  io.member("eventlog_root", b.EventLogRoot);
  io.member("artifact_merkle_root", b.ArtifactMerkleRoot);
  io.member("event_bundle_root", b.EventBundleRoot, json::omit_empty);
  io.member("signature", b.Signature, json::omit_empty);
}

// What a verifier needs besides the bundle to check its event-log and artifact roots.
struct Evidence {
  std::vector<Event> Events;
  std::vector<std::string> ArtifactHashes;
  bool operator==(const Evidence&) const = default;
};

template <class IO>
void mapping(IO& io, Evidence& e) {
  namespace json = base::json;
  io.record("Evidence");
  // From a parsed value, event payloads are re-encoded and number texts such as 1.50 may change;
  // DecodeEvidence on text keeps each payload's bytes (so the chain verifies as written).
  io.member("events", e.Events, json::omit_empty);
  io.member("artifact_hashes", e.ArtifactHashes, json::omit_empty);
}

// Compact JSON (hashed and JSON-lines forms) and the two-blank indented file form without a final
// line feed. Only a non-finite media duration or an event payload that is not JSON fails.
base::Result<std::string> MarshalBundle(const Bundle& b);
base::Result<std::string> MarshalBundleIndent(const Bundle& b);
base::Result<std::string> MarshalDecision(const PermissionDecision& d);

// Decoding follows the lenient rules of base/json_mapping.h. The schema version is not examined
// here.
base::Result<Bundle> DecodeBundle(std::string_view text);
base::Result<PermissionDecision> DecodeDecision(std::string_view text);
base::Result<Evidence> DecodeEvidence(std::string_view text);

}  // namespace talmo::vuz_core
