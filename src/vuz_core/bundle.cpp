#include "vuz_core/bundle.h"

#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

namespace {

using base::json::Value;
using base::json::Writer;

void StringList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void StringListIfNotEmpty(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  StringList(w, list);
}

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

base::Result<ResourceRef> DecodeResourceRef(const Value& v) {
  TALMO_TRY(fields::RequireObject(v, "ResourceRef"));
  ResourceRef r;
  if (v.is_null()) return r;
  TALMO_TRY(fields::String(v, "ResourceRef", "kind", r.Kind));
  TALMO_TRY(fields::String(v, "ResourceRef", "id", r.ID));
  TALMO_TRY(fields::String(v, "ResourceRef", "ref", r.Ref));
  return r;
}

base::Result<ToolRun> DecodeToolRun(const Value& v) {
  TALMO_TRY(fields::RequireObject(v, "ToolRun"));
  ToolRun t;
  if (v.is_null()) return t;
  TALMO_TRY(fields::String(v, "ToolRun", "tool", t.Tool));
  TALMO_TRY(fields::String(v, "ToolRun", "version", t.Version));
  TALMO_TRY(fields::StringList(v, "ToolRun", "args", t.Args));
  TALMO_TRY(fields::String(v, "ToolRun", "started_at", t.StartedAt));
  TALMO_TRY(fields::String(v, "ToolRun", "completed_at", t.CompletedAt));
  TALMO_TRY(fields::Int(v, "ToolRun", "exit_code", t.ExitCode));
  TALMO_TRY(fields::String(v, "ToolRun", "event_log_ref", t.EventLogRef));
  return t;
}

base::Result<MemvidRef> DecodeMemvidRef(const Value& v) {
  TALMO_TRY(fields::RequireObject(v, "MemvidRef"));
  MemvidRef m;
  if (v.is_null()) return m;
  TALMO_TRY(fields::String(v, "MemvidRef", "media_ref", m.MediaRef));
  TALMO_TRY(fields::String(v, "MemvidRef", "index_ref", m.IndexRef));
  TALMO_TRY(fields::Double(v, "MemvidRef", "duration_sec", m.DurationSec));
  return m;
}

base::Result<std::optional<Signature>> DecodeSignature(const Value& obj) {
  const Value* v = base::json::FindMember(obj, "signature");
  if (v == nullptr || v->is_null()) return std::optional<Signature>();
  if (!v->is_object()) return base::Fail(fields::TypeError("Bundle", "signature", *v, "Signature"));
  Signature s;
  TALMO_TRY(fields::String(*v, "Signature", "key_id", s.KeyID));
  TALMO_TRY(fields::String(*v, "Signature", "algorithm", s.Algorithm));
  TALMO_TRY(fields::String(*v, "Signature", "value", s.Value));
  return std::optional<Signature>(std::move(s));
}

template <typename T>
base::Result<T> ParseThen(std::string_view text, base::Result<T> (*decode)(const Value&)) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return decode(*v);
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
  StringListIfNotEmpty(w, "proves_artifact_ids", a.ProvesArtifactIDs);
  StringListIfNotEmpty(w, "proves_decision_ids", a.ProvesDecisionIDs);
  StringListIfNotEmpty(w, "caused_by_bead_ids", a.CausedByBeadIDs);
  w.EndObject();
}

void to_json(Writer& w, const ToolRun& t) {
  w.BeginObject();
  w.Member("tool", t.Tool);
  w.MemberIfNotEmpty("version", t.Version);
  StringListIfNotEmpty(w, "args", t.Args);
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
  StringListIfNotEmpty(w, "artifact_hashes", e.ArtifactHashes);
  w.EndObject();
}

base::Result<std::string> MarshalBundle(const Bundle& b) { return Marshal(b, ""); }
base::Result<std::string> MarshalBundleIndent(const Bundle& b) { return Marshal(b, "  "); }
base::Result<std::string> MarshalDecision(const PermissionDecision& d) { return Marshal(d, ""); }

base::Result<PermissionDecision> DecodeDecisionValue(const Value& v) {
  constexpr std::string_view R = "PermissionDecision";
  TALMO_TRY(fields::RequireObject(v, R));
  PermissionDecision d;
  if (v.is_null()) return d;
  TALMO_TRY(fields::String(v, R, "id", d.ID));
  TALMO_TRY(fields::String(v, R, "timestamp", d.Timestamp));
  TALMO_TRY(fields::String(v, R, "event_type", d.EventType));
  TALMO_TRY(fields::String(v, R, "action", d.Action));
  TALMO_TRY(fields::String(v, R, "input", d.Input));
  TALMO_TRY(fields::String(v, R, "policy_hash", d.PolicyHash));
  TALMO_TRY(fields::String(v, R, "matched_rule", d.MatchedRule));
  TALMO_TRY(fields::String(v, R, "input_hash", d.InputHash));
  TALMO_TRY(fields::String(v, R, "decision_hash", d.DecisionHash));
  TALMO_TRY(fields::String(v, R, "approver_id", d.ApproverID));
  TALMO_TRY(fields::Bool(v, R, "denied", d.Denied));
  TALMO_TRY(fields::String(v, R, "kind", d.Kind));
  TALMO_TRY(fields::List(v, R, "resources_used", d.ResourcesUsed, DecodeResourceRef));
  TALMO_TRY(fields::String(v, R, "event_bundle_hash", d.EventBundleHash));
  return d;
}

