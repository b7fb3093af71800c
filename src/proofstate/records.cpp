/*
 * Turns four record types into JSON objects and back. Each type has a to_json and a DecodeJSON
 * that must agree on the key names, since nothing else ties them together. Decoding first requires
 * an object, then reads the fields one by one straight into the caller's record and stops at the
 * first failure. The functions keep no state and do no file access, and they do not judge whether
 * the values make sense.
 */
#include "proofstate/records.h"

#include "base/json_decode.h"

namespace talmo::proofstate {

using base::json::DecodeField;
using base::json::RequireObject;

void to_json(base::json::Writer& w, const RepositoryConfig& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("gateway_url", v.GatewayURL);
  // Keys written with MemberIfNotEmpty are left out when their value is empty, while those written
  // with Member appear even then. A reader therefore cannot tell an unset optional value from an
  // empty one.
  w.MemberIfNotEmpty("proof_ledger_url", v.ProofLedgerURL);
  w.Member("project_id", v.ProjectID);
  w.MemberIfNotEmpty("user_id", v.UserID);
  w.MemberIfNotEmpty("repository_uuid", v.RepositoryUUID);
  w.Member("repository_fingerprint", v.RepositoryFingerprint);
  w.EndObject();
}

// Destinations and Recorded, which the credential checks rely on, are not part of the JSON.
// Whoever decodes a record has to fill them in separately, or RequireCredentialDestination refuses
// every address.
void to_json(base::json::Writer& w, const AuthRecord& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("gateway_url", v.GatewayURL);
  w.Member("auth_server_url", v.AuthServerURL);
  // The token goes out just as the member holds it, so whether the secret reaches the output is
  // settled by the caller beforehand.
  w.Member("token", v.Token);
  w.Member("user_id", v.UserID);
  w.EndObject();
}

void to_json(base::json::Writer& w, const OwnerKey& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("provider", v.Provider);
  w.Member("key_id", v.KeyID);
  // As with the token, the private key is written as it stands, and the key is present even when
  // the value is empty.
  w.Member("private_key", v.PrivateKey);
  w.Member("public_key", v.PublicKey);
  w.EndObject();
}

void to_json(base::json::Writer& w, const Transaction& v) {
  w.BeginObject();
  w.Member("schema_version", v.SchemaVersion);
  w.Member("project_id", v.ProjectID);
  w.Member("session_id", v.SessionID);
  w.Member("repository_fingerprint", v.RepositoryFingerprint);
  w.Member("git_oid", v.GitOID);
  w.Member("git_raw_sha256", v.GitRawSHA256);
  w.Member("proof_root", v.ProofRoot);
  w.Member("storage_root", v.StorageRoot);
  w.Member("encrypted_manifest_cid", v.EncryptedManifestCID);
  w.MemberIfNotEmpty("operation_id", v.OperationID);
  w.Member("status", v.Status);
  w.Key("object_paths");
  // An unset map and an empty one stay distinct in the output: the first is written as null, the
  // second as {}.
  if (v.ObjectPaths) {
    w.BeginObject();
    for (const auto& [k, path] : *v.ObjectPaths) w.Member(k, path);
    w.EndObject();
  } else {
    w.Null();
  }
  // Here an empty map drops the key altogether, unlike object_paths. Entries whose flag is false
  // are still written.
  if (!v.Uploaded.empty()) {
    w.Key("uploaded").BeginObject();
    for (const auto& [k, done] : v.Uploaded) w.Key(k).Bool(done);
    w.EndObject();
  }
  w.Member("submission_path", v.SubmissionPath);
  w.MemberIfNotEmpty("vuz_path", v.VUZPath);
  // The member's name does not follow its key; the decoder uses the same pairing, so a rename of
  // the key has to be made in both.
  w.MemberIfNotEmpty("vuz_sha256", v.DVESHA256);
  w.MemberIfNotEmpty("vuz_schema", v.VUZSchema);
  // Zero is expressed by leaving the key out, so a count in the output is a non-zero one.
  if (v.VUZUnresolvedErrors != 0) w.Key("vuz_unresolved_errors").Int(v.VUZUnresolvedErrors);
  w.Member("created_at", v.CreatedAt);
  w.Member("updated_at", v.UpdatedAt);
  w.Member("last_error", v.LastError);
  w.MemberIfNotEmpty("ledger_status", v.LedgerStatus);
  w.EndObject();
}

// On an error `out` may already hold the fields decoded before the failing one, so callers should
// discard it.
base::Result<void> DecodeJSON(const base::json::Value& j, RepositoryConfig& out) {
  TALMO_TRY(RequireObject(j, "proofstate.RepositoryConfig"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "gateway_url", out.GatewayURL));
  TALMO_TRY(DecodeField(j, "proof_ledger_url", out.ProofLedgerURL));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  TALMO_TRY(DecodeField(j, "repository_uuid", out.RepositoryUUID));
  TALMO_TRY(DecodeField(j, "repository_fingerprint", out.RepositoryFingerprint));
  return {};
}

base::Result<void> DecodeJSON(const base::json::Value& j, AuthRecord& out) {
  TALMO_TRY(RequireObject(j, "proofstate.AuthRecord"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "gateway_url", out.GatewayURL));
  TALMO_TRY(DecodeField(j, "auth_server_url", out.AuthServerURL));
  TALMO_TRY(DecodeField(j, "token", out.Token));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  return {};
}

base::Result<void> DecodeJSON(const base::json::Value& j, OwnerKey& out) {
  TALMO_TRY(RequireObject(j, "proofstate.OwnerKey"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "provider", out.Provider));
  TALMO_TRY(DecodeField(j, "key_id", out.KeyID));
  TALMO_TRY(DecodeField(j, "private_key", out.PrivateKey));
  TALMO_TRY(DecodeField(j, "public_key", out.PublicKey));
  return {};
}

// A new Transaction field needs a line here and one in to_json; with only one of them its value
// would be lost when a record is written and read again.
base::Result<void> DecodeJSON(const base::json::Value& j, Transaction& out) {
  TALMO_TRY(RequireObject(j, "proofstate.Transaction"));
  TALMO_TRY(DecodeField(j, "schema_version", out.SchemaVersion));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "repository_fingerprint", out.RepositoryFingerprint));
  TALMO_TRY(DecodeField(j, "git_oid", out.GitOID));
  TALMO_TRY(DecodeField(j, "git_raw_sha256", out.GitRawSHA256));
  TALMO_TRY(DecodeField(j, "proof_root", out.ProofRoot));
  TALMO_TRY(DecodeField(j, "storage_root", out.StorageRoot));
  TALMO_TRY(DecodeField(j, "encrypted_manifest_cid", out.EncryptedManifestCID));
  TALMO_TRY(DecodeField(j, "operation_id", out.OperationID));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeField(j, "object_paths", out.ObjectPaths));
  TALMO_TRY(DecodeField(j, "uploaded", out.Uploaded));
  TALMO_TRY(DecodeField(j, "submission_path", out.SubmissionPath));
  TALMO_TRY(DecodeField(j, "vuz_path", out.VUZPath));
  TALMO_TRY(DecodeField(j, "vuz_sha256", out.DVESHA256));
  TALMO_TRY(DecodeField(j, "vuz_schema", out.VUZSchema));
  TALMO_TRY(DecodeField(j, "vuz_unresolved_errors", out.VUZUnresolvedErrors));
  TALMO_TRY(DecodeField(j, "created_at", out.CreatedAt));
  TALMO_TRY(DecodeField(j, "updated_at", out.UpdatedAt));
  TALMO_TRY(DecodeField(j, "last_error", out.LastError));
  TALMO_TRY(DecodeField(j, "ledger_status", out.LedgerStatus));
  return {};
}

}  // namespace talmo::proofstate
