// The records a native Git proof consists of, as they travel to and from the proof API: the
// plaintext proof manifest and its parts, the key envelopes, the signed proof submission, the
// event-bundle mint records and the answers of the API (operation, proof record, chain receipt,
// validator key). Each writes itself member by member in its wire order, with the omit and null
// rules of its members fixed here, since manifest and claim bytes are hashed and signed; each
// decodes leniently (unknown members ignored, names matched without regard to case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vuz_core/bundle.h"
#include "vuz_core/policy.h"

namespace talmo::vuz_core {
class Signer;
}

namespace talmo::proofwire {

inline constexpr std::string_view kManifestSchema = "talmo.proof-manifest.v1";
inline constexpr std::string_view kSubmissionSchema = "talmo.proof-submission.v1";
inline constexpr std::string_view kEventBundleSchema = "talmo.event-bundle.v1";
inline constexpr std::string_view kEnvelopeAlgorithm = "x25519-xchacha20poly1305";
inline constexpr std::string_view kValidatorRecipientID = "validator";
inline constexpr std::string_view kValidatorKeyAlgorithm = "x25519";

// One content-addressed object: the digest of its bytes and its length.
struct ObjectDescriptor {
  std::string CID;   // "cid"
  int64_t Size = 0;  // "size"
  bool operator==(const ObjectDescriptor&) const = default;
};

// The commit a proof is about, as commit capture found it.
struct GitBinding {
  std::string ObjectFormat;  // "object_format": "sha1" or "sha256"
  std::string OID;           // "oid"
  std::string RawSHA256;     // "raw_sha256": digest of the raw commit object
  std::string TreeOID;       // "tree_oid"
  std::optional<std::vector<std::string>> ParentOIDs;  // "parent_oids": null for a root commit
  bool operator==(const GitBinding&) const = default;
};

struct WorkspaceBinding {
  std::string BaseHash;   // "base_hash"
  std::string FinalHash;  // "final_hash"
  std::string DiffHash;   // "diff_hash": digest of the commit's diff
  bool operator==(const WorkspaceBinding&) const = default;
};

// The member records of the session bundle travel with the session's own member rules.
using Signature = vuz_core::Signature;
using ToolRun = vuz_core::ToolRun;
using ResourceRef = vuz_core::ResourceRef;
using PermissionDecision = vuz_core::PermissionDecision;
using MemvidRef = vuz_core::MemvidRef;
using Evidence = vuz_core::Evidence;
// {"allowed_commands", "denied_commands", "allowed_credentials", "allow_network"}, all written.
using ProofPolicy = vuz_core::ProofPolicyV1;

// An artifact of the session without its work-graph causes.
struct ArtifactRef {
  std::string Name;                            // "name"
  std::string Path;                            // "path", omitted when empty
  std::string Class;                           // "class"
  std::string Hash;                            // "hash"
  int64_t Size = 0;                            // "size", omitted when zero
  std::vector<std::string> ProvesArtifactIDs;  // "proves_artifact_ids", omitted when empty
  std::vector<std::string> ProvesDecisionIDs;  // "proves_decision_ids", omitted when empty
  bool operator==(const ArtifactRef&) const = default;
};

// The wire projection of the session's evidence bundle ("vuz.bundle.v1"): the four lists are
// always written, [] when empty.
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
  std::vector<ToolRun> ToolRuns;                        // "tool_runs"
  std::vector<PermissionDecision> PermissionDecisions;  // "permission_decisions"
  std::vector<ArtifactRef> Artifacts;                   // "artifacts"
  std::vector<MemvidRef> MemvidRefs;                    // "memvid_refs"
  std::string EventLogRoot;                             // "eventlog_root"
  std::string ArtifactMerkleRoot;                       // "artifact_merkle_root"
  std::string EventBundleRoot;                          // "event_bundle_root", omitted when empty
  std::optional<proofwire::Signature> Signature;        // "signature", omitted when absent
  bool operator==(const Bundle&) const = default;
};

// The plaintext that is encrypted; the digest of its compact JSON is the proof root.
struct ProofManifest {
  std::string SchemaVersion;          // "schema_version": kManifestSchema
  std::string ProjectID;              // "project_id"
  std::string SessionID;              // "session_id"
  std::string RepositoryFingerprint;  // "repository_fingerprint"
  GitBinding Git;                     // "git"
  std::string GitCommitObject;        // "git_commit_object": the raw commit object (Base64 on the wire)
  std::string GitDiff;                // "git_diff": the binary diff (Base64); null when empty
  WorkspaceBinding Workspace;         // "workspace"
  ProofPolicy Policy;                 // "policy"
  proofwire::Bundle Bundle;           // "bundle"
  proofwire::Evidence Evidence;       // "evidence"
  std::vector<std::string> RelatedProofs;  // "related_proofs", [] when empty
  bool operator==(const ProofManifest&) const = default;
};

