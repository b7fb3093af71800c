// The signing claim: the projection of a bundle that is signed and hashed (ids, policy hash,
// roots and workspace hashes). Times, tool runs, decisions, artifacts, media references and the
// signature are outside it, so changing them leaves the signature and the bundle hash valid.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

struct SigningClaim {
  std::string SchemaVersion;
  std::string SessionID;
  std::string DVEID;
  std::string UserID;
  std::string ProjectID;
  std::string PolicyHash;
  std::string EventLogRoot;
  std::string ArtifactMerkleRoot;
  std::string WorkspaceBaseHash;
  std::string WorkspaceFinalHash;
  std::string EventBundleRoot;
};

template <class IO>
void mapping(IO& io, SigningClaim& c) {
  io.record("SigningClaim", base::json::write_only);
  io.member("schema_version", c.SchemaVersion);
  io.member("session_id", c.SessionID);
  io.member("vuz_id", c.DVEID);
  io.member("user_id", c.UserID);
  io.member("project_id", c.ProjectID);
  io.member("policy_hash", c.PolicyHash);
  io.member("eventlog_root", c.EventLogRoot);
  io.member("artifact_merkle_root", c.ArtifactMerkleRoot);
  io.member("workspace_base_hash", c.WorkspaceBaseHash);
  io.member("workspace_final_hash", c.WorkspaceFinalHash);
  io.member("event_bundle_root", c.EventBundleRoot, base::json::omit_empty);
}

SigningClaim ClaimOf(const Bundle& b);

// The compact JSON bytes of the bundle's signing claim: what is signed and hashed.
base::Result<std::string> SigningMessage(const Bundle& b);

// Digest text of the signing message; the same before and after signing.
base::Result<std::string> BundleHash(const Bundle& b);

}  // namespace talmo::vuz_core
