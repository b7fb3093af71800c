#include "proofwire/records.h"

#include "base/encoding.h"
#include "base/json_decode.h"

namespace talmo::proofwire {

namespace {

using base::Result;
using base::json::DecodeField;
using base::json::RequireObject;
using base::json::Value;
using base::json::Writer;

template <typename T>
void List(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) to_json(w, e);
  w.EndArray();
}

// A list that is always written: [] when empty.
template <typename T>
void ListMember(Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key);
  List(w, list);
}

template <typename T>
void ListIfNotEmpty(Writer& w, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) ListMember(w, key, list);
}

// A list that is [] when empty and null when the record holds none.
template <typename T>
void ListOrNull(Writer& w, std::string_view key, const std::optional<std::vector<T>>& list) {
  w.Key(key);
  if (!list) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Strings(*list);
  } else {
    List(w, *list);
  }
}

void Policy(Writer& w, const ProofPolicy& p) { base::json::to_json(w, p); }

// Byte strings travel as standard Base64; a missing or null member leaves `out` alone.
Result<void> DecodeBytes(const Value& obj, std::string_view key, std::string& out) {
  std::string text;
  TALMO_TRY(DecodeField(obj, key, text));
  const Value* m = base::json::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  auto bytes = base::encoding::Base64Decode(text);
  if (!bytes) return base::Fail(base::Wrap("field \"" + std::string(key) + "\"", std::move(bytes).error()));
  out = std::move(*bytes);
  return {};
}

// The proof policy: all four members, lists as written.
Result<void> DecodePolicy(const Value& obj, std::string_view key, ProofPolicy& out) {
  const Value* m = base::json::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  auto decode = [&]() -> Result<void> {
    TALMO_TRY(RequireObject(*m, "ProofPolicyV1"));
    TALMO_TRY(DecodeField(*m, "allowed_commands", out.AllowedCommands));
    TALMO_TRY(DecodeField(*m, "denied_commands", out.DeniedCommands));
    TALMO_TRY(DecodeField(*m, "allowed_credentials", out.AllowedCredentials));
    TALMO_TRY(DecodeField(*m, "allow_network", out.AllowNetwork));
    return {};
  };
  auto r = decode();
  if (!r) return base::Fail(base::Wrap("field \"" + std::string(key) + "\"", std::move(r).error()));
  return {};
}

}  // namespace

void to_json(Writer& w, const ObjectDescriptor& v) {
  w.BeginObject();
  w.Member("cid", v.CID);
  w.Key("size").Int(v.Size);
  w.EndObject();
}

void to_json(Writer& w, const GitBinding& v) {
  w.BeginObject();
  w.Member("object_format", v.ObjectFormat);
  w.Member("oid", v.OID);
  w.Member("raw_sha256", v.RawSHA256);
  w.Member("tree_oid", v.TreeOID);
  ListOrNull(w, "parent_oids", v.ParentOIDs);
  w.EndObject();
}

void to_json(Writer& w, const WorkspaceBinding& v) {
  w.BeginObject();
  w.Member("base_hash", v.BaseHash);
  w.Member("final_hash", v.FinalHash);
  w.Member("diff_hash", v.DiffHash);
  w.EndObject();
}

void to_json(Writer& w, const ArtifactRef& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.MemberIfNotEmpty("path", v.Path);
  w.Member("class", v.Class);
  w.Member("hash", v.Hash);
  if (v.Size != 0) w.Key("size").Int(v.Size);
  w.StringsIfNotEmpty("proves_artifact_ids", v.ProvesArtifactIDs);
  w.StringsIfNotEmpty("proves_decision_ids", v.ProvesDecisionIDs);
  w.EndObject();
}

void to_json(Writer& w, const Bundle& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("session_id", v.SessionID);
  w.Member("vuz_id", v.DVEID);
  w.Member("user_id", v.UserID);
  w.Member("project_id", v.ProjectID);
  w.Member("started_at", v.StartedAt);
  w.Member("completed_at", v.CompletedAt);
  w.Member("workspace_base_hash", v.WorkspaceBaseHash);
  w.Member("workspace_final_hash", v.WorkspaceFinalHash);
  w.Member("policy_hash", v.PolicyHash);
  ListMember(w, "tool_runs", v.ToolRuns);
  ListMember(w, "permission_decisions", v.PermissionDecisions);
  ListMember(w, "artifacts", v.Artifacts);
  ListMember(w, "memvid_refs", v.MemvidRefs);
  w.Member("eventlog_root", v.EventLogRoot);
  w.Member("artifact_merkle_root", v.ArtifactMerkleRoot);
  w.MemberIfNotEmpty("event_bundle_root", v.EventBundleRoot);
  if (v.Signature) {
    w.Key("signature");
    to_json(w, *v.Signature);
  }
  w.EndObject();
}

