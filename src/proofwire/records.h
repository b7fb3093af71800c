// The records a native Git proof consists of, as they travel to and from the proof API: the
// plaintext proof manifest and its parts, the key envelopes, the signed proof submission, the
// event-bundle mint records and the answers of the API (operation, proof record, chain receipt,
// validator key). Each lists its members once in wire order (base/json_mapping.h), with the omit
// and null rules fixed there, since manifest and claim bytes are hashed and signed; decoding is
// lenient (unknown members ignored, names matched without regard to case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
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

// ---- Member forms ----------------------------------------------------------------------------

// Byte strings travel as standard Base64 text.
std::string Base64Text(const std::string& bytes);
base::Result<void> ParseBase64(std::string_view text, std::string& bytes);
inline constexpr base::json::TextForm<&Base64Text, &ParseBase64> base64{};

// A list whose absence is a value of its own: null when the record holds none, [] when empty.
// A null read back clears the list, so a record decodes to the bytes it was written (and signed)
// with.
template <class T>
struct NullableListForm {
  using type = std::optional<std::vector<T>>;
  static constexpr bool kReadsNull = true;
  static void Write(base::json::Writer& w, const type& list) {
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const T& e : *list) {
      if constexpr (std::is_same_v<T, std::string>) {
        w.String(e);
      } else {
        to_json(w, e);
      }
    }
    w.EndArray();
  }
  static base::Result<void> Read(const base::json::Value& v, type& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return base::json::DecodeJSON(v, out);
  }
};
template <class T>
inline constexpr NullableListForm<T> nullable_list{};

// ---- Records ---------------------------------------------------------------------------------

// One content-addressed object: the digest of its bytes and its length.
struct ObjectDescriptor {
  std::string CID;
  int64_t Size = 0;
  bool operator==(const ObjectDescriptor&) const = default;
};

template <class IO>
void mapping(IO& io, ObjectDescriptor& o) {
  io.record("ObjectDescriptor");
  io.member("cid", o.CID);
  io.member("size", o.Size);
}

// The commit a proof is about, as commit capture found it.
struct GitBinding {
  std::string ObjectFormat;  // "sha1" or "sha256"
  std::string OID;
  std::string RawSHA256;  // digest of the raw commit object
  std::string TreeOID;
  std::optional<std::vector<std::string>> ParentOIDs;  // none for a root commit
  bool operator==(const GitBinding&) const = default;
};

template <class IO>
void mapping(IO& io, GitBinding& g) {
  io.record("GitBinding");
  io.member("object_format", g.ObjectFormat);
  io.member("oid", g.OID);
  io.member("raw_sha256", g.RawSHA256);
  io.member("tree_oid", g.TreeOID);
  io.member("parent_oids", g.ParentOIDs, nullable_list<std::string>);
}

struct WorkspaceBinding {
  std::string BaseHash;
  std::string FinalHash;
  std::string DiffHash;  // digest of the commit's diff
  bool operator==(const WorkspaceBinding&) const = default;
};

template <class IO>
void mapping(IO& io, WorkspaceBinding& w) {
  io.record("WorkspaceBinding");
  io.member("base_hash", w.BaseHash);
  io.member("final_hash", w.FinalHash);
  io.member("diff_hash", w.DiffHash);
}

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
  std::string Name;
  std::string Path;
  std::string Class;
  std::string Hash;
  int64_t Size = 0;
  std::vector<std::string> ProvesArtifactIDs;
  std::vector<std::string> ProvesDecisionIDs;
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
}

// The wire projection of the session's evidence bundle ("vuz.bundle.v1"): unlike the session's
// own file, the four lists are always written, [] when empty.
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
  std::optional<proofwire::Signature> Signature;  // absent while unsigned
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
  io.member("tool_runs", b.ToolRuns);
  io.member("permission_decisions", b.PermissionDecisions);
  io.member("artifacts", b.Artifacts);
  io.member("memvid_refs", b.MemvidRefs);
  io.member("eventlog_root", b.EventLogRoot);
  io.member("artifact_merkle_root", b.ArtifactMerkleRoot);
  io.member("event_bundle_root", b.EventBundleRoot, json::omit_empty);
  io.member("signature", b.Signature, json::omit_empty);
}

