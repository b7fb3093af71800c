/*
 * Fixes the JSON form of the proof records, the bytes that a submission's signature covers, and
 * the rules for reading the records back. ClaimBytes encodes a submission without its signature;
 * Sign signs those bytes and stores the result in the record, so every claim member has to be set
 * before signing. Golden texts pin member order, escaping and the difference between a null, an
 * empty and an omitted member. The later tests run records through encoding and decoding, then
 * check what null, absent and wrongly typed input does to them.
 */
#include "proofwire/records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "proofwire/digest.h"
#include "vuz_core/signer.h"

namespace talmo::proofwire {
namespace {

// RFC 8032 section 7.1, test 1.
const std::string kSeed =
    base::encoding::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
// The public half of kSeed. Verifies checks against it, and appended to the seed it makes the
// 64-byte private key form.
const std::string kPublic =
    base::encoding::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();

// Leaves Signature, EventBundleRoot and RelatedProofs at their defaults. The golden claim depends
// on that: it ends in an empty related_proofs list and has no event_bundle_root.
ProofSubmission Fixture() {
  ProofSubmission s;
  s.SchemaVersion = std::string(kSubmissionSchema);
  s.BundleSchema = "vuz.bundle.v1";
  s.ProjectID = "proj-1";
  s.SessionID = "sess-<1>&\xe2\x80\xa8";
  s.ProofRoot = "sha256:root";
  s.StorageRoot = "sha256:storage";
  s.EncryptedManifestCID = "sha256:cid";
  s.Objects = std::vector<ObjectDescriptor>{{"sha256:cid", 112}};
  s.KeyEnvelopes = std::vector<KeyEnvelope>{
      {"user-1", "owner-key-1", std::string(kEnvelopeAlgorithm), "AAAA"},
      {"validator", "val-1", std::string(kEnvelopeAlgorithm), "BBBB"},
  };
  s.RepositoryFingerprint = std::string("fp\t\"q\"\\\x01\xff");
  s.Git = GitBinding{"sha1", "0123abcd", "sha256:raw", "abcd", std::vector<std::string>{"p1"}};
  s.Workspace = WorkspaceBinding{"sha256:b", "sha256:f", "sha256:d"};
  s.PolicyHash = "sha256:p";
  s.SignerID = "user-1";
  s.SigningKeyID = "talmo-ed25519-k";
  return s;
}

// Written out by hand from the encoding rules, not produced by the code under test.
constexpr std::string_view kGoldenClaim =
    R"({"schema_version":"talmo.proof-submission.v1","bundle_schema":"vuz.bundle.v1","project_id":"proj-1",)"
    R"("session_id":"sess-\u003c1\u003e\u0026\u2028","proof_root":"sha256:root","storage_root":"sha256:storage",)"
    R"("encrypted_manifest_cid":"sha256:cid","objects":[{"cid":"sha256:cid","size":112}],)"
    R"("key_envelopes":[{"recipient_id":"user-1","key_id":"owner-key-1","algorithm":"x25519-xchacha20poly1305",)"
    R"("wrapped_key":"AAAA"},{"recipient_id":"validator","key_id":"val-1","algorithm":"x25519-xchacha20poly1305",)"
    R"("wrapped_key":"BBBB"}],"repository_fingerprint":"fp\t\"q\"\\\u0001\ufffd",)"
    R"("git":{"object_format":"sha1","oid":"0123abcd","raw_sha256":"sha256:raw","tree_oid":"abcd","parent_oids":["p1"]},)"
    R"("workspace":{"base_hash":"sha256:b","final_hash":"sha256:f","diff_hash":"sha256:d"},"policy_hash":"sha256:p",)"
    R"("signer_id":"user-1","signing_key_id":"talmo-ed25519-k","related_proofs":[]})";
// Ed25519 of kGoldenClaim under kSeed, computed apart from this code.
constexpr std::string_view kGoldenSignature =
    "qWqdeCW8Nnd+goTD3opYPWKxA0/6pFXkvod7jA/rf/8Mn5VOMLcK7ELPkyx775Qw5hQj59E9g51tJ6hnARUdCg==";

bool Verifies(const ProofSubmission& s) {
  // The claim is encoded afresh from the present fields, so a change made after signing shows up
  // as a mismatch. A claim that can't be encoded or a signature that is not base64 gives false,
  // and the order of the && terms keeps either from being dereferenced on failure.
  auto claim = s.ClaimBytes();
  auto sig = base::encoding::Base64Decode(s.Signature);
  return claim && sig && base::crypto::Ed25519Verify(kPublic, *claim, *sig);
}

TEST(ClaimTest, GoldenClaimBytesAndSignature) {
  ProofSubmission s = Fixture();
  EXPECT_EQ(s.ClaimBytes().value(), kGoldenClaim);
  ASSERT_TRUE(s.Sign(kSeed).has_value());
  EXPECT_EQ(s.Signature, kGoldenSignature);
  // A 64-byte Ed25519 signature in padded base64: 22 groups of 4 characters.
  EXPECT_EQ(s.Signature.size(), 88u);
  EXPECT_TRUE(Verifies(s));
  // The claim leaves the signature out, so signing again gives the same bytes.
  EXPECT_EQ(s.ClaimBytes().value(), kGoldenClaim);

  // The 64-byte private key form (seed then public key) signs alike.
  ProofSubmission t = Fixture();
  ASSERT_TRUE(t.Sign(kSeed + kPublic).has_value());
  EXPECT_EQ(t.Signature, kGoldenSignature);
  // A seed of 31 bytes is refused with an error.
  EXPECT_FALSE(Fixture().Sign(kSeed.substr(1)).has_value());
}

TEST(ClaimTest, EventBundleRootAndListForms) {
  ProofSubmission s = Fixture();
  s.EventBundleRoot = "sha256:events";
  const std::string claim = s.ClaimBytes().value();
  // The event bundle root is written only when it is set, and then as the last member, so a claim
  // without one keeps its earlier bytes.
  EXPECT_TRUE(claim.ends_with(R"("related_proofs":[],"event_bundle_root":"sha256:events"})")) << claim;

  s.Signature = "SIG";
  // In the full record the signature sits between related_proofs and event_bundle_root. Taking it
  // out gives the claim's order.
  EXPECT_TRUE(Marshal(s).value().ends_with(
      R"("related_proofs":[],"signature":"SIG","event_bundle_root":"sha256:events"})"));

  ProofSubmission absent = Fixture();
  // These lists are optionals: a reset one is written as null, an empty one as []. The two forms
  // give different claim bytes and therefore different signatures.
  absent.Objects.reset();
  absent.RelatedProofs.reset();
  absent.Git.ParentOIDs.reset();  // a root commit
  const std::string c = absent.ClaimBytes().value();
  EXPECT_NE(c.find(R"("encrypted_manifest_cid":"sha256:cid","objects":null,)"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("tree_oid":"abcd","parent_oids":null})"), std::string::npos) << c;
  EXPECT_TRUE(c.ends_with(R"("related_proofs":null})")) << c;
}

TEST(ClaimTest, AnyChangedClaimMemberBreaksTheSignature) {
  ProofSubmission signed_sub = Fixture();
  signed_sub.EventBundleRoot = "sha256:events";
  ASSERT_TRUE(signed_sub.Sign(kSeed).has_value());
  ASSERT_TRUE(Verifies(signed_sub));
  struct Case {
    const char* what;
    // A plain function pointer is enough, since none of the lambdas captures anything. Each makes
    // one small edit, for example raising the object size from 112 to 113. Resetting the related
    // proofs only turns [] into null, and clearing the event bundle root removes that member; both
    // must still break the signature.
    void (*change)(ProofSubmission&);
  } cases[] = {
      {"proof root", [](ProofSubmission& s) { s.ProofRoot += "x"; }},
      {"object size", [](ProofSubmission& s) { (*s.Objects)[0].Size++; }},
      {"envelope", [](ProofSubmission& s) { (*s.KeyEnvelopes)[1].WrappedKey = "CCCC"; }},
      {"git parent", [](ProofSubmission& s) { s.Git.ParentOIDs->push_back("p2"); }},
      {"workspace", [](ProofSubmission& s) { s.Workspace.DiffHash = "sha256:e"; }},
      {"signer", [](ProofSubmission& s) { s.SignerID = "user-2"; }},
      {"related proofs null", [](ProofSubmission& s) { s.RelatedProofs.reset(); }},
      {"event bundle root", [](ProofSubmission& s) { s.EventBundleRoot.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the signed record, so edits don't add up and the old
    // signature stays in place.
    ProofSubmission s = signed_sub;
    c.change(s);
    EXPECT_FALSE(Verifies(s)) << c.what;
  }
}

TEST(ClaimTest, SignerSetsItsKeyID) {
  auto signer = vuz_core::SignerFromSeed("talmo-ed25519-session", kSeed);
  ASSERT_TRUE(signer.has_value());
  ProofSubmission s = Fixture();
  // The signer's key id has to be stored before the claim is encoded, because signing_key_id is
  // part of the claim. The comparison below shows this: setting the same id by hand and signing
  // with the raw seed gives an equal signature.
  ASSERT_TRUE(s.Sign(*signer).has_value());
  EXPECT_EQ(s.SigningKeyID, "talmo-ed25519-session");
  EXPECT_TRUE(Verifies(s));
  ProofSubmission direct = Fixture();
  direct.SigningKeyID = "talmo-ed25519-session";
  ASSERT_TRUE(direct.Sign(kSeed).has_value());
  EXPECT_EQ(direct.Signature, s.Signature);
}

TEST(SubmissionJSONTest, ReadsBackToTheSameClaim) {
  ProofSubmission s = Fixture();
  // A byte that is not UTF-8 is written as \ufffd and reads back as that character, whose claim
  // bytes differ; every id the program puts in a claim is ASCII.
  s.RepositoryFingerprint = "fp\t\"q\"\\\x01\xe2\x80\xa9";
  // A null list must come back as null and not as an empty list, or the decoded record would no
  // longer verify.
  s.RelatedProofs.reset();
  s.EventBundleRoot = "sha256:events";
  ASSERT_TRUE(s.Sign(kSeed).has_value());
  const std::string text = Marshal(s).value();
  ProofSubmission back;
  ASSERT_TRUE(base::json::Decode(text, back).has_value());
  EXPECT_EQ(back, s);
  // Encoding the decoded record again gives identical text, which is stronger than equal fields:
  // it also fixes order and escaping.
  EXPECT_EQ(Marshal(back).value(), text);
  EXPECT_TRUE(Verifies(back));

  ProofSubmission wrong_kind;
  // An object where a list belongs is an error, and its text names the member.
  auto r = base::json::Decode(R"({"objects":{"cid":"x"}})", wrong_kind);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("objects"), std::string::npos) << r.error().Text();
}

ProofManifest ManifestFixture() {
  ProofManifest m;
  m.SchemaVersion = std::string(kManifestSchema);
  m.ProjectID = "proj-1";
  m.SessionID = "sess-1";
  m.RepositoryFingerprint = "fp";
  m.Git = GitBinding{"sha256", "oid", "sha256:raw", "tree", std::nullopt};
  // The length is passed because the bytes end in a NUL, which the plain constructor would take as
  // the end of the string: 7 characters of text, 0xff and 0x00 make 9. They are written as base64,
  // so bytes that are not UTF-8 survive.
  m.GitCommitObject = std::string("tree t\n\xff\x00", 9);
  m.Workspace = WorkspaceBinding{"sha256:b", "sha256:f", "sha256:d"};
  m.Bundle.SchemaVersion = "vuz.bundle.v1";
  m.Bundle.SessionID = "sess-1";
  return m;
}

TEST(ManifestJSONTest, GoldenFormAndRoundTrip) {
  ProofManifest m = ManifestFixture();
  const std::string text = Marshal(m).value();
  // Several rules for missing values meet in this text. Absent parents and a diff that was not set
  // are null, the policy and bundle lists are [], plain strings are "", and the evidence lists are
  // left out, which leaves {}.
  EXPECT_EQ(text,
            R"({"schema_version":"talmo.proof-manifest.v1","project_id":"proj-1","session_id":"sess-1",)"
            R"("repository_fingerprint":"fp","git":{"object_format":"sha256","oid":"oid","raw_sha256":"sha256:raw",)"
            R"("tree_oid":"tree","parent_oids":null},"git_commit_object":"dHJlZSB0Cv8A","git_diff":null,)"
            R"("workspace":{"base_hash":"sha256:b","final_hash":"sha256:f","diff_hash":"sha256:d"},)"
            R"("policy":{"allowed_commands":[],"denied_commands":[],"allowed_credentials":[],"allow_network":false},)"
            R"("bundle":{"schema_version":"vuz.bundle.v1","session_id":"sess-1","vuz_id":"","user_id":"",)"
            R"("project_id":"","started_at":"","completed_at":"","workspace_base_hash":"","workspace_final_hash":"",)"
            R"("policy_hash":"","tool_runs":[],"permission_decisions":[],"artifacts":[],"memvid_refs":[],)"
            R"("eventlog_root":"","artifact_merkle_root":""},"evidence":{},"related_proofs":[]})");

  m.GitDiff = "diff --git a b\n";
  m.Policy.AllowedCommands = {"git status"};
  m.RelatedProofs = {"sha256:other"};
  m.Evidence.ArtifactHashes = {"sha256:a1"};
  // The digest covers the same JSON that is returned, so a reader can check it against the text
  // before decoding.
  auto digest = CompactAndDigest(m);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->Digest, Digest(digest->JSON));
  EXPECT_NE(digest->JSON.find(R"("git_diff":"ZGlmZiAtLWdpdCBhIGIK")"), std::string::npos);
  ProofManifest back;
  ASSERT_TRUE(base::json::Decode(digest->JSON, back).has_value());
  EXPECT_EQ(back, m);

  ProofManifest bad;
  auto r = base::json::Decode(R"({"git_commit_object":"not base64!"})", bad);
  ASSERT_FALSE(r.has_value());
  // The position counts from 0: "not" is valid base64 and the space at index 3 is the first
  // illegal character.
  EXPECT_EQ(r.error().Text(), "field \"git_commit_object\": illegal base64 data at input byte 3");
}

TEST(ValidatorKeyTest, Decode) {
  const std::string key32 = base::encoding::Base64Encode(std::string(32, '\x07'));
  // The id must not be empty and the algorithm must be exactly "x25519", in lower case. A key of
  // 31 bytes and a text that is not base64 share one message.
  struct Case {
    ValidatorKey key;
    std::string error;  // empty: decodes
  } cases[] = {
      {{"val-1", "x25519", key32}, ""},
      {{"", "x25519", key32}, "invalid validator key metadata"},
      {{"val-1", "X25519", key32}, "invalid validator key metadata"},
      {{"val-1", "x25519", base::encoding::Base64Encode(std::string(31, '\x07'))},
       "validator public key must be base64-encoded 32-byte X25519 key"},
      {{"val-1", "x25519", "not base64"}, "validator public key must be base64-encoded 32-byte X25519 key"},
  };
  for (const auto& c : cases) {
    auto r = c.key.Decode();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, std::string(32, '\x07'));
    } else {
      ASSERT_FALSE(r.has_value()) << c.key.Algorithm;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(AnswerJSONTest, OmitRulesAndLenientDecoding) {
  EXPECT_EQ(Marshal(Operation{"op-1", "pending"}).value(), R"({"operation_id":"op-1","status":"pending"})");
  EXPECT_EQ(Marshal(Operation{"op-1", "failed", true, "boom", "try later"}).value(),
            R"({"operation_id":"op-1","status":"failed","retryable":true,"error":"boom","message":"try later"})");
  EXPECT_EQ(Marshal(ProofRecord{"sha256:r", "certified"}).value(), R"({"proof_root":"sha256:r","status":"certified"})");
  // `final` is written even when false, whereas an Operation leaves out a false `retryable` and
  // empty texts.
  EXPECT_EQ(Marshal(ChainReceipt{}).value(), R"({"final":false})");

  ProofRecord rec;
  // Reading is more forgiving than writing: member names match whatever their case, unknown
  // members such as "extra" are skipped, and a null list leaves the vector empty.
  ASSERT_TRUE(base::json::Decode(R"({"Proof_Root":"sha256:r","status":"certified","extra":1,
      "chain_receipt":{"final":true,"transaction":"tx","height":42},
      "objects":[{"cid":"sha256:c","size":3}],"key_envelopes":null})",
                           rec)
                  .has_value());
  EXPECT_EQ(rec.ProofRoot, "sha256:r");
  ASSERT_TRUE(rec.ChainReceipt.has_value());
  EXPECT_EQ(*rec.ChainReceipt, (ChainReceipt{true, "tx", 42}));
  EXPECT_EQ(rec.Objects, (std::vector<ObjectDescriptor>{{"sha256:c", 3}}));
  EXPECT_TRUE(rec.KeyEnvelopes.empty());

  Operation op;
  // The leniency stops at the kind of value: a string is not taken for a bool, nor an array for a
  // record.
  EXPECT_FALSE(base::json::Decode(R"({"retryable":"yes"})", op).has_value());
  EXPECT_FALSE(base::json::Decode("[1]", op).has_value());
}

TEST(MintJSONTest, OmitRules) {
  EventBundleMintRequest req;
  req.SchemaVersion = std::string(kEventBundleSchema);
  req.EventID = "e";
  req.SessionID = "s";
  req.ProjectID = "p";
  req.EventKind = "decision";
  // The empty second and third members don't appear in the text below, and neither do the
  // request's empty lists. The policy object is present all the same, with allow_network written
  // as false.
  req.Credentials = {{"gh", "", {}, "gh"}};
  req.MinterAddress = "m";
  EXPECT_EQ(Marshal(req).value(),
            R"({"schema_version":"talmo.event-bundle.v1","event_id":"e","session_id":"s","project_id":"p",)"
            R"("event_kind":"decision","credentials":[{"name":"gh","key_id":"gh"}],)"
            R"("policy":{"allow_network":false},"minter_address":"m"})");
  EventBundleMintRequest back;
  ASSERT_TRUE(base::json::Decode(Marshal(req).value(), back).has_value());
  EXPECT_EQ(back, req);
}

// Each two-way record, every member given a value: each is written and read back unchanged.
TEST(MappingTest, EveryMemberOfEachRecordRoundTrips) {
  // A generic lambda, so one check serves every record type. The samples need a value in each
  // member because a member missing from the mapping would come back at its default, and a sample
  // holding that default would hide the loss.
  auto check = [](const auto& sample, const char* what) {
    auto r = base::json::CheckRoundTrip(sample);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
  };
  ProofSubmission sub = Fixture();
  // Fills in the members that Fixture leaves unset.
  sub.RelatedProofs = std::vector<std::string>{"sha256:other"};
  sub.Signature = "SIG";
  sub.EventBundleRoot = "sha256:events";
  check(sub, "ProofSubmission");
  check((*sub.Objects)[0], "ObjectDescriptor");
  check((*sub.KeyEnvelopes)[0], "KeyEnvelope");
  check(sub.Git, "GitBinding");
  check(sub.Workspace, "WorkspaceBinding");

  ProofManifest m = ManifestFixture();
  m.Git.ParentOIDs = std::vector<std::string>{"p1", "p2"};
  // The explicit length keeps the NUL and the 0xff after it: 4 + 1 + 1 = 6 bytes.
  m.GitDiff = std::string("diff\0\xff", 6);
  m.Policy = ProofPolicy{{"git status"}, {"rm"}, {"gh"}, true};
  // A reference, so the values set through it are part of m when the whole manifest is checked
  // below.
  Bundle& b = m.Bundle;
  b.DVEID = "v";
  b.UserID = "u";
  b.ProjectID = "proj-1";
  b.StartedAt = "2024-01-01T00:00:00Z";
  b.CompletedAt = "2024-01-01T00:01:00Z";
  b.WorkspaceBaseHash = "sha256:b";
  b.WorkspaceFinalHash = "sha256:f";
  b.PolicyHash = "sha256:p";
  b.ToolRuns = {{"claude", "1.0", {"-p"}, "t0", "t1", 3, "log"}};
  b.PermissionDecisions = {{.ID = "d1", .Denied = true, .ResourcesUsed = {{"skill", "s1", "r"}}}};
  b.Artifacts = {{"a", "out/a", "code", "sha256:a", 12, {"x"}, {"d1"}}};
  b.MemvidRefs = {{"media", "index", 1.5}};
  b.EventLogRoot = "sha256:e";
  b.ArtifactMerkleRoot = "sha256:m";
  b.EventBundleRoot = "sha256:eb";
  b.Signature = Signature{"k", "ed25519", "c2ln"};
  m.Evidence.Events = {{1, "2024-01-01T00:00:00Z", "session.started", R"({"a":1})", "", "sha256:h"}};
  m.Evidence.ArtifactHashes = {"sha256:a1"};
  m.RelatedProofs = {"sha256:other"};
  check(m, "ProofManifest");
  // The nested records are also checked alone, so a failure message names the record at fault and
  // not just the manifest around it.
  check(m.Policy, "ProofPolicy");
  check(b, "Bundle");
  check(b.Artifacts[0], "ArtifactRef");

  check(ValidatorKey{"val-1", "x25519", "AAAA"}, "ValidatorKey");
  check(Operation{"op-1", "failed", true, "boom", "later"}, "Operation");
  check(ChainReceipt{true, "tx", 42}, "ChainReceipt");
  check(ProofRecord{"sha256:r", "certified", ChainReceipt{true, "tx", 42}, {{"sha256:c", 3}},
                    {{"validator", "val-1", std::string(kEnvelopeAlgorithm), "AAAA"}}},
        "ProofRecord");
  EventBundleMintRequest req;
  req.SchemaVersion = std::string(kEventBundleSchema);
  req.EventID = "e";
  req.SessionID = "s";
  req.ProjectID = "p";
  req.EventKind = "decision";
  req.Skills = {{"sk", "v1"}};
  req.Capabilities = {{"cap", ""}};
  req.Assets = {{"as", "r"}};
  req.Credentials = {{"gh", "github", {"repo"}, "gh-key"}};
  req.Policy = EventBundlePolicy{{"git"}, {"rm"}, {"gh"}, true, "sha256:p"};
  req.MinterAddress = "m";
  check(req, "EventBundleMintRequest");
  check(req.Skills[0], "EventBundleResourceRef");
  check(req.Credentials[0], "EventBundleCredentialRef");
  check(req.Policy, "EventBundlePolicy");
  check(EventBundleMintResponse{"talmo.event-bundle.v1", "e", "sha256:h", "7", "tx"}, "EventBundleMintResponse");
}

TEST(DecodeTest, NullListsAndBytesKeepTheirMeaning) {
  // A null list of a submission or a commit binding is a value of its own: it clears the list.
  ProofSubmission sub;
  // The upper-case name is matched as well, so the null reaches KeyEnvelopes.
  ASSERT_TRUE(base::json::Decode(R"({"objects":null,"KEY_ENVELOPES":null,"related_proofs":null})", sub));
  EXPECT_FALSE(sub.Objects.has_value());
  EXPECT_FALSE(sub.KeyEnvelopes.has_value());
  EXPECT_FALSE(sub.RelatedProofs.has_value());
  ProofSubmission absent;
  ASSERT_TRUE(base::json::Decode(R"({"schema_version":"v"})", absent));
  // A list that the text doesn't mention keeps its default, which is empty but present. It would
  // be written back as [], not null.
  EXPECT_EQ(absent.Objects, std::vector<ObjectDescriptor>{});
  EXPECT_EQ(absent.RelatedProofs, std::vector<std::string>{});
  GitBinding git{"sha1", "o", "r", "t", std::vector<std::string>{"p1"}};
  // Null acts by member type: the optional list is cleared, while the plain string keeps the "o"
  // it had.
  ASSERT_TRUE(base::json::Decode(R"({"parent_oids":null,"oid":null})", git));
  EXPECT_FALSE(git.ParentOIDs.has_value());
  EXPECT_EQ(git.OID, "o");

  // Byte members: null leaves them, "" is no bytes.
  ProofManifest m;
  m.GitCommitObject = "kept";
  m.GitDiff = "diff";
  ASSERT_TRUE(base::json::Decode(R"({"git_commit_object":null,"git_diff":""})", m));
  EXPECT_EQ(m.GitCommitObject, "kept");
  EXPECT_EQ(m.GitDiff, "");
}

// Decodes `text` into a fresh T; only the verdict is kept.
template <class T>
base::Result<void> DecodeAs(std::string_view text) {
  // Starting from defaults keeps one case from affecting another.
  T out;
  return base::json::Decode(text, out);
}

TEST(DecodeTest, ErrorsNameTheRecordAndTheMember) {
  struct Case {
    std::string error;
    // Filled while the table is built, so all the decoding is over before the loop compares the
    // first text.
    base::Result<void> got;
  } cases[] = {
      {"json: cannot unmarshal array into value of type ObjectDescriptor", DecodeAs<ObjectDescriptor>("[1]")},
      {"json: cannot unmarshal string into value of type ProofSubmission", DecodeAs<ProofSubmission>(R"("s")")},
      {"field \"git\": json: cannot unmarshal number into value of type GitBinding",
       DecodeAs<ProofSubmission>(R"({"git":1})")},
      {"field \"git\": field \"parent_oids\": json: cannot unmarshal string into value of type list",
       DecodeAs<ProofSubmission>(R"({"git":{"parent_oids":"p"}})")},
      {"field \"key_envelopes\": json: cannot unmarshal array into value of type KeyEnvelope",
       DecodeAs<ProofSubmission>(R"({"key_envelopes":[[]]})")},
      {"field \"policy\": json: cannot unmarshal array into value of type ProofPolicyV1",
       DecodeAs<ProofManifest>(R"({"policy":[]})")},
      {"field \"policy\": field \"allow_network\": json: cannot unmarshal string into value of type bool",
       DecodeAs<ProofManifest>(R"({"policy":{"allow_network":"no"}})")},
      {"field \"git_diff\": json: cannot unmarshal number into value of type string",
       DecodeAs<ProofManifest>(R"({"git_diff":7})")},
      {"field \"bundle\": field \"artifacts\": field \"size\": json: cannot unmarshal string into value of type int64",
       DecodeAs<ProofManifest>(R"({"bundle":{"artifacts":[{"size":"1"}]}})")},
      {"field \"chain_receipt\": json: cannot unmarshal array into value of type ChainReceipt",
       DecodeAs<ProofRecord>(R"({"chain_receipt":[]})")},
      {"field \"policy\": field \"denied_commands\": json: cannot unmarshal number into value of type string",
       DecodeAs<EventBundleMintRequest>(R"({"policy":{"denied_commands":[1]}})")},
      {"json: cannot unmarshal bool into value of type EventBundleMintResponse",
       DecodeAs<EventBundleMintResponse>("true")},
      {"json: cannot unmarshal number into value of type ValidatorKey", DecodeAs<ValidatorKey>("2")},
  };
  // A message runs from the outermost member to the innermost, then names the kind found and the
  // type wanted. List positions are not given: a bad size in an artifact reads bundle, artifacts,
  // size. The type name is the one used in messages, which can differ from the C++ name, as
  // ProofPolicyV1 does for ProofPolicy. The whole text is compared, so a change of wording fails
  // here.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace talmo::proofwire
