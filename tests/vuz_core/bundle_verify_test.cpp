/*
 * Checks how a bundle is signed and how VerifyBundle judges it. MakeFixture builds a bundle whose
 * roots and policy hash agree with its evidence and policy, Sign puts a signature on it, and each
 * test then disturbs one thing and looks at the report. The signature covers a claim made from
 * some of the bundle's fields, not the whole bundle, which is why some edits go unnoticed by it.
 * The claim text, its digest and the signature are fixed constants tied to the fixture's values,
 * so they must change together. Tests sign after they finish editing claimed fields, unless
 * breaking the signature is the point.
 */
#include "vuz_core/bundle_verify.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"
#include "vuz_core/signing_claim.h"

namespace talmo::vuz_core {
namespace {

// The 64 hex digits decode to 32 raw bytes, the length of an Ed25519 seed. This runs during static
// initialisation, before any test starts.
const std::string kSeed =
    base::encoding::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
constexpr const char* kKeyID = "talmo-ed25519-21fe31dfa154a261626bf854046fd227";

// The claim bytes, their digest (sha256sum) and their Ed25519 signature under the RFC 8032
// test-1 key (made with the openssl command-line tool).
constexpr const char* kClaim =
    R"({"schema_version":"vuz.bundle.v1","session_id":"session_20250314T091502Z_1f3a9c07",)"
    R"("vuz_id":"vuz\u003c1\u003e","user_id":"user\u0026co","project_id":"proj",)"
    R"("policy_hash":"sha256:404b85253290eea624ae073cf35f8eb62bf6556bd8a82973bf08b15953d29970",)"
    R"("eventlog_root":"sha256:b81fcd325906c52b3f1c061c94974992caae578cd022b2d9f4edbdcde4b78428",)"
    R"("artifact_merkle_root":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
    R"("workspace_base_hash":"sha256:base","workspace_final_hash":"sha256:final",)"
    R"("event_bundle_root":"sha256:dac66ffbb228d249035269982ed960745c5eb46b933578f0beaa90cb394fd580"})";
// Taken over the exact bytes of kClaim, so a different member order or another way of escaping "<"
// would change it.
constexpr const char* kClaimHash = "sha256:1dc62deea184241d4c73f747331a8bbf78066aa47fab8e1f6f79b3c9cd48237e";
// Base64 of a 64-byte signature: 88 characters, the last two being padding.
constexpr const char* kSignature =
    "lQXvWI0MZw7GGITgRzCgrQrU6KNLJCaNnyd5Q8CybwYOEgdbf9Tywk8ai5qEROyVK618NH4F31EPav50lxomDw==";

Signer TestSigner() { return SignerFromSeed(kKeyID, kSeed).value(); }

// The lambda holds its own copies of the id and the public key, so it stays usable after the local
// signer is gone. For another id it returns nullopt, which VerifySignature reports as an unknown
// signing key.
KeyResolver TestResolver() {
  Signer s = TestSigner();
  return [id = s.KeyID(), pub = s.Public()](std::string_view k) -> std::optional<std::string> {
    if (k == id) return pub;
    return std::nullopt;
  };
}

// A bundle with one recorded event, one artifact and a decision that the default policy approves.
struct Fixture {
  Bundle bundle;
  Evidence evidence;
  Policy policy;
};

// Order matters here. The policy is filled before it is hashed, and the events and decisions are
// in place before the roots are computed from them. The result is unsigned, so a test can still
// edit it and sign afterwards.
Fixture MakeFixture() {
  Fixture f;
  f.policy.Mode = "deny-by-default";
  // Under this mode a command is approved through one of these prefixes: "git status" and "go
  // test" both match. A later test replays the same decisions against a policy with no prefixes,
  // and both are then expected to be denied.
  f.policy.AllowedCommandPrefixes = {"git ", "go ", "talmo "};
  Bundle& b = f.bundle;
  b.SchemaVersion = "vuz.bundle.v1";
  b.SessionID = "session_20250314T091502Z_1f3a9c07";
  // The angle brackets here and the ampersand in the user id make the claim show its escaping.
  b.DVEID = "vuz<1>";
  b.UserID = "user&co";
  b.ProjectID = "proj";
  b.StartedAt = "2025-03-14T09:15:02Z";
  b.CompletedAt = "2025-03-14T09:20:00Z";
  b.PolicyHash = ComputeProofPolicyHash(&f.policy);
  b.WorkspaceBaseHash = "sha256:base";
  b.WorkspaceFinalHash = "sha256:final";
  // The last two members, the previous hash and the event's own hash, start out empty.
  // BuildEventLog fills in the hashes in place and returns the root, so it must run before the
  // evidence is copied or checked.
  f.evidence.Events = {Event{0, "2025-03-14T09:15:02Z", "session.started", R"({"workspace":"/tmp/a<b>&c"})", "", ""}};
  b.EventLogRoot = BuildEventLog(f.evidence.Events).value();
  f.evidence.ArtifactHashes = {};
  // The root of an empty list is the SHA-256 of no bytes, the value that kClaim holds for
  // artifact_merkle_root.
  b.ArtifactMerkleRoot = MerkleRoot({});
  PermissionDecision d{.ID = "d1", .EventType = "command.requested", .Action = "approved", .Input = "git status",
                       .EventBundleHash = "a"};
  PermissionDecision d2{.ID = "d2", .EventType = "command.requested", .Action = "approved", .Input = "go test",
                        .EventBundleHash = "b"};
  b.PermissionDecisions = {d, d2};
  // Built from the decisions' event bundle hashes, so both decisions must already be in the
  // bundle.
  b.EventBundleRoot = eventBundleRoot(b.PermissionDecisions);
  return f;
}

TEST(SigningClaimTest, GoldenBytesHashAndSignature) {
  Fixture f = MakeFixture();
  EXPECT_EQ(SigningMessage(f.bundle).value(), kClaim);
  EXPECT_EQ(BundleHash(f.bundle).value(), kClaimHash);
  ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
  ASSERT_TRUE(f.bundle.Signature.has_value());
  // Ed25519 signing is deterministic: the same key and message give the same bytes each time, so
  // the signature can be compared with a constant.
  EXPECT_EQ(*f.bundle.Signature, (Signature{kKeyID, "ed25519", kSignature}));
  EXPECT_EQ(BundleHash(f.bundle).value(), kClaimHash);  // the signature is outside the claim

  Bundle noRoot = f.bundle;
  noRoot.EventBundleRoot.clear();
  // An empty event bundle root is left out of the claim altogether instead of being written as "".
  EXPECT_EQ(SigningMessage(noRoot)->find("event_bundle_root"), std::string::npos);
}

TEST(VerifySignatureTest, Cases) {
  Fixture f = MakeFixture();
  ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
  const KeyResolver resolver = TestResolver();
  // VerifySignature has three outcomes: true, false, and an error. False without an error means
  // there was nothing to check or no way to check it; a signature that was checked and found wrong
  // is an error.
  EXPECT_TRUE(VerifySignature(f.bundle, resolver).value());

  Bundle unsigned_ = f.bundle;
  unsigned_.Signature.reset();
  EXPECT_FALSE(VerifySignature(unsigned_, resolver).value());
  EXPECT_FALSE(VerifySignature(f.bundle, KeyResolver()).value());  // no resolver: not valid, no error

  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*mutate)(Signature&);
    const char* text;
  } cases[] = {
      {"algorithm case", [](Signature& s) { s.Algorithm = "Ed25519"; }, "signature: unsupported algorithm Ed25519"},
      {"unknown key", [](Signature& s) { s.KeyID = "talmo-ed25519-x"; }, "signature: unknown signing key talmo-ed25519-x"},
      {"bad base64", [](Signature& s) { s.Value = "!!!"; }, "signature: malformed signature encoding"},
      {"truncated", [](Signature& s) { s.Value = s.Value.substr(0, 84); }, "signature: signature verification failed"},
      {"forged", [](Signature& s) { s.Value[3] = s.Value[3] == 'A' ? 'B' : 'A'; },
       "signature: signature verification failed"},
      {"empty", [](Signature& s) { s.Value.clear(); }, "signature: signature verification failed"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the signed bundle, so one change never adds to the
    // last. Cutting the value to 84 characters leaves whole base64 groups that decode to 63 bytes,
    // so it fails as a signature and not as an encoding. The forged case turns the fourth
    // character, "v", into "A".
    Bundle b = f.bundle;
    c.mutate(*b.Signature);
    auto r = VerifySignature(b, resolver);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(r.error().code(), "signature") << c.name;
  }
}

// Changing any field the claim covers breaks the signature; changing any other leaves it valid.
TEST(VerifyBundleTest, TamperingEachField) {
  Fixture f = MakeFixture();
  ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
  const KeyResolver resolver = TestResolver();
  struct Case {
    const char* name;
    // Takes both the bundle and the evidence, so a case can break the signed side or the records
    // it is compared with.
    void (*mutate)(Bundle&, Evidence&);
    const char* error;  // nullptr: still verified
  } cases[] = {
      {"schema", [](Bundle& b, Evidence&) { b.SchemaVersion = "vuz.bundle.v2"; }, "unsupported bundle schema"},
      {"session id", [](Bundle& b, Evidence&) { b.SessionID += "x"; }, "signature: signature verification failed"},
      {"vuz id", [](Bundle& b, Evidence&) { b.DVEID += "x"; }, "signature: signature verification failed"},
      {"user id", [](Bundle& b, Evidence&) { b.UserID += "x"; }, "signature: signature verification failed"},
      {"project id", [](Bundle& b, Evidence&) { b.ProjectID += "x"; }, "signature: signature verification failed"},
      {"policy hash", [](Bundle& b, Evidence&) { b.PolicyHash += "0"; }, "signature: signature verification failed"},
      {"eventlog root", [](Bundle& b, Evidence&) { b.EventLogRoot += "0"; }, "signature: signature verification failed"},
      {"artifact root", [](Bundle& b, Evidence&) { b.ArtifactMerkleRoot += "0"; },
       "signature: signature verification failed"},
      {"base hash", [](Bundle& b, Evidence&) { b.WorkspaceBaseHash += "0"; }, "signature: signature verification failed"},
      {"final hash", [](Bundle& b, Evidence&) { b.WorkspaceFinalHash += "0"; },
       "signature: signature verification failed"},
      {"event bundle root", [](Bundle& b, Evidence&) { b.EventBundleRoot.clear(); },
       "signature: signature verification failed"},
      {"event payload", [](Bundle&, Evidence& e) { e.Events[0].Payload = R"({"workspace":"/elsewhere"})"; },
       "hash_chain: event hash mismatch at event 0"},
      {"event appended", [](Bundle&, Evidence& e) { e.Events.push_back(e.Events[0]); e.Events[1].Index = 1; },
       "hash_chain: broken prev-hash link at event 1"},
      {"artifact evidence", [](Bundle&, Evidence& e) { e.ArtifactHashes = {"sha256:extra"}; },
       "merkle_root: artifact merkle root mismatch"},
      // Outside the claim.
      {"completed at", [](Bundle& b, Evidence&) { b.CompletedAt = "2030-01-01T00:00:00Z"; }, nullptr},
      {"started at", [](Bundle& b, Evidence&) { b.StartedAt = "2030-01-01T00:00:00Z"; }, nullptr},
      {"tool run", [](Bundle& b, Evidence&) { b.ToolRuns.push_back(ToolRun{.Tool = "x"}); }, nullptr},
      {"artifact", [](Bundle& b, Evidence&) { b.Artifacts.push_back(ArtifactRef{.Name = "x"}); }, nullptr},
      {"media", [](Bundle& b, Evidence&) { b.MemvidRefs.push_back(MemvidRef{.MediaRef = "x"}); }, nullptr},
  };
  // The seconds stand for 2025-03-14T09:15:02Z.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1741943702)));
  for (const auto& c : cases) {
    Bundle b = f.bundle;
    Evidence e = f.evidence;
    // Taken before the change, so that the cases outside the claim can show that the claim's
    // digest did not move.
    const std::string hashBefore = BundleHash(b).value();
    c.mutate(b, e);
    // With key, policy and evidence all supplied, no check is skipped. In the "event appended"
    // case the copied event keeps the first event's previous hash, which does not match the hash
    // of the event now before it.
    ValidationReport r = VerifyBundle(b, resolver, &f.policy, &e, clock);
    if (c.error == nullptr) {
      EXPECT_EQ(r.Status, "verified") << c.name;
      EXPECT_EQ(r.TrustLevel, "policy_verified") << c.name;
      EXPECT_EQ(BundleHash(b).value(), hashBefore) << c.name;
      continue;
    }
    EXPECT_EQ(r.Status, "rejected") << c.name;
    ASSERT_FALSE(r.Errors.empty()) << c.name;
    // Only the first error is compared, and the signature is checked before the hash chain and the
    // artifact root. An altered root in the bundle is therefore reported as a signature failure,
    // while altered evidence leaves the signature valid and shows its own error.
    EXPECT_EQ(r.Errors[0], c.error) << c.name;
    EXPECT_EQ(r.Summary, std::string("Bundle rejected: ") + c.error) << c.name;
    // A rejected bundle gets no certificate hash.
    EXPECT_TRUE(r.CertificateHash.empty()) << c.name;
  }
}

TEST(VerifyBundleTest, FullReportOfAVerifiedBundle) {
  Fixture f = MakeFixture();
  ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
  // One hash replaces the fixture's empty list, so the merkle check here compares a root made from
  // a real entry.
  f.evidence.ArtifactHashes = {"sha256:x"};
  // The artifact root must match its evidence; sign again after changing it.
  f.bundle.ArtifactMerkleRoot = MerkleRoot(f.evidence.ArtifactHashes);
  // Signing again replaces the earlier signature, which no longer fits the changed root.
  ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1741943702)));
  ValidationReport r = VerifyBundle(f.bundle, TestResolver(), &f.policy, &f.evidence, clock);
  base::json::Writer w;
  to_json(w, r);
  // Empty warnings and errors are left out, and so is "skipped" when it is false. The checks are
  // listed in the order in which they run.
  EXPECT_EQ(w.str(),
            R"({"session_id":"session_20250314T091502Z_1f3a9c07","vuz_id":"vuz\u003c1\u003e","status":"verified",)"
            R"("trust_level":"policy_verified","checks":[{"name":"schema","passed":true,"detail":"vuz.bundle.v1"},)"
            R"({"name":"signature","passed":true,"detail":"ed25519 signature valid"},)"
            R"({"name":"hash_chain","passed":true,"detail":"event-log hash chain consistent"},)"
            R"({"name":"merkle_root","passed":true,"detail":"artifact merkle root consistent"},)"
            R"({"name":"workspace_hashes","passed":true,"detail":"workspace base and final hashes present"},)"
            R"({"name":"policy_replay","passed":true,"detail":"all permission decisions consistent with policy"}],)"
            R"("certificate_hash":"sha256:1ec6327882c20bd170287d4e4a29d6644896005d0d8a60f4d69d7239962ba4c1",)"
            R"("verified_at":"2025-03-14T09:15:02Z","summary":"Bundle verified with trust level policy_verified."})");
}