void to_json(Writer& w, const ProofManifest& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("project_id", v.ProjectID);
  w.Member("session_id", v.SessionID);
  w.Member("repository_fingerprint", v.RepositoryFingerprint);
  w.Key("git");
  to_json(w, v.Git);
  w.Member("git_commit_object", base::encoding::Base64Encode(v.GitCommitObject));
  w.Key("git_diff");
  if (v.GitDiff.empty()) {
    w.Null();
  } else {
    w.String(base::encoding::Base64Encode(v.GitDiff));
  }
  w.Key("workspace");
  to_json(w, v.Workspace);
  w.Key("policy");
  Policy(w, v.Policy);
  w.Key("bundle");
  to_json(w, v.Bundle);
  w.Key("evidence");
  to_json(w, v.Evidence);
  w.Key("related_proofs").Strings(v.RelatedProofs);
  w.EndObject();
}

void to_json(Writer& w, const KeyEnvelope& v) {
  w.BeginObject();
  w.Member("recipient_id", v.RecipientID);
  w.Member("key_id", v.KeyID);
  w.Member("algorithm", v.Algorithm);
  w.Member("wrapped_key", v.WrappedKey);
  w.EndObject();
}

void WriteSubmission(Writer& w, const ProofSubmission& v, bool with_signature) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("bundle_schema", v.BundleSchema);
  w.Member("project_id", v.ProjectID);
  w.Member("session_id", v.SessionID);
  w.Member("proof_root", v.ProofRoot);
  w.Member("storage_root", v.StorageRoot);
  w.Member("encrypted_manifest_cid", v.EncryptedManifestCID);
  ListOrNull(w, "objects", v.Objects);
  ListOrNull(w, "key_envelopes", v.KeyEnvelopes);
  w.Member("repository_fingerprint", v.RepositoryFingerprint);
  w.Key("git");
  to_json(w, v.Git);
  w.Key("workspace");
  to_json(w, v.Workspace);
  w.Member("policy_hash", v.PolicyHash);
  w.Member("signer_id", v.SignerID);
  w.Member("signing_key_id", v.SigningKeyID);
  ListOrNull(w, "related_proofs", v.RelatedProofs);
  if (with_signature) w.Member("signature", v.Signature);
  w.MemberIfNotEmpty("event_bundle_root", v.EventBundleRoot);
  w.EndObject();
}

void to_json(Writer& w, const ProofSubmission& v) { WriteSubmission(w, v, true); }

void to_json(Writer& w, const ValidatorKey& v) {
  w.BeginObject();
  w.Member("key_id", v.KeyID);
  w.Member("algorithm", v.Algorithm);
  w.Member("public_key", v.PublicKey);
  w.EndObject();
}

void to_json(Writer& w, const Operation& v) {
  w.BeginObject();
  w.Member("operation_id", v.OperationID);
  w.Member("status", v.Status);
  if (v.Retryable) w.Key("retryable").Bool(true);
  w.MemberIfNotEmpty("error", v.Error);
  w.MemberIfNotEmpty("message", v.Message);
  w.EndObject();
}

void to_json(Writer& w, const ChainReceipt& v) {
  w.BeginObject();
  w.Key("final").Bool(v.Final);
  w.MemberIfNotEmpty("transaction", v.Transaction);
  if (v.Height != 0) w.Key("height").Int(v.Height);
  w.EndObject();
}

void to_json(Writer& w, const ProofRecord& v) {
  w.BeginObject();
  w.Member("proof_root", v.ProofRoot);
  w.Member("status", v.Status);
  if (v.ChainReceipt) {
    w.Key("chain_receipt");
    to_json(w, *v.ChainReceipt);
  }
  ListIfNotEmpty(w, "objects", v.Objects);
  ListIfNotEmpty(w, "key_envelopes", v.KeyEnvelopes);
  w.EndObject();
}

