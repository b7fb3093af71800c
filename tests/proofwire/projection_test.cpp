/*
 * Checks how session records are turned into the forms that go on the wire, and how those forms
 * are digested. ProjectBundle carries a session bundle over almost unchanged, while
 * ProjectEventBundleRequest builds a mint request from one permission decision and sorts its
 * resources into separate lists. The results are compared both as structs and as JSON text,
 * because the digest is taken over the exact bytes written.
 */
#include "proofwire/projection.h"

#include <gtest/gtest.h>

#include "proofwire/digest.h"

namespace talmo::proofwire {
namespace {

TEST(DigestTest, Forms) {
  EXPECT_EQ(Digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This id is bare hex, without the "sha256:" prefix that Digest puts in front.
  EXPECT_EQ(SafeEventBundleID("dec-1"), "b705fe517b3d1594fb4f9ecec7cb216d259ef68a4e3bbe66bf36e80ed73ffea8");
  auto c = CompactAndDigest(ObjectDescriptor{"sha256:c", 3});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->JSON, R"({"cid":"sha256:c","size":3})");
  EXPECT_EQ(c->Digest, Digest(c->JSON));
}

TEST(ProjectBundleTest, EmptyListsAndNoSignature) {
  vuz_core::Bundle b;
  b.SchemaVersion = "vuz.bundle.v1";
  b.SessionID = "s";
  const Bundle p = ProjectBundle(b);
  const std::string json = Marshal(p).value();
  // Empty lists of a bundle are written as [], while an unset signature or event bundle root is
  // left out altogether.
  EXPECT_NE(json.find(R"("tool_runs":[],"permission_decisions":[],"artifacts":[],"memvid_refs":[])"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("signature"), std::string::npos);
  EXPECT_EQ(json.find("event_bundle_root"), std::string::npos);
}

TEST(ProjectBundleTest, CopiesEverythingButBeadCauses) {
  vuz_core::Bundle b;
  b.SchemaVersion = "vuz.bundle.v1";
  b.SessionID = "s";
  b.DVEID = "v";
  b.UserID = "u";
  b.ProjectID = "p";
  b.StartedAt = "2024-01-01T00:00:00Z";
  b.CompletedAt = "2024-01-01T00:01:00Z";
  b.WorkspaceBaseHash = "sha256:b";
  b.WorkspaceFinalHash = "sha256:f";
  b.PolicyHash = "sha256:p";
  b.ToolRuns = {{"claude", "1.0", {"-p", "x"}, "t0", "t1", 3, "log"}};
  b.PermissionDecisions = {{.ID = "d1", .Denied = true, .Kind = "decision", .ResourcesUsed = {{"skill", "s1", ""}}}};
  b.Artifacts = {{"a", "out/a", "code", "sha256:a", 12, {"x"}, {"d1"}, {"bead-1"}}};
  b.MemvidRefs = {{"media", "index", 1.5}};
  b.EventLogRoot = "sha256:e";
  b.ArtifactMerkleRoot = "sha256:m";
  b.EventBundleRoot = "sha256:eb";
  b.Signature = vuz_core::Signature{"k", "ed25519", "c2ln"};

  const Bundle p = ProjectBundle(b);
  EXPECT_EQ(p.ToolRuns, b.ToolRuns);
  EXPECT_EQ(p.PermissionDecisions, b.PermissionDecisions);
  EXPECT_EQ(p.MemvidRefs, b.MemvidRefs);
  EXPECT_EQ(p.Signature, b.Signature);
  ASSERT_EQ(p.Artifacts.size(), 1u);
  EXPECT_EQ(p.Artifacts[0], (ArtifactRef{"a", "out/a", "code", "sha256:a", 12, {"x"}, {"d1"}}));

  // Members and values of the session bundle's own form, bar the bead causes and the list forms.
  std::string session = vuz_core::MarshalBundle(b).value();
  const std::string causes = R"(,"caused_by_bead_ids":["bead-1"])";
  // If the causes were not in the text, find would return npos and erase would throw, so a change
  // in the session form can't slip by. What remains must equal the projected bundle byte for byte,
  // member order included.
  session.erase(session.find(causes), causes.size());
  EXPECT_EQ(Marshal(p).value(), session);
}

TEST(ProjectEventBundleRequestTest, SortsResourcesByKind) {
  vuz_core::PermissionDecision d;
  d.ID = "dec-1";
  // Kinds are matched exactly: "Skill" with a capital and the unknown "other" end up in no list.
  d.ResourcesUsed = {
      {"skill", "sk", "v1"},          {"capability_mcp", "cap", ""}, {"asset", "as", "r"},
      {"credential", "gh", "ignored"}, {"Skill", "wrong-case", ""},   {"other", "x", ""},
  };
  EventBundlePolicy policy;
  policy.AllowNetwork = true;
  policy.PolicyHash = "sha256:p";
  const auto req = ProjectEventBundleRequest("proj", "sess", "minter", d, policy);
  EXPECT_EQ(req.SchemaVersion, "talmo.event-bundle.v1");
  EXPECT_EQ(req.EventID, SafeEventBundleID("dec-1"));
  EXPECT_EQ(req.EventKind, "decision") << "a decision without a kind";
  EXPECT_EQ(req.Skills, (std::vector<EventBundleResourceRef>{{"sk", "v1"}}));
  EXPECT_EQ(req.Capabilities, (std::vector<EventBundleResourceRef>{{"cap", ""}}));
  EXPECT_EQ(req.Assets, (std::vector<EventBundleResourceRef>{{"as", "r"}}));
  // A credential's id fills both its name and its key id, and the ref "ignored" is dropped.
  EXPECT_EQ(req.Credentials, (std::vector<EventBundleCredentialRef>{{"gh", "", {}, "gh"}}));
  EXPECT_EQ(req.Policy, policy);
  EXPECT_EQ(Marshal(req).value(),
            R"({"schema_version":"talmo.event-bundle.v1","event_id":")" + req.EventID +
                R"(","session_id":"sess","project_id":"proj","event_kind":"decision",)"
                R"("skills":[{"id":"sk","ref":"v1"}],"capabilities":[{"id":"cap"}],"assets":[{"id":"as","ref":"r"}],)"
                R"("credentials":[{"name":"gh","key_id":"gh"}],"policy":{"allow_network":true,"policy_hash":"sha256:p"},)"
                R"("minter_address":"minter"})");

  d.Kind = "tool_use";
  d.ResourcesUsed.clear();
  const auto plain = ProjectEventBundleRequest("proj", "sess", "minter", d, {});
  EXPECT_EQ(plain.EventKind, "tool_use");
  // With no resources the lists are omitted here, where a bundle would write [].
  EXPECT_EQ(Marshal(plain).value().find("skills"), std::string::npos);
}

}  // namespace
}  // namespace talmo::proofwire