base::Result<ArtifactRef> DecodeArtifactRef(const Value& v) {
  constexpr std::string_view R = "ArtifactRef";
  TALMO_TRY(fields::RequireObject(v, R));
  ArtifactRef a;
  if (v.is_null()) return a;
  TALMO_TRY(fields::String(v, R, "name", a.Name));
  TALMO_TRY(fields::String(v, R, "path", a.Path));
  TALMO_TRY(fields::String(v, R, "class", a.Class));
  TALMO_TRY(fields::String(v, R, "hash", a.Hash));
  TALMO_TRY(fields::Int(v, R, "size", a.Size));
  TALMO_TRY(fields::StringList(v, R, "proves_artifact_ids", a.ProvesArtifactIDs));
  TALMO_TRY(fields::StringList(v, R, "proves_decision_ids", a.ProvesDecisionIDs));
  TALMO_TRY(fields::StringList(v, R, "caused_by_bead_ids", a.CausedByBeadIDs));
  return a;
}

base::Result<Bundle> DecodeBundleValue(const Value& v) {
  constexpr std::string_view R = "Bundle";
  TALMO_TRY(fields::RequireObject(v, R));
  Bundle b;
  if (v.is_null()) return b;
  TALMO_TRY(fields::String(v, R, "schema_version", b.SchemaVersion));
  TALMO_TRY(fields::String(v, R, "session_id", b.SessionID));
  TALMO_TRY(fields::String(v, R, "vuz_id", b.DVEID));
  TALMO_TRY(fields::String(v, R, "user_id", b.UserID));
  TALMO_TRY(fields::String(v, R, "project_id", b.ProjectID));
  TALMO_TRY(fields::String(v, R, "started_at", b.StartedAt));
  TALMO_TRY(fields::String(v, R, "completed_at", b.CompletedAt));
  TALMO_TRY(fields::String(v, R, "workspace_base_hash", b.WorkspaceBaseHash));
  TALMO_TRY(fields::String(v, R, "workspace_final_hash", b.WorkspaceFinalHash));
  TALMO_TRY(fields::String(v, R, "policy_hash", b.PolicyHash));
  TALMO_TRY(fields::List(v, R, "tool_runs", b.ToolRuns, DecodeToolRun));
  TALMO_TRY(fields::List(v, R, "permission_decisions", b.PermissionDecisions, DecodeDecisionValue));
  TALMO_TRY(fields::List(v, R, "artifacts", b.Artifacts, DecodeArtifactRef));
  TALMO_TRY(fields::List(v, R, "memvid_refs", b.MemvidRefs, DecodeMemvidRef));
  TALMO_TRY(fields::String(v, R, "eventlog_root", b.EventLogRoot));
  TALMO_TRY(fields::String(v, R, "artifact_merkle_root", b.ArtifactMerkleRoot));
  TALMO_TRY(fields::String(v, R, "event_bundle_root", b.EventBundleRoot));
  auto sig = DecodeSignature(v);
  if (!sig) return base::Fail(sig.error());
  b.Signature = std::move(*sig);
  return b;
}

base::Result<Evidence> DecodeEvidenceValue(const Value& v) {
  TALMO_TRY(fields::RequireObject(v, "Evidence"));
  Evidence e;
  if (v.is_null()) return e;
  TALMO_TRY(fields::List(v, "Evidence", "events", e.Events, DecodeEventValue));
  TALMO_TRY(fields::StringList(v, "Evidence", "artifact_hashes", e.ArtifactHashes));
  return e;
}

base::Result<Evidence> DecodeEvidence(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  auto e = DecodeEvidenceValue(*v);
  if (!e || e->Events.empty()) return e;
  // Take each payload from the text itself.
  auto raw = fields::RawMember(text, "events");
  auto elements = raw ? fields::RawElements(*raw) : std::nullopt;
  if (!elements || elements->size() != e->Events.size()) return e;
  for (size_t i = 0; i < elements->size(); ++i) {
    auto p = fields::RawMember((*elements)[i], "payload");
    e->Events[i].Payload = p ? std::string(*p) : std::string();
  }
  return e;
}

base::Result<Bundle> DecodeBundle(std::string_view text) { return ParseThen(text, &DecodeBundleValue); }
base::Result<PermissionDecision> DecodeDecision(std::string_view text) {
  return ParseThen(text, &DecodeDecisionValue);
}

}  // namespace talmo::vuz_core