void to_json(Writer& w, const EventBundleResourceRef& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.MemberIfNotEmpty("ref", v.Ref);
  w.EndObject();
}

void to_json(Writer& w, const EventBundleCredentialRef& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.MemberIfNotEmpty("provider", v.Provider);
  w.StringsIfNotEmpty("scopes", v.Scopes);
  w.MemberIfNotEmpty("key_id", v.KeyID);
  w.EndObject();
}

void to_json(Writer& w, const EventBundlePolicy& v) {
  w.BeginObject();
  w.StringsIfNotEmpty("allowed_commands", v.AllowedCommands);
  w.StringsIfNotEmpty("denied_commands", v.DeniedCommands);
  w.StringsIfNotEmpty("allowed_credentials", v.AllowedCredentials);
  w.Key("allow_network").Bool(v.AllowNetwork);
  w.MemberIfNotEmpty("policy_hash", v.PolicyHash);
  w.EndObject();
}

void to_json(Writer& w, const EventBundleMintRequest& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("event_id", v.EventID);
  w.Member("session_id", v.SessionID);
  w.Member("project_id", v.ProjectID);
  w.Member("event_kind", v.EventKind);
  ListIfNotEmpty(w, "skills", v.Skills);
  ListIfNotEmpty(w, "capabilities", v.Capabilities);
  ListIfNotEmpty(w, "assets", v.Assets);
  ListIfNotEmpty(w, "credentials", v.Credentials);
  w.Key("policy");
  to_json(w, v.Policy);
  w.Member("minter_address", v.MinterAddress);
  w.EndObject();
}

void to_json(Writer& w, const EventBundleMintResponse& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("event_id", v.EventID);
  w.Member("bundle_hash", v.BundleHash);
  w.Member("token_id", v.TokenID);
  w.Member("transaction_id", v.TransactionID);
  w.EndObject();
}

Result<void> DecodeJSON(const Value& j, ObjectDescriptor& out) {
  TALMO_TRY(RequireObject(j, "ObjectDescriptor"));
  TALMO_TRY(DecodeField(j, "cid", out.CID));
  TALMO_TRY(DecodeField(j, "size", out.Size));
  return {};
}

Result<void> DecodeJSON(const Value& j, GitBinding& out) {
  TALMO_TRY(RequireObject(j, "GitBinding"));
  TALMO_TRY(DecodeField(j, "object_format", out.ObjectFormat));
  TALMO_TRY(DecodeField(j, "oid", out.OID));
  TALMO_TRY(DecodeField(j, "raw_sha256", out.RawSHA256));
  TALMO_TRY(DecodeField(j, "tree_oid", out.TreeOID));
  if (const Value* m = base::json::FindMember(j, "parent_oids"); m != nullptr && m->is_null()) {
    out.ParentOIDs.reset();
  }
  TALMO_TRY(DecodeField(j, "parent_oids", out.ParentOIDs));
  return {};
}

Result<void> DecodeJSON(const Value& j, WorkspaceBinding& out) {
  TALMO_TRY(RequireObject(j, "WorkspaceBinding"));
  TALMO_TRY(DecodeField(j, "base_hash", out.BaseHash));
  TALMO_TRY(DecodeField(j, "final_hash", out.FinalHash));
  TALMO_TRY(DecodeField(j, "diff_hash", out.DiffHash));
  return {};
}

Result<void> DecodeJSON(const Value& j, ArtifactRef& out) {
  TALMO_TRY(RequireObject(j, "ArtifactRef"));
  TALMO_TRY(DecodeField(j, "name", out.Name));
  TALMO_TRY(DecodeField(j, "path", out.Path));
  TALMO_TRY(DecodeField(j, "class", out.Class));
  TALMO_TRY(DecodeField(j, "hash", out.Hash));
  TALMO_TRY(DecodeField(j, "size", out.Size));
  TALMO_TRY(DecodeField(j, "proves_artifact_ids", out.ProvesArtifactIDs));
  TALMO_TRY(DecodeField(j, "proves_decision_ids", out.ProvesDecisionIDs));
  return {};
}

