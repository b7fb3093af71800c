// The records of a repository's proof state under .talmo/: the repository binding, the bearer
// credential record, the owner's X25519 key record and one commit's durable proof transaction.
// Each lists its members once in file order (base/json_mapping.h) for writing and for the
// lenient decoding (unknown members ignored, names matched without regard to case).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::proofstate {

inline constexpr std::string_view kRepositoryConfigSchema = "talmo.repository-config.v1";
inline constexpr std::string_view kAuthSchema = "talmo.auth.v1";
inline constexpr std::string_view kOwnerKeySchema = "talmo.owner-x25519.v1";
inline constexpr std::string_view kTransactionSchema = "talmo.cli-transaction.v1";
inline constexpr std::string_view kLoginSchema = "talmo.login.v2";
inline constexpr std::string_view kBoundGatewaySchema = "talmo.bound-gateway.v1";

// "config.json": which server project the repository belongs to.
struct RepositoryConfig {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string ProofLedgerURL;
  std::string ProjectID;
  std::string UserID;
  std::string RepositoryUUID;
  std::string RepositoryFingerprint;
};

template <class IO>
void mapping(IO& io, RepositoryConfig& c) {
  namespace json = base::json;
  io.record("proofstate.RepositoryConfig");
  io.member("schema_version", c.SchemaVersion);
  io.member("gateway_url", c.GatewayURL);
  io.member("proof_ledger_url", c.ProofLedgerURL, json::omit_empty);
  io.member("project_id", c.ProjectID);
  io.member("user_id", c.UserID, json::omit_empty);
  io.member("repository_uuid", c.RepositoryUUID, json::omit_empty);
  io.member("repository_fingerprint", c.RepositoryFingerprint);
}

// Not a file: what the user's own store recorded about where this repository's token may go, so
// that a refusal can name the record behind an address and the command that goes on.
struct RecordedAddresses {
  bool Exported = false;  // the token is an exported TALMO_TOKEN, not the saved login's
  std::string LoginGatewayURL;  // empty: no login in the current form
  std::string LoginLedgerURL;   // empty: the login's gateway's own
  bool Bound = false;           // the user's `project init` recorded a binding
  std::string BoundGatewayURL;
  std::string BoundLedgerURL;   // empty: derived from the bound gateway
};

// "auth.json": the bearer credential; the token itself lives in the credential store and the
// file's "token" is written empty.
struct AuthRecord {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string AuthServerURL;
  std::string Token;
  std::string UserID;
  // Not in the file: the addresses the user's own store lets this token go to (LoadAuth fills
  // it; see RequireCredentialDestination).
  std::vector<std::string> Destinations;
  // Not in the file: the records behind Destinations (LoadAuth fills it).
  RecordedAddresses Recorded;
};

template <class IO>
void mapping(IO& io, AuthRecord& a) {
  io.record("proofstate.AuthRecord");
  io.member("schema_version", a.SchemaVersion);
  io.member("gateway_url", a.GatewayURL);
  io.member("auth_server_url", a.AuthServerURL);
  io.member("token", a.Token);
  io.member("user_id", a.UserID);
}

// The user's login to this repository, kept whole in the per-user credential store (never in
// the working tree): the token and the addresses it was verified against. The token is sent to
// these addresses only; a ledger URL left empty is the gateway's own ("<gateway>/git/...").
struct LoginRecord {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string AuthServerURL;
  std::string ProofLedgerURL;
  std::string Token;
  std::string UserID;
};

template <class IO>
void mapping(IO& io, LoginRecord& l) {
  namespace json = base::json;
  io.record("proofstate.LoginRecord");
  io.member("schema_version", l.SchemaVersion);
  io.member("gateway_url", l.GatewayURL);
  io.member("auth_server_url", l.AuthServerURL);
  io.member("proof_ledger_url", l.ProofLedgerURL, json::omit_empty);
  io.member("token", l.Token);
  io.member("user_id", l.UserID);
}

// The gateway the user's own binding (`project init`) chose for this repository, and the ledger
// URL the user gave with it (empty: derived from the gateway), kept in the credential store.
struct BoundGateway {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string ProofLedgerURL;
};

template <class IO>
void mapping(IO& io, BoundGateway& b) {
  namespace json = base::json;
  io.record("proofstate.BoundGateway");
  io.member("schema_version", b.SchemaVersion);
  io.member("gateway_url", b.GatewayURL);
  io.member("proof_ledger_url", b.ProofLedgerURL, json::omit_empty);
}

// "keys/owner-x25519.json": the owner's key pair; the private key lives in the credential store
// and the file's "private_key" is written empty.
struct OwnerKey {
  std::string SchemaVersion;
  std::string Provider;
  std::string KeyID;
  std::string PrivateKey;  // standard Base64
  std::string PublicKey;   // standard Base64
};

template <class IO>
void mapping(IO& io, OwnerKey& k) {
  io.record("proofstate.OwnerKey");
  io.member("schema_version", k.SchemaVersion);
  io.member("provider", k.Provider);
  io.member("key_id", k.KeyID);
  io.member("private_key", k.PrivateKey);
  io.member("public_key", k.PublicKey);
}

// "transactions/<digest>.json": one commit's native proof, keyed by the raw SHA-256 digest of
// its commit object.
struct Transaction {
  std::string SchemaVersion;
  std::string ProjectID;
  std::string SessionID;
  std::string RepositoryFingerprint;
  std::string GitOID;
  std::string GitRawSHA256;
  std::string ProofRoot;
  std::string StorageRoot;
  std::string EncryptedManifestCID;
  std::string OperationID;
  std::string Status;
  std::optional<std::map<std::string, std::string>> ObjectPaths;
  std::map<std::string, bool> Uploaded;
  std::string SubmissionPath;
  std::string VUZPath;
  std::string DVESHA256;
  std::string VUZSchema;
  int64_t VUZUnresolvedErrors = 0;
  std::string CreatedAt;  // RFC 3339 UTC with nanoseconds
  std::string UpdatedAt;
  std::string LastError;
  std::string LedgerStatus;
};

template <class IO>
void mapping(IO& io, Transaction& t) {
  namespace json = base::json;
  io.record("proofstate.Transaction");
  io.member("schema_version", t.SchemaVersion);
  io.member("project_id", t.ProjectID);
  io.member("session_id", t.SessionID);
  io.member("repository_fingerprint", t.RepositoryFingerprint);
  io.member("git_oid", t.GitOID);
  io.member("git_raw_sha256", t.GitRawSHA256);
  io.member("proof_root", t.ProofRoot);
  io.member("storage_root", t.StorageRoot);
  io.member("encrypted_manifest_cid", t.EncryptedManifestCID);
  io.member("operation_id", t.OperationID, json::omit_empty);
  io.member("status", t.Status);
  io.member("object_paths", t.ObjectPaths);  // null when absent
  io.member("uploaded", t.Uploaded, json::omit_empty);
  io.member("submission_path", t.SubmissionPath);
  io.member("vuz_path", t.VUZPath, json::omit_empty);
  io.member("vuz_sha256", t.DVESHA256, json::omit_empty);
  io.member("vuz_schema", t.VUZSchema, json::omit_empty);
  io.member("vuz_unresolved_errors", t.VUZUnresolvedErrors, json::omit_empty);
  io.member("created_at", t.CreatedAt);
  io.member("updated_at", t.UpdatedAt);
  io.member("last_error", t.LastError);
  io.member("ledger_status", t.LedgerStatus, json::omit_empty);
}

}  // namespace talmo::proofstate
