#include "vuz_core/bundle.h"

#include "base/json_decode.h"
#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

namespace {

using base::json::DecodeField;
using base::json::Value;
using base::json::Writer;

// A list member written as null when it holds nothing.
template <typename T>
void ListOrNull(Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : list) to_json(w, e);
  w.EndArray();
}

template <typename T>
base::Result<std::string> Marshal(const T& v, std::string indent) {
  Writer w(std::move(indent));
  to_json(w, v);
  return std::move(w).Finish();
}

template <typename T>
base::Result<T> DecodeText(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  T out;
  TALMO_TRY(DecodeJSON(*v, out));
  return out;
}

}  // namespace

void to_json(Writer& w, const ResourceRef& r) {
  w.BeginObject();
  w.Member("kind", r.Kind);
  w.Member("id", r.ID);
  w.MemberIfNotEmpty("ref", r.Ref);
  w.EndObject();
}

void to_json(Writer& w, const PermissionDecision& d) {
  w.BeginObject();
  w.Member("id", d.ID);
  w.Member("timestamp", d.Timestamp);
  w.Member("event_type", d.EventType);
  w.Member("action", d.Action);
  w.MemberIfNotEmpty("input", d.Input);
  w.Member("policy_hash", d.PolicyHash);
  w.MemberIfNotEmpty("matched_rule", d.MatchedRule);
  w.MemberIfNotEmpty("input_hash", d.InputHash);
  w.Member("decision_hash", d.DecisionHash);
  w.MemberIfNotEmpty("approver_id", d.ApproverID);
  w.Key("denied").Bool(d.Denied);
  w.MemberIfNotEmpty("kind", d.Kind);
  if (!d.ResourcesUsed.empty()) {
    w.Key("resources_used").BeginArray();
    for (const auto& r : d.ResourcesUsed) to_json(w, r);
    w.EndArray();
  }
  w.MemberIfNotEmpty("event_bundle_hash", d.EventBundleHash);
  w.EndObject();
}

void to_json(Writer& w, const ArtifactRef& a) {
  w.BeginObject();
  w.Member("name", a.Name);
  w.MemberIfNotEmpty("path", a.Path);
  w.Member("class", a.Class);
  w.Member("hash", a.Hash);
  if (a.Size != 0) w.Key("size").Int(a.Size);
  w.StringsIfNotEmpty("proves_artifact_ids", a.ProvesArtifactIDs);
  w.StringsIfNotEmpty("proves_decision_ids", a.ProvesDecisionIDs);
  w.StringsIfNotEmpty("caused_by_bead_ids", a.CausedByBeadIDs);
  w.EndObject();
}

void to_json(Writer& w, const ToolRun& t) {
  w.BeginObject();
  w.Member("tool", t.Tool);
  w.MemberIfNotEmpty("version", t.Version);
  w.StringsIfNotEmpty("args", t.Args);
  w.MemberIfNotEmpty("started_at", t.StartedAt);
  w.MemberIfNotEmpty("completed_at", t.CompletedAt);
  if (t.ExitCode != 0) w.Key("exit_code").Int(t.ExitCode);
  w.MemberIfNotEmpty("event_log_ref", t.EventLogRef);
  w.EndObject();
}

void to_json(Writer& w, const MemvidRef& m) {
  w.BeginObject();
  w.Member("media_ref", m.MediaRef);
  w.MemberIfNotEmpty("index_ref", m.IndexRef);
  if (m.DurationSec != 0) w.Key("duration_sec").Double(m.DurationSec);
  w.EndObject();
}

void to_json(Writer& w, const Signature& s) {
  w.BeginObject();
  w.Member("key_id", s.KeyID);
  w.Member("algorithm", s.Algorithm);
  w.Member("value", s.Value);
  w.EndObject();
}