Result<void> DecodeJSON(const Value& j, Bundle& out) {
  TALMO_TRY(RequireObject(j, "Bundle"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "vuz_id", out.DVEID));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "started_at", out.StartedAt));
  TALMO_TRY(DecodeField(j, "completed_at", out.CompletedAt));
  TALMO_TRY(DecodeField(j, "workspace_base_hash", out.WorkspaceBaseHash));
  TALMO_TRY(DecodeField(j, "workspace_final_hash", out.WorkspaceFinalHash));
  TALMO_TRY(DecodeField(j, "policy_hash", out.PolicyHash));
  TALMO_TRY(DecodeField(j, "tool_runs", out.ToolRuns));
  TALMO_TRY(DecodeField(j, "permission_decisions", out.PermissionDecisions));
  TALMO_TRY(DecodeField(j, "artifacts", out.Artifacts));
  TALMO_TRY(DecodeField(j, "memvid_refs", out.MemvidRefs));
  TALMO_TRY(DecodeField(j, "eventlog_root", out.EventLogRoot));
  TALMO_TRY(DecodeField(j, "artifact_merkle_root", out.ArtifactMerkleRoot));
  TALMO_TRY(DecodeField(j, "event_bundle_root", out.EventBundleRoot));
  TALMO_TRY(DecodeField(j, "signature", out.Signature));
  return {};
}

Result<void> DecodeJSON(const Value& j, ProofManifest& out) {
  TALMO_TRY(RequireObject(j, "ProofManifest"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "repository_fingerprint", out.RepositoryFingerprint));
  TALMO_TRY(DecodeField(j, "git", out.Git));
  TALMO_TRY(DecodeBytes(j, "git_commit_object", out.GitCommitObject));
  TALMO_TRY(DecodeBytes(j, "git_diff", out.GitDiff));
  TALMO_TRY(DecodeField(j, "workspace", out.Workspace));
  TALMO_TRY(DecodePolicy(j, "policy", out.Policy));
  TALMO_TRY(DecodeField(j, "bundle", out.Bundle));
  TALMO_TRY(DecodeField(j, "evidence", out.Evidence));
  TALMO_TRY(DecodeField(j, "related_proofs", out.RelatedProofs));
  return {};
}

Result<void> DecodeJSON(const Value& j, KeyEnvelope& out) {
  TALMO_TRY(RequireObject(j, "KeyEnvelope"));
  TALMO_TRY(DecodeField(j, "recipient_id", out.RecipientID));
  TALMO_TRY(DecodeField(j, "key_id", out.KeyID));
  TALMO_TRY(DecodeField(j, "algorithm", out.Algorithm));
  TALMO_TRY(DecodeField(j, "wrapped_key", out.WrappedKey));
  return {};
}

Result<void> DecodeJSON(const Value& j, ProofSubmission& out) {
  TALMO_TRY(RequireObject(j, "ProofSubmission"));
  // A list written null stays null, so the claim reads back as it was signed.
  auto nulled = [&](std::string_view key) {
    const Value* m = base::json::FindMember(j, key);
    return m != nullptr && m->is_null();
  };
  if (nulled("objects")) out.Objects.reset();
  if (nulled("key_envelopes")) out.KeyEnvelopes.reset();
  if (nulled("related_proofs")) out.RelatedProofs.reset();
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "bundle_schema", out.BundleSchema));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "proof_root", out.ProofRoot));
  TALMO_TRY(DecodeField(j, "storage_root", out.StorageRoot));
  TALMO_TRY(DecodeField(j, "encrypted_manifest_cid", out.EncryptedManifestCID));
  TALMO_TRY(DecodeField(j, "objects", out.Objects));
  TALMO_TRY(DecodeField(j, "key_envelopes", out.KeyEnvelopes));
  TALMO_TRY(DecodeField(j, "repository_fingerprint", out.RepositoryFingerprint));
  TALMO_TRY(DecodeField(j, "git", out.Git));
  TALMO_TRY(DecodeField(j, "workspace", out.Workspace));
  TALMO_TRY(DecodeField(j, "policy_hash", out.PolicyHash));
  TALMO_TRY(DecodeField(j, "signer_id", out.SignerID));
  TALMO_TRY(DecodeField(j, "signing_key_id", out.SigningKeyID));
  TALMO_TRY(DecodeField(j, "related_proofs", out.RelatedProofs));
  TALMO_TRY(DecodeField(j, "signature", out.Signature));
  TALMO_TRY(DecodeField(j, "event_bundle_root", out.EventBundleRoot));
  return {};
}