TEST(VerifyBundleTest, StatusAndTrustLevels) {
  const KeyResolver resolver = TestResolver();
  base::FakeClock clock(base::SysTime(std::chrono::seconds(0)));

  {  // Unknown schema: one check, no trust level.
    Bundle b;
    b.SchemaVersion = "other";
    ValidationReport r = VerifyBundle(b, resolver, nullptr, nullptr, clock);
    // An unknown schema ends the verification at once, so none of the other checks is listed.
    ASSERT_EQ(r.Checks.size(), 1u);
    EXPECT_EQ(r.Checks[0], (CheckResult{"schema", false, "unexpected schema_version other", false}));
    EXPECT_EQ(r.Status, "rejected");
    EXPECT_EQ(r.TrustLevel, "");
    EXPECT_EQ(r.Errors, std::vector<std::string>{"unsupported bundle schema"});
    EXPECT_EQ(r.Summary, "Bundle rejected: unsupported bundle schema");
    EXPECT_EQ(r.CertificateHash, "");
  }
  {  // Unsigned with both hashes, nothing else supplied: recorded.
    Fixture f = MakeFixture();
    // The two null pointers stand for the policy and the evidence, and the default KeyResolver
    // holds no function.
    ValidationReport r = VerifyBundle(f.bundle, KeyResolver(), nullptr, nullptr, clock);
    // The members are name, passed, detail and skipped. A skipped check also has passed false, so
    // the two must be read together. The signature check of an unsigned bundle is failed and not
    // skipped, yet the bundle is recorded and not rejected.
    std::vector<CheckResult> want = {
        {"schema", true, "vuz.bundle.v1", false},
        {"signature", false, "bundle is unsigned", false},
        {"hash_chain", false, "event log evidence not supplied", true},
        {"merkle_root", false, "artifact evidence not supplied", true},
        {"workspace_hashes", true, "workspace base and final hashes present", false},
        {"policy_replay", false, "no policy supplied for replay", true},
    };
    EXPECT_EQ(r.Checks, want);
    EXPECT_EQ(r.Status, "recorded");
    EXPECT_EQ(r.TrustLevel, "recorded");
    EXPECT_TRUE(r.CertificateHash.starts_with("sha256:"));
    EXPECT_EQ(r.Summary, "Bundle recorded with trust level recorded.");
  }
  {  // Unsigned without a final hash: skipped checks and the warning enter the certificate hash
     // (digest of the record's compact bytes by sha256sum).
    Fixture f = MakeFixture();
    // The bundle is unsigned, so dropping a claimed field breaks no signature.
    f.bundle.WorkspaceFinalHash.clear();
    ValidationReport r = VerifyBundle(f.bundle, KeyResolver(), nullptr, nullptr, clock);
    EXPECT_EQ(r.Status, "recorded");
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"workspace hashes not recorded"});
    // Checks keep fixed positions: index 4 is the workspace check. It fails without being skipped,
    // but missing hashes lead to a warning and not to a rejection.
    EXPECT_EQ(r.Checks[4], (CheckResult{"workspace_hashes", false, "missing workspace base or final hash", false}));
    EXPECT_EQ(r.CertificateHash, "sha256:5dd4a57e874d5aabc831273e0ed41097dc434a615379716641806d441c33b3a4");
  }
  {  // Signed but no resolver: rejected without error entries.
    Fixture f = MakeFixture();
    ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
    // The bundle carries a signature, but without a resolver VerifySignature answers false and
    // gives no error. That is enough to reject, and with no error text to quote the summary falls
    // back to "verification failed".
    ValidationReport r = VerifyBundle(f.bundle, KeyResolver(), nullptr, nullptr, clock);
    EXPECT_EQ(r.Status, "rejected");
    EXPECT_EQ(r.TrustLevel, "unsupervised");
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.Checks[1].Detail, "signature not verifiable with configured keys");
    EXPECT_EQ(r.Summary, "Bundle rejected: verification failed");
  }
  {  // Signed, valid, no workspace hashes, agreeing policy: warnings but policy verified.
    Fixture f = MakeFixture();
    // Cleared before signing because the final hash is part of the claim; the other way round the
    // signature would fail.
    f.bundle.WorkspaceFinalHash.clear();
    ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
    ValidationReport r = VerifyBundle(f.bundle, resolver, &f.policy, nullptr, clock);
    EXPECT_EQ(r.Status, "verified_with_warnings");
    // The missing hashes change the status but not the trust level, which still follows from the
    // valid signature and the agreeing policy.
    EXPECT_EQ(r.TrustLevel, "policy_verified");
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"workspace hashes not recorded"});
  }
  {  // Signed, valid, decisions disagree with the policy: signed, one warning per decision.
    Fixture f = MakeFixture();
    ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
    // This policy has the same mode but no allowed prefixes, so the replay expects "denied" for
    // both approved commands.
    Policy strict;
    strict.Mode = "deny-by-default";
    ValidationReport r = VerifyBundle(f.bundle, resolver, &strict, nullptr, clock);
    EXPECT_EQ(r.Status, "verified_with_warnings");
    EXPECT_EQ(r.TrustLevel, "signed");
    // The two texts are identical because a warning names the event type and the two actions, not
    // the decision's id or its input.
    EXPECT_EQ(r.Warnings, (std::vector<std::string>{"policy violation: command.requested expected denied got approved",
                                                    "policy violation: command.requested expected denied got approved"}));
    EXPECT_EQ(r.Checks[5].Detail, "policy replay found violations");
  }
  {  // Signed and valid without policy: certified.
    Fixture f = MakeFixture();
    ASSERT_TRUE(TestSigner().Sign(f.bundle).has_value());
    ValidationReport r = VerifyBundle(f.bundle, resolver, nullptr, nullptr, clock);
    EXPECT_EQ(r.Status, "verified");
    // Without a policy to replay, a valid signature gives "certified". An agreeing policy gives
    // "policy_verified", and a disagreeing one lowers the level to "signed".
    EXPECT_EQ(r.TrustLevel, "certified");
  }
  {  // Artifact evidence without events: the root is checked, the chain skipped.
    Fixture f = MakeFixture();
    Evidence e;
    // The fixture's root belongs to an empty list, so this one entry cannot match it. The event
    // list stays empty, which makes the chain check skip instead of failing.
    e.ArtifactHashes = {"sha256:nope"};
    ValidationReport r = VerifyBundle(f.bundle, resolver, nullptr, &e, clock);
    EXPECT_TRUE(r.Checks[2].Skipped);
    EXPECT_FALSE(r.Checks[3].Skipped);
    // An unsigned bundle would otherwise be recorded; the mismatching artifact root is what turns
    // it into a rejection.
    EXPECT_EQ(r.Status, "rejected");
  }
}

}  // namespace
}  // namespace talmo::vuz_core