void to_json(Writer& w, const Bundle& b) {
  w.BeginObject();
  w.Member("schema_version", b.SchemaVersion);
  w.Member("session_id", b.SessionID);
  w.Member("vuz_id", b.DVEID);
  w.Member("user_id", b.UserID);
  w.Member("project_id", b.ProjectID);
  w.Member("started_at", b.StartedAt);
  w.Member("completed_at", b.CompletedAt);
  w.Member("workspace_base_hash", b.WorkspaceBaseHash);
  w.Member("workspace_final_hash", b.WorkspaceFinalHash);
  w.Member("policy_hash", b.PolicyHash);
  ListOrNull(w, "tool_runs", b.ToolRuns);
  ListOrNull(w, "permission_decisions", b.PermissionDecisions);
  ListOrNull(w, "artifacts", b.Artifacts);
  ListOrNull(w, "memvid_refs", b.MemvidRefs);
  w.Member("eventlog_root", b.EventLogRoot);
  w.Member("artifact_merkle_root", b.ArtifactMerkleRoot);
  w.MemberIfNotEmpty("event_bundle_root", b.EventBundleRoot);
  if (b.Signature) {
    w.Key("signature");
    to_json(w, *b.Signature);
  }
  w.EndObject();
}

void to_json(Writer& w, const Evidence& e) {
  w.BeginObject();
  if (!e.Events.empty()) {
    w.Key("events").BeginArray();
    for (const auto& ev : e.Events) to_json(w, ev);
    w.EndArray();
  }
  w.StringsIfNotEmpty("artifact_hashes", e.ArtifactHashes);
  w.EndObject();
}

base::Result<std::string> MarshalBundle(const Bundle& b) { return Marshal(b, ""); }
base::Result<std::string> MarshalBundleIndent(const Bundle& b) { return Marshal(b, "  "); }
base::Result<std::string> MarshalDecision(const PermissionDecision& d) { return Marshal(d, ""); }

// Decoding: every record by the shared lenient rules, member by member in record order.