// The plaintext that is encrypted; the digest of its compact JSON is the proof root.
struct ProofManifest {
  std::string SchemaVersion;  // kManifestSchema
  std::string ProjectID;
  std::string SessionID;
  std::string RepositoryFingerprint;
  GitBinding Git;
  std::string GitCommitObject;  // the raw commit object
  std::string GitDiff;          // the binary diff
  WorkspaceBinding Workspace;
  ProofPolicy Policy;
  proofwire::Bundle Bundle;
  proofwire::Evidence Evidence;
  std::vector<std::string> RelatedProofs;
  bool operator==(const ProofManifest&) const = default;
};

template <class IO>
void mapping(IO& io, ProofManifest& m) {
  namespace json = base::json;
  io.record("ProofManifest");
  io.member("schema_version", m.SchemaVersion);
  io.member("project_id", m.ProjectID);
  io.member("session_id", m.SessionID);
  io.member("repository_fingerprint", m.RepositoryFingerprint);
  io.member("git", m.Git);
  io.member("git_commit_object", m.GitCommitObject, base64);
  io.member("git_diff", m.GitDiff, base64, json::null_when_empty);
  io.member("workspace", m.Workspace);
  io.member("policy", m.Policy);
  io.member("bundle", m.Bundle);
  io.member("evidence", m.Evidence);
  io.member("related_proofs", m.RelatedProofs);  // [] when empty
}

// The manifest's data key wrapped for one recipient.
struct KeyEnvelope {
  std::string RecipientID;  // "validator", or the owner's principal id
  std::string KeyID;        // id of the recipient's X25519 key
  std::string Algorithm;    // kEnvelopeAlgorithm
  std::string WrappedKey;   // standard Base64 of the 104-byte wrapped key
  bool operator==(const KeyEnvelope&) const = default;
};

template <class IO>
void mapping(IO& io, KeyEnvelope& e) {
  io.record("KeyEnvelope");
  io.member("recipient_id", e.RecipientID);
  io.member("key_id", e.KeyID);
  io.member("algorithm", e.Algorithm);
  io.member("wrapped_key", e.WrappedKey);
}

// What is sent to the proof API; its claim (every member but "signature") is what is signed.
// The lists start empty ([]) and are null only when a decoded record had them null, so a
// submission read back has the claim bytes it was signed with.
struct ProofSubmission {
  std::string SchemaVersion;  // kSubmissionSchema
  std::string BundleSchema;
  std::string ProjectID;
  std::string SessionID;
  std::string ProofRoot;
  std::string StorageRoot;
  std::string EncryptedManifestCID;
  std::optional<std::vector<ObjectDescriptor>> Objects = std::vector<ObjectDescriptor>{};
  std::optional<std::vector<KeyEnvelope>> KeyEnvelopes = std::vector<KeyEnvelope>{};
  std::string RepositoryFingerprint;
  GitBinding Git;
  WorkspaceBinding Workspace;
  std::string PolicyHash;
  std::string SignerID;
  std::string SigningKeyID;
  std::optional<std::vector<std::string>> RelatedProofs = std::vector<std::string>{};
  std::string Signature;  // standard Base64 of the Ed25519 signature of the claim
  std::string EventBundleRoot;

  // The exact bytes that are signed: the compact JSON of every member but "signature".
  base::Result<std::string> ClaimBytes() const;
  // Signs the claim with a 32-byte Ed25519 seed (or a 64-byte seed-and-public-key private key)
  // and sets Signature. The key is not kept.
  base::Result<void> Sign(std::string_view private_key);
  // Sets SigningKeyID to the signer's key id, then signs the claim with it.
  base::Result<void> Sign(const vuz_core::Signer& signer);
  // True when Signature is a valid Ed25519 signature of the claim under the 32-byte `public_key`.
  bool VerifySignature(std::string_view public_key) const;