Result<void> DecodeJSON(const Value& j, ValidatorKey& out) {
  TALMO_TRY(RequireObject(j, "ValidatorKey"));
  TALMO_TRY(DecodeField(j, "key_id", out.KeyID));
  TALMO_TRY(DecodeField(j, "algorithm", out.Algorithm));
  TALMO_TRY(DecodeField(j, "public_key", out.PublicKey));
  return {};
}

Result<void> DecodeJSON(const Value& j, Operation& out) {
  TALMO_TRY(RequireObject(j, "Operation"));
  TALMO_TRY(DecodeField(j, "operation_id", out.OperationID));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeField(j, "retryable", out.Retryable));
  TALMO_TRY(DecodeField(j, "error", out.Error));
  TALMO_TRY(DecodeField(j, "message", out.Message));
  return {};
}

Result<void> DecodeJSON(const Value& j, ChainReceipt& out) {
  TALMO_TRY(RequireObject(j, "ChainReceipt"));
  TALMO_TRY(DecodeField(j, "final", out.Final));
  TALMO_TRY(DecodeField(j, "transaction", out.Transaction));
  TALMO_TRY(DecodeField(j, "height", out.Height));
  return {};
}

Result<void> DecodeJSON(const Value& j, ProofRecord& out) {
  TALMO_TRY(RequireObject(j, "ProofRecord"));
  TALMO_TRY(DecodeField(j, "proof_root", out.ProofRoot));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeField(j, "chain_receipt", out.ChainReceipt));
  TALMO_TRY(DecodeField(j, "objects", out.Objects));
  TALMO_TRY(DecodeField(j, "key_envelopes", out.KeyEnvelopes));
  return {};
}

Result<void> DecodeJSON(const Value& j, EventBundleResourceRef& out) {
  TALMO_TRY(RequireObject(j, "EventBundleResourceRef"));
  TALMO_TRY(DecodeField(j, "id", out.ID));
  TALMO_TRY(DecodeField(j, "ref", out.Ref));
  return {};
}

Result<void> DecodeJSON(const Value& j, EventBundleCredentialRef& out) {
  TALMO_TRY(RequireObject(j, "EventBundleCredentialRef"));
  TALMO_TRY(DecodeField(j, "name", out.Name));
  TALMO_TRY(DecodeField(j, "provider", out.Provider));
  TALMO_TRY(DecodeField(j, "scopes", out.Scopes));
  TALMO_TRY(DecodeField(j, "key_id", out.KeyID));
  return {};
}

Result<void> DecodeJSON(const Value& j, EventBundlePolicy& out) {
  TALMO_TRY(RequireObject(j, "EventBundlePolicy"));
  TALMO_TRY(DecodeField(j, "allowed_commands", out.AllowedCommands));
  TALMO_TRY(DecodeField(j, "denied_commands", out.DeniedCommands));
  TALMO_TRY(DecodeField(j, "allowed_credentials", out.AllowedCredentials));
  TALMO_TRY(DecodeField(j, "allow_network", out.AllowNetwork));
  TALMO_TRY(DecodeField(j, "policy_hash", out.PolicyHash));
  return {};
}

Result<void> DecodeJSON(const Value& j, EventBundleMintRequest& out) {
  TALMO_TRY(RequireObject(j, "EventBundleMintRequest"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "event_id", out.EventID));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "event_kind", out.EventKind));
  TALMO_TRY(DecodeField(j, "skills", out.Skills));
  TALMO_TRY(DecodeField(j, "capabilities", out.Capabilities));
  TALMO_TRY(DecodeField(j, "assets", out.Assets));
  TALMO_TRY(DecodeField(j, "credentials", out.Credentials));
  TALMO_TRY(DecodeField(j, "policy", out.Policy));
  TALMO_TRY(DecodeField(j, "minter_address", out.MinterAddress));
  return {};
}

Result<void> DecodeJSON(const Value& j, EventBundleMintResponse& out) {
  TALMO_TRY(RequireObject(j, "EventBundleMintResponse"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "event_id", out.EventID));
  TALMO_TRY(DecodeField(j, "bundle_hash", out.BundleHash));
  TALMO_TRY(DecodeField(j, "token_id", out.TokenID));
  TALMO_TRY(DecodeField(j, "transaction_id", out.TransactionID));
  return {};
}

}  // namespace talmo::proofwire
