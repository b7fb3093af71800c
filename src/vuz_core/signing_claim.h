// The signing claim: the projection of a bundle that is signed and hashed (ids, policy hash,
// roots and workspace hashes). Times, tool runs, decisions, artifacts, media references and the
// signature are outside it, so changing them leaves the signature and the bundle hash valid.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

struct SigningClaim {
  std::string SchemaVersion;       // "schema_version"
  std::string SessionID;           // "session_id"
  std::string DVEID;               // "vuz_id"
  std::string UserID;              // "user_id"
  std::string ProjectID;           // "project_id"
  std::string PolicyHash;          // "policy_hash"
  std::string EventLogRoot;        // "eventlog_root"
  std::string ArtifactMerkleRoot;  // "artifact_merkle_root"
  std::string WorkspaceBaseHash;   // "workspace_base_hash"
  std::string WorkspaceFinalHash;  // "workspace_final_hash"
  std::string EventBundleRoot;     // "event_bundle_root", left out when empty
};

SigningClaim ClaimOf(const Bundle& b);
void to_json(base::json::Writer& w, const SigningClaim& c);

// The compact JSON bytes of the bundle's signing claim: what is signed and hashed.
base::Result<std::string> SigningMessage(const Bundle& b);

// Digest text of the signing message; the same before and after signing.
base::Result<std::string> BundleHash(const Bundle& b);

}  // namespace talmo::vuz_core