  bool operator==(const ProofSubmission&) const = default;
};

// The submission's members in wire order; the claim (a record of its own, only ever written)
// passes with_signature false. `S` is ProofSubmission, const when only writing.
template <class IO, class S>
void MapSubmission(IO& io, S& s, bool with_signature) {
  io.member("schema_version", s.SchemaVersion);
  io.member("bundle_schema", s.BundleSchema);
  io.member("project_id", s.ProjectID);
  io.member("session_id", s.SessionID);
  io.member("proof_root", s.ProofRoot);
  io.member("storage_root", s.StorageRoot);
  io.member("encrypted_manifest_cid", s.EncryptedManifestCID);
  io.member("objects", s.Objects, nullable_list<ObjectDescriptor>);
  io.member("key_envelopes", s.KeyEnvelopes, nullable_list<KeyEnvelope>);
  io.member("repository_fingerprint", s.RepositoryFingerprint);
  io.member("git", s.Git);
  io.member("workspace", s.Workspace);
  io.member("policy_hash", s.PolicyHash);
  io.member("signer_id", s.SignerID);
  io.member("signing_key_id", s.SigningKeyID);
  io.member("related_proofs", s.RelatedProofs, nullable_list<std::string>);
  if (with_signature) io.member("signature", s.Signature);  // written even while empty
  io.member("event_bundle_root", s.EventBundleRoot, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, ProofSubmission& s) {
  io.record("ProofSubmission");
  MapSubmission(io, s, /*with_signature=*/true);
}

// The validator's encryption key as the proof API gives it.
struct ValidatorKey {
  std::string KeyID;
  std::string Algorithm;  // "x25519"
  std::string PublicKey;  // standard Base64 of 32 bytes

  // The 32-byte X25519 public key, after checking the metadata.
  base::Result<std::string> Decode() const;
  bool operator==(const ValidatorKey&) const = default;
};

template <class IO>
void mapping(IO& io, ValidatorKey& k) {
  io.record("ValidatorKey");
  io.member("key_id", k.KeyID);
  io.member("algorithm", k.Algorithm);
  io.member("public_key", k.PublicKey);
}

// Answer of a submission and of operation polling.
struct Operation {
  std::string OperationID;
  std::string Status;
  bool Retryable = false;
  std::string Error;
  std::string Message;
  bool operator==(const Operation&) const = default;
};

template <class IO>
void mapping(IO& io, Operation& o) {
  namespace json = base::json;
  io.record("Operation");
  io.member("operation_id", o.OperationID);
  io.member("status", o.Status);
  io.member("retryable", o.Retryable, json::omit_empty);
  io.member("error", o.Error, json::omit_empty);
  io.member("message", o.Message, json::omit_empty);
}

struct ChainReceipt {
  bool Final = false;
  std::string Transaction;
  int64_t Height = 0;
  bool operator==(const ChainReceipt&) const = default;
};

template <class IO>
void mapping(IO& io, ChainReceipt& r) {
  namespace json = base::json;
  io.record("ChainReceipt");
  io.member("final", r.Final);
  io.member("transaction", r.Transaction, json::omit_empty);
  io.member("height", r.Height, json::omit_empty);
}

// Answer of a proof lookup.
struct ProofRecord {
  std::string ProofRoot;
  std::string Status;
  std::optional<proofwire::ChainReceipt> ChainReceipt;
  std::vector<ObjectDescriptor> Objects;
  std::vector<KeyEnvelope> KeyEnvelopes;
  bool operator==(const ProofRecord&) const = default;
};

template <class IO>
void mapping(IO& io, ProofRecord& r) {
  namespace json = base::json;
  io.record("ProofRecord");
  io.member("proof_root", r.ProofRoot);
  io.member("status", r.Status);
  io.member("chain_receipt", r.ChainReceipt, json::omit_empty);
  io.member("objects", r.Objects, json::omit_empty);
  io.member("key_envelopes", r.KeyEnvelopes, json::omit_empty);
}

struct EventBundleResourceRef {
  std::string ID;
  std::string Ref;
  bool operator==(const EventBundleResourceRef&) const = default;
};

template <class IO>
void mapping(IO& io, EventBundleResourceRef& r) {
  io.record("EventBundleResourceRef");
  io.member("id", r.ID);
  io.member("ref", r.Ref, base::json::omit_empty);
}

struct EventBundleCredentialRef {
  std::string Name;
  std::string Provider;
  std::vector<std::string> Scopes;
  std::string KeyID;
  bool operator==(const EventBundleCredentialRef&) const = default;
};

template <class IO>
void mapping(IO& io, EventBundleCredentialRef& c) {
  namespace json = base::json;
  io.record("EventBundleCredentialRef");
  io.member("name", c.Name);
  io.member("provider", c.Provider, json::omit_empty);
  io.member("scopes", c.Scopes, json::omit_empty);
  io.member("key_id", c.KeyID, json::omit_empty);
}

struct EventBundlePolicy {
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> DeniedCommands;
  std::vector<std::string> AllowedCredentials;
  bool AllowNetwork = false;
  std::string PolicyHash;
  bool operator==(const EventBundlePolicy&) const = default;
};

template <class IO>
void mapping(IO& io, EventBundlePolicy& p) {
  namespace json = base::json;
  io.record("EventBundlePolicy");
  io.member("allowed_commands", p.AllowedCommands, json::omit_empty);
  io.member("denied_commands", p.DeniedCommands, json::omit_empty);
  io.member("allowed_credentials", p.AllowedCredentials, json::omit_empty);
  io.member("allow_network", p.AllowNetwork);
  io.member("policy_hash", p.PolicyHash, json::omit_empty);
}

// The mint request made from one recorded guard decision ("talmo.event-bundle.v1").
struct EventBundleMintRequest {
  std::string SchemaVersion;  // kEventBundleSchema
  std::string EventID;        // SafeEventBundleID of the decision id
  std::string SessionID;
  std::string ProjectID;
  std::string EventKind;
  std::vector<EventBundleResourceRef> Skills;
  std::vector<EventBundleResourceRef> Capabilities;
  std::vector<EventBundleResourceRef> Assets;
  std::vector<EventBundleCredentialRef> Credentials;
  EventBundlePolicy Policy;
  std::string MinterAddress;
  bool operator==(const EventBundleMintRequest&) const = default;
};

template <class IO>
void mapping(IO& io, EventBundleMintRequest& r) {
  namespace json = base::json;
  io.record("EventBundleMintRequest");
  io.member("schema_version", r.SchemaVersion);
  io.member("event_id", r.EventID);
  io.member("session_id", r.SessionID);
  io.member("project_id", r.ProjectID);
  io.member("event_kind", r.EventKind);
  io.member("skills", r.Skills, json::omit_empty);
  io.member("capabilities", r.Capabilities, json::omit_empty);
  io.member("assets", r.Assets, json::omit_empty);
  io.member("credentials", r.Credentials, json::omit_empty);
  io.member("policy", r.Policy);
  io.member("minter_address", r.MinterAddress);
}

struct EventBundleMintResponse {
  std::string SchemaVersion;
  std::string EventID;
  std::string BundleHash;
  std::string TokenID;
  std::string TransactionID;
  bool operator==(const EventBundleMintResponse&) const = default;
};

template <class IO>
void mapping(IO& io, EventBundleMintResponse& r) {
  io.record("EventBundleMintResponse");
  io.member("schema_version", r.SchemaVersion);
  io.member("event_id", r.EventID);
  io.member("bundle_hash", r.BundleHash);
  io.member("token_id", r.TokenID);
  io.member("transaction_id", r.TransactionID);
}

// The compact JSON of a record.
template <base::json::Mapped T>
base::Result<std::string> Marshal(const T& v) {
  return base::json::Encode(v);
}

}  // namespace talmo::proofwire