// The manifest's data key wrapped for one recipient.
struct KeyEnvelope {
  std::string RecipientID;  // "recipient_id": "validator", or the owner's principal id
  std::string KeyID;        // "key_id": id of the recipient's X25519 key
  std::string Algorithm;    // "algorithm": kEnvelopeAlgorithm
  std::string WrappedKey;   // "wrapped_key": standard Base64 of the 104-byte wrapped key
  bool operator==(const KeyEnvelope&) const = default;
};

// What is sent to the proof API; its claim (every member but "signature") is what is signed.
// The lists start empty ([]) and are null only when a decoded record had them null, so a
// submission read back has the claim bytes it was signed with.
struct ProofSubmission {
  std::string SchemaVersion;         // "schema_version": kSubmissionSchema
  std::string BundleSchema;          // "bundle_schema"
  std::string ProjectID;             // "project_id"
  std::string SessionID;             // "session_id"
  std::string ProofRoot;             // "proof_root"
  std::string StorageRoot;           // "storage_root"
  std::string EncryptedManifestCID;  // "encrypted_manifest_cid"
  std::optional<std::vector<ObjectDescriptor>> Objects = std::vector<ObjectDescriptor>{};  // "objects"
  std::optional<std::vector<KeyEnvelope>> KeyEnvelopes = std::vector<KeyEnvelope>{};      // "key_envelopes"
  std::string RepositoryFingerprint;  // "repository_fingerprint"
  GitBinding Git;                     // "git"
  WorkspaceBinding Workspace;         // "workspace"
  std::string PolicyHash;             // "policy_hash"
  std::string SignerID;               // "signer_id"
  std::string SigningKeyID;           // "signing_key_id"
  std::optional<std::vector<std::string>> RelatedProofs = std::vector<std::string>{};  // "related_proofs"
  std::string Signature;        // "signature": standard Base64 of the Ed25519 signature of the claim
  std::string EventBundleRoot;  // "event_bundle_root", omitted when empty

  // The exact bytes that are signed: the compact JSON of every member but "signature".
  base::Result<std::string> ClaimBytes() const;
  // Signs the claim with a 32-byte Ed25519 seed (or a 64-byte seed-and-public-key private key)
  // and sets Signature. The key is not kept.
  base::Result<void> Sign(std::string_view private_key);
  // Sets SigningKeyID to the signer's key id, then signs the claim with it.
  base::Result<void> Sign(const vuz_core::Signer& signer);

  bool operator==(const ProofSubmission&) const = default;
};

// The validator's encryption key as the proof API gives it.
struct ValidatorKey {
  std::string KeyID;      // "key_id"
  std::string Algorithm;  // "algorithm": "x25519"
  std::string PublicKey;  // "public_key": standard Base64 of 32 bytes

  // The 32-byte X25519 public key, after checking the metadata.
  base::Result<std::string> Decode() const;
  bool operator==(const ValidatorKey&) const = default;
};

// Answer of a submission and of operation polling.
struct Operation {
  std::string OperationID;  // "operation_id"
  std::string Status;       // "status"
  bool Retryable = false;   // "retryable", omitted when false
  std::string Error;        // "error", omitted when empty
  std::string Message;      // "message", omitted when empty
  bool operator==(const Operation&) const = default;
};

struct ChainReceipt {
  bool Final = false;       // "final"
  std::string Transaction;  // "transaction", omitted when empty
  int64_t Height = 0;       // "height", omitted when zero
  bool operator==(const ChainReceipt&) const = default;
};

// Answer of a proof lookup.
struct ProofRecord {
  std::string ProofRoot;                             // "proof_root"
  std::string Status;                                // "status"
  std::optional<proofwire::ChainReceipt> ChainReceipt;  // "chain_receipt", omitted when absent
  std::vector<ObjectDescriptor> Objects;             // "objects", omitted when empty
  std::vector<KeyEnvelope> KeyEnvelopes;             // "key_envelopes", omitted when empty
  bool operator==(const ProofRecord&) const = default;
};

struct EventBundleResourceRef {
  std::string ID;   // "id"
  std::string Ref;  // "ref", omitted when empty
  bool operator==(const EventBundleResourceRef&) const = default;
};

struct EventBundleCredentialRef {
  std::string Name;                 // "name"
  std::string Provider;             // "provider", omitted when empty
  std::vector<std::string> Scopes;  // "scopes", omitted when empty
  std::string KeyID;                // "key_id", omitted when empty
  bool operator==(const EventBundleCredentialRef&) const = default;
};

