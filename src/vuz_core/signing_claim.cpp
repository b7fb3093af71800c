#include "vuz_core/signing_claim.h"

#include "base/encoding.h"
#include "vuz_core/digest.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

SigningClaim ClaimOf(const Bundle& b) {
  return SigningClaim{b.SchemaVersion,  b.SessionID,         b.DVEID,
                      b.UserID,         b.ProjectID,         b.PolicyHash,
                      b.EventLogRoot,   b.ArtifactMerkleRoot, b.WorkspaceBaseHash,
                      b.WorkspaceFinalHash, b.EventBundleRoot};
}

void to_json(base::json::Writer& w, const SigningClaim& c) {
  w.BeginObject();
  w.Member("schema_version", c.SchemaVersion);
  w.Member("session_id", c.SessionID);
  w.Member("vuz_id", c.DVEID);
  w.Member("user_id", c.UserID);
  w.Member("project_id", c.ProjectID);
  w.Member("policy_hash", c.PolicyHash);
  w.Member("eventlog_root", c.EventLogRoot);
  w.Member("artifact_merkle_root", c.ArtifactMerkleRoot);
  w.Member("workspace_base_hash", c.WorkspaceBaseHash);
  w.Member("workspace_final_hash", c.WorkspaceFinalHash);
  w.MemberIfNotEmpty("event_bundle_root", c.EventBundleRoot);
  w.EndObject();
}

base::Result<std::string> SigningMessage(const Bundle& b) {
  base::json::Writer w;
  to_json(w, ClaimOf(b));
  return std::move(w).Finish();
}

base::Result<std::string> BundleHash(const Bundle& b) {
  auto msg = SigningMessage(b);
  if (!msg) return base::Fail(msg.error());
  return sha256Hex(*msg);
}

base::Result<void> Signer::Sign(Bundle& bundle) const {
  bundle.Signature.reset();
  auto msg = SigningMessage(bundle);
  if (!msg) return base::Fail(msg.error());
  auto sig = SignBytes(*msg);
  if (!sig) return base::Fail(sig.error());
  bundle.Signature = vuz_core::Signature{keyID_, "ed25519", base::encoding::Base64Encode(*sig)};
  return {};
}

}  // namespace talmo::vuz_core