base::Result<void> DecodeJSON(const Value& v, ResourceRef& out) {
  TALMO_TRY(base::json::RequireObject(v, "ResourceRef"));
  TALMO_TRY(DecodeField(v, "kind", out.Kind));
  TALMO_TRY(DecodeField(v, "id", out.ID));
  TALMO_TRY(DecodeField(v, "ref", out.Ref));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, PermissionDecision& out) {
  TALMO_TRY(base::json::RequireObject(v, "PermissionDecision"));
  TALMO_TRY(DecodeField(v, "id", out.ID));
  TALMO_TRY(DecodeField(v, "timestamp", out.Timestamp));
  TALMO_TRY(DecodeField(v, "event_type", out.EventType));
  TALMO_TRY(DecodeField(v, "action", out.Action));
  TALMO_TRY(DecodeField(v, "input", out.Input));
  TALMO_TRY(DecodeField(v, "policy_hash", out.PolicyHash));
  TALMO_TRY(DecodeField(v, "matched_rule", out.MatchedRule));
  TALMO_TRY(DecodeField(v, "input_hash", out.InputHash));
  TALMO_TRY(DecodeField(v, "decision_hash", out.DecisionHash));
  TALMO_TRY(DecodeField(v, "approver_id", out.ApproverID));
  TALMO_TRY(DecodeField(v, "denied", out.Denied));
  TALMO_TRY(DecodeField(v, "kind", out.Kind));
  TALMO_TRY(DecodeField(v, "resources_used", out.ResourcesUsed));
  TALMO_TRY(DecodeField(v, "event_bundle_hash", out.EventBundleHash));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, ArtifactRef& out) {
  TALMO_TRY(base::json::RequireObject(v, "ArtifactRef"));
  TALMO_TRY(DecodeField(v, "name", out.Name));
  TALMO_TRY(DecodeField(v, "path", out.Path));
  TALMO_TRY(DecodeField(v, "class", out.Class));
  TALMO_TRY(DecodeField(v, "hash", out.Hash));
  TALMO_TRY(DecodeField(v, "size", out.Size));
  TALMO_TRY(DecodeField(v, "proves_artifact_ids", out.ProvesArtifactIDs));
  TALMO_TRY(DecodeField(v, "proves_decision_ids", out.ProvesDecisionIDs));
  TALMO_TRY(DecodeField(v, "caused_by_bead_ids", out.CausedByBeadIDs));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, ToolRun& out) {
  TALMO_TRY(base::json::RequireObject(v, "ToolRun"));
  TALMO_TRY(DecodeField(v, "tool", out.Tool));
  TALMO_TRY(DecodeField(v, "version", out.Version));
  TALMO_TRY(DecodeField(v, "args", out.Args));
  TALMO_TRY(DecodeField(v, "started_at", out.StartedAt));
  TALMO_TRY(DecodeField(v, "completed_at", out.CompletedAt));
  TALMO_TRY(DecodeField(v, "exit_code", out.ExitCode));
  TALMO_TRY(DecodeField(v, "event_log_ref", out.EventLogRef));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, MemvidRef& out) {
  TALMO_TRY(base::json::RequireObject(v, "MemvidRef"));
  TALMO_TRY(DecodeField(v, "media_ref", out.MediaRef));
  TALMO_TRY(DecodeField(v, "index_ref", out.IndexRef));
  TALMO_TRY(DecodeField(v, "duration_sec", out.DurationSec));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, Signature& out) {
  TALMO_TRY(base::json::RequireObject(v, "Signature"));
  TALMO_TRY(DecodeField(v, "key_id", out.KeyID));
  TALMO_TRY(DecodeField(v, "algorithm", out.Algorithm));
  TALMO_TRY(DecodeField(v, "value", out.Value));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, Bundle& out) {
  TALMO_TRY(base::json::RequireObject(v, "Bundle"));
  TALMO_TRY(DecodeField(v, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(v, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(v, "vuz_id", out.DVEID));
  TALMO_TRY(DecodeField(v, "user_id", out.UserID));
  TALMO_TRY(DecodeField(v, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(v, "started_at", out.StartedAt));
  TALMO_TRY(DecodeField(v, "completed_at", out.CompletedAt));
  TALMO_TRY(DecodeField(v, "workspace_base_hash", out.WorkspaceBaseHash));
  TALMO_TRY(DecodeField(v, "workspace_final_hash", out.WorkspaceFinalHash));
  TALMO_TRY(DecodeField(v, "policy_hash", out.PolicyHash));
  TALMO_TRY(DecodeField(v, "tool_runs", out.ToolRuns));
  TALMO_TRY(DecodeField(v, "permission_decisions", out.PermissionDecisions));
  TALMO_TRY(DecodeField(v, "artifacts", out.Artifacts));
  TALMO_TRY(DecodeField(v, "memvid_refs", out.MemvidRefs));
  TALMO_TRY(DecodeField(v, "eventlog_root", out.EventLogRoot));
  TALMO_TRY(DecodeField(v, "artifact_merkle_root", out.ArtifactMerkleRoot));
  TALMO_TRY(DecodeField(v, "event_bundle_root", out.EventBundleRoot));
  TALMO_TRY(DecodeField(v, "signature", out.Signature));
  return {};
}

base::Result<void> DecodeJSON(const Value& v, Evidence& out) {
  TALMO_TRY(base::json::RequireObject(v, "Evidence"));
  TALMO_TRY(DecodeField(v, "events", out.Events));
  TALMO_TRY(DecodeField(v, "artifact_hashes", out.ArtifactHashes));
  return {};
}

base::Result<Evidence> DecodeEvidence(std::string_view text) {
  // Each event's payload is taken verbatim from the text and left out of the parse, as in
  // DecodeEvent, so that the chain verifies over the bytes as written.
  std::vector<std::optional<std::string_view>> payloads;  // one per element of "events"
  std::vector<std::string_view> spans;
  if (auto raw = fields::RawMember(text, "events")) {
    if (auto elements = fields::RawElements(*raw)) {
      for (std::string_view element : *elements) {
        payloads.push_back(fields::RawMember(element, "payload"));
        if (payloads.back()) spans.push_back(*payloads.back());
      }
    }
  }
  auto e = spans.empty() ? DecodeText<Evidence>(text) : DecodeText<Evidence>(fields::NullSpans(text, spans));
  if (!e || payloads.size() != e->Events.size()) return e;
  for (size_t i = 0; i < payloads.size(); ++i) {
    e->Events[i].Payload = payloads[i] ? std::string(*payloads[i]) : std::string();
  }
  return e;
}

base::Result<Bundle> DecodeBundle(std::string_view text) { return DecodeText<Bundle>(text); }
base::Result<PermissionDecision> DecodeDecision(std::string_view text) {
  return DecodeText<PermissionDecision>(text);
}

}  // namespace talmo::vuz_core