struct EventBundlePolicy {
  std::vector<std::string> AllowedCommands;     // "allowed_commands", omitted when empty
  std::vector<std::string> DeniedCommands;      // "denied_commands", omitted when empty
  std::vector<std::string> AllowedCredentials;  // "allowed_credentials", omitted when empty
  bool AllowNetwork = false;                    // "allow_network", always written
  std::string PolicyHash;                       // "policy_hash", omitted when empty
  bool operator==(const EventBundlePolicy&) const = default;
};

// The mint request made from one recorded guard decision ("talmo.event-bundle.v1").
struct EventBundleMintRequest {
  std::string SchemaVersion;  // "schema_version": kEventBundleSchema
  std::string EventID;        // "event_id": SafeEventBundleID of the decision id
  std::string SessionID;      // "session_id"
  std::string ProjectID;      // "project_id"
  std::string EventKind;      // "event_kind"
  std::vector<EventBundleResourceRef> Skills;          // "skills", omitted when empty
  std::vector<EventBundleResourceRef> Capabilities;    // "capabilities", omitted when empty
  std::vector<EventBundleResourceRef> Assets;          // "assets", omitted when empty
  std::vector<EventBundleCredentialRef> Credentials;   // "credentials", omitted when empty
  EventBundlePolicy Policy;   // "policy"
  std::string MinterAddress;  // "minter_address"
  bool operator==(const EventBundleMintRequest&) const = default;
};

struct EventBundleMintResponse {
  std::string SchemaVersion;  // "schema_version"
  std::string EventID;        // "event_id"
  std::string BundleHash;     // "bundle_hash"
  std::string TokenID;        // "token_id"
  std::string TransactionID;  // "transaction_id"
  bool operator==(const EventBundleMintResponse&) const = default;
};

void to_json(base::json::Writer& w, const ObjectDescriptor& v);
void to_json(base::json::Writer& w, const GitBinding& v);
void to_json(base::json::Writer& w, const WorkspaceBinding& v);
void to_json(base::json::Writer& w, const ArtifactRef& v);
void to_json(base::json::Writer& w, const Bundle& v);
void to_json(base::json::Writer& w, const ProofManifest& v);
void to_json(base::json::Writer& w, const KeyEnvelope& v);
void to_json(base::json::Writer& w, const ProofSubmission& v);
void to_json(base::json::Writer& w, const ValidatorKey& v);
void to_json(base::json::Writer& w, const Operation& v);
void to_json(base::json::Writer& w, const ChainReceipt& v);
void to_json(base::json::Writer& w, const ProofRecord& v);
void to_json(base::json::Writer& w, const EventBundleResourceRef& v);
void to_json(base::json::Writer& w, const EventBundleCredentialRef& v);
void to_json(base::json::Writer& w, const EventBundlePolicy& v);
void to_json(base::json::Writer& w, const EventBundleMintRequest& v);
void to_json(base::json::Writer& w, const EventBundleMintResponse& v);

// The submission's members in wire order; the claim leaves "signature" out.
void WriteSubmission(base::json::Writer& w, const ProofSubmission& v, bool with_signature);

base::Result<void> DecodeJSON(const base::json::Value& j, ObjectDescriptor& out);
base::Result<void> DecodeJSON(const base::json::Value& j, GitBinding& out);
base::Result<void> DecodeJSON(const base::json::Value& j, WorkspaceBinding& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ArtifactRef& out);
base::Result<void> DecodeJSON(const base::json::Value& j, Bundle& out);
// "git_commit_object" and "git_diff" must be standard Base64.
base::Result<void> DecodeJSON(const base::json::Value& j, ProofManifest& out);
base::Result<void> DecodeJSON(const base::json::Value& j, KeyEnvelope& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ProofSubmission& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ValidatorKey& out);
base::Result<void> DecodeJSON(const base::json::Value& j, Operation& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ChainReceipt& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ProofRecord& out);
base::Result<void> DecodeJSON(const base::json::Value& j, EventBundleResourceRef& out);
base::Result<void> DecodeJSON(const base::json::Value& j, EventBundleCredentialRef& out);
base::Result<void> DecodeJSON(const base::json::Value& j, EventBundlePolicy& out);
base::Result<void> DecodeJSON(const base::json::Value& j, EventBundleMintRequest& out);
base::Result<void> DecodeJSON(const base::json::Value& j, EventBundleMintResponse& out);

// The compact JSON of a record.
template <typename T>
base::Result<std::string> Marshal(const T& v) {
  base::json::Writer w;
  to_json(w, v);
  return std::move(w).Finish();
}

// Parses `text` as one JSON document and decodes it into `out`; the parse or decode error as is.
template <typename T>
base::Result<void> DecodeRecord(std::string_view text, T& out) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(std::move(v).error());
  return DecodeJSON(*v, out);
}

}  // namespace talmo::proofwire
