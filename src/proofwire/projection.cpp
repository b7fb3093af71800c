/*
 * Copies core proof records into this namespace's own record types. One function carries a bundle
 * across field by field; the other builds the mint request for a single decision, sorting the
 * resources it used into typed lists. Both only read their inputs and have no error result.
 */
#include "proofwire/projection.h"

#include "proofwire/digest.h"

namespace talmo::proofwire {

Bundle ProjectBundle(const vuz_core::Bundle& b) {
  Bundle out;
  out.SchemaVersion = b.SchemaVersion;
  out.SessionID = b.SessionID;
  out.DVEID = b.DVEID;
  out.UserID = b.UserID;
  out.ProjectID = b.ProjectID;
  out.StartedAt = b.StartedAt;
  out.CompletedAt = b.CompletedAt;
  out.WorkspaceBaseHash = b.WorkspaceBaseHash;
  out.WorkspaceFinalHash = b.WorkspaceFinalHash;
  out.PolicyHash = b.PolicyHash;
  out.ToolRuns = b.ToolRuns;
  out.PermissionDecisions = b.PermissionDecisions;
  out.Artifacts.reserve(b.Artifacts.size());
  for (const auto& a : b.Artifacts) {
    // Values are matched by position, so their order must follow the fields of ArtifactRef.
    out.Artifacts.push_back(ArtifactRef{a.Name, a.Path, a.Class, a.Hash, a.Size, a.ProvesArtifactIDs,
                                        a.ProvesDecisionIDs});
  }
  out.MemvidRefs = b.MemvidRefs;
  out.EventLogRoot = b.EventLogRoot;
  out.ArtifactMerkleRoot = b.ArtifactMerkleRoot;
  out.EventBundleRoot = b.EventBundleRoot;
  out.Signature = b.Signature;
  return out;
}

EventBundleMintRequest ProjectEventBundleRequest(std::string_view project_id, std::string_view session_id,
                                                 std::string_view minter_address,
                                                 const vuz_core::PermissionDecision& decision,
                                                 const EventBundlePolicy& policy) {
  EventBundleMintRequest req;
  req.SchemaVersion = std::string(kEventBundleSchema);
  // Derived from the decision id alone, so the same decision gets the same event id in each
  // request.
  req.EventID = SafeEventBundleID(decision.ID);
  req.SessionID = std::string(session_id);
  req.ProjectID = std::string(project_id);
  req.EventKind = decision.Kind.empty() ? "decision" : decision.Kind;
  req.Policy = policy;
  req.MinterAddress = std::string(minter_address);
  // Kinds are compared exactly and others are left out; order and duplicates within a kind are
  // kept.
  for (const auto& r : decision.ResourcesUsed) {
    if (r.Kind == "skill") {
      req.Skills.push_back({r.ID, r.Ref});
    } else if (r.Kind == "capability_mcp") {
      req.Capabilities.push_back({r.ID, r.Ref});
    } else if (r.Kind == "asset") {
      req.Assets.push_back({r.ID, r.Ref});
    } else if (r.Kind == "credential") {
      EventBundleCredentialRef cred;
      cred.Name = r.ID;
      // The resource ID fills both fields, and Ref is not carried over.
      cred.KeyID = r.ID;
      req.Credentials.push_back(std::move(cred));
    }
  }
  return req;
}

}  // namespace talmo::proofwire
