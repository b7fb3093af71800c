/*
 * Drives a session builder through a controllable clock and checks the bundle it grows. Events and
 * permission decisions go in one at a time and are chained by hash, so the bundle's event log root
 * moves with each append. Artifacts are collected beside them, and finalising adds the completion
 * time, the roots, an optional signature and the evidence needed for verification. The last test
 * feeds that output to the bundle verifier, so builder and verifier must agree on hashing and
 * signing.
 */
#include "vuz_core/session_builder.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vuz_core/bundle_verify.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"

namespace talmo::vuz_core {
namespace {

// The artifact root expected when no artifact was added. It is a real digest, unlike the event
// bundle root, which stays empty when there is nothing to cover.
constexpr const char* kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class SessionBuilderTest : public ::testing::Test {
 protected:
  // 2025-03-14T09:15:02Z plus a fraction that must not show.
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1741943702) + std::chrono::milliseconds(750))};
  // Declared after clock_ because members are constructed in order and the builder reads this same
  // clock later: advancing it changes the times of subsequent events.
  SessionBuilder builder_{"sess", "vuz", "user", "proj", clock_};
};

TEST_F(SessionBuilderTest, NewBundle) {
  const Bundle& b = builder_.Bundle();
  EXPECT_EQ(b.SchemaVersion, "vuz.bundle.v1");
  EXPECT_EQ(b.SessionID, "sess");
  EXPECT_EQ(b.DVEID, "vuz");
  // Times are cut to whole seconds, not rounded: 09:15:02.750 gives :02, where rounding would give
  // :03.
  EXPECT_EQ(b.StartedAt, "2025-03-14T09:15:02Z");
  EXPECT_EQ(b.CompletedAt, "");
  EXPECT_FALSE(b.Signature.has_value());
}

TEST_F(SessionBuilderTest, EventsGetPositionsTimesAndLinks) {
  // The caller's index 7 and both junk hashes must be overwritten; position and links belong to
  // the builder.
  ASSERT_TRUE(builder_.AddEvent(Event{7, "", "a", R"({"x":1})", "sha256:junk", "sha256:junk"}).has_value());
  clock_.Advance(std::chrono::seconds(1));
  // A timestamp the caller supplies is kept, even one earlier than the previous event's; only an
  // empty one is filled from the clock.
  ASSERT_TRUE(builder_.AddEvent(Event{0, "2020-01-01T00:00:00Z", "b", "", "", ""}).has_value());
  ASSERT_TRUE(builder_.AddEvent(Event{0, "", "c", "", "", ""}).has_value());
  const auto& ev = builder_.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Index, 0);
  EXPECT_EQ(ev[0].PrevHash, "");
  EXPECT_EQ(ev[0].Timestamp, "2025-03-14T09:15:02Z");
  EXPECT_EQ(ev[1].Timestamp, "2020-01-01T00:00:00Z");
  EXPECT_EQ(ev[2].Timestamp, "2025-03-14T09:15:03Z");
  EXPECT_EQ(ev[2].Index, 2);
  EXPECT_EQ(ev[2].PrevHash, ev[1].Hash);
  // The incremental links equal a full rebuild.
  std::vector<Event> copy = ev;
  EXPECT_EQ(BuildEventLog(copy).value(), builder_.Bundle().EventLogRoot);
  // The rebuild writes its links into the copy, so this compares every event and not just the
  // final root.
  EXPECT_EQ(copy, ev);
  EXPECT_TRUE(VerifyEventLog(ev, builder_.Bundle().EventLogRoot).has_value());
}

TEST_F(SessionBuilderTest, DecisionsBecomeEvents) {
  builder_.SetPolicyHash("sha256:pol");
  PermissionDecision d{.ID = "d1", .EventType = "command.requested", .Action = "approved", .Input = "git status"};
  ASSERT_TRUE(builder_.AddPermissionDecision(d).has_value());
  // A decision that carries its own policy hash keeps it; the session's hash only fills an empty
  // one.
  PermissionDecision own{.ID = "d2", .EventType = "network.requested", .Action = "denied", .PolicyHash = "sha256:own",
                         .Denied = true};
  ASSERT_TRUE(builder_.AddPermissionDecision(own).has_value());

  const auto& ev = builder_.Events();
  const auto& ds = builder_.Bundle().PermissionDecisions;
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ev[0].Type, "command.requested");
  // The payload already has the inherited policy hash, but decision_hash is empty: that value is
  // the event's own hash, known only after the payload is fixed. The stored decision receives it
  // afterwards.
  EXPECT_EQ(ev[0].Payload,
            R"({"id":"d1","timestamp":"","event_type":"command.requested","action":"approved","input":"git status",)"
            R"("policy_hash":"sha256:pol","decision_hash":"","denied":false})");
  EXPECT_EQ(ds[0].PolicyHash, "sha256:pol");
  EXPECT_EQ(ds[0].DecisionHash, ev[0].Hash);
  EXPECT_EQ(ds[1].PolicyHash, "sha256:own");
  EXPECT_EQ(ds[1].DecisionHash, ev[1].Hash);
  EXPECT_EQ(builder_.Bundle().EventLogRoot, ev[1].Hash);
}

TEST_F(SessionBuilderTest, FinalizeWithoutSignerOrArtifacts) {
  ASSERT_TRUE(builder_.AddEvent(Event{.Type = "session.started"}).has_value());
  clock_.Advance(std::chrono::minutes(5));
  auto f = builder_.Finalize(nullptr);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Bundle.ArtifactMerkleRoot, kEmptyDigest);
  EXPECT_EQ(f->Bundle.EventBundleRoot, "");
  EXPECT_EQ(f->Bundle.CompletedAt, "2025-03-14T09:20:02Z");
  EXPECT_FALSE(f->Bundle.Signature.has_value());
  // An empty root is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(MarshalBundle(f->Bundle)->find("event_bundle_root"), std::string::npos);
  EXPECT_EQ(f->Evidence.Events.size(), 1u);
  EXPECT_TRUE(f->Evidence.ArtifactHashes.empty());
}

// A session finalised by the builder verifies with its evidence, key and policy; empty artifact
// hashes stay listed but enter neither the root nor the evidence.
TEST_F(SessionBuilderTest, FinalizedBundleVerifies) {
  Policy policy;
  policy.Mode = "deny-by-default";
  policy.AllowedCommandPrefixes = {"git "};
  builder_.SetPolicyHash(ComputeProofPolicyHash(&policy));
  builder_.SetWorkspaceHashes("sha256:base", "sha256:final");
  ASSERT_TRUE(builder_.AddEvent(Event{.Type = "session.started", .Payload = R"({"workspace":"/p"})"}).has_value());
  ASSERT_TRUE(builder_.AddPermissionDecision(PermissionDecision{
      .ID = "d1", .EventType = "command.requested", .Action = "approved", .Input = "git log",
      .EventBundleHash = "sha256:eb1"}).has_value());
  builder_.AddArtifact(ArtifactRef{.Name = "a.diff", .Class = "diff", .Hash = "sha256:a"});
  builder_.AddArtifact(ArtifactRef{.Name = "empty", .Class = "snapshot"});
  builder_.AddArtifact(ArtifactRef{.Name = "b.md", .Class = "report", .Hash = "sha256:b"});

  // 64 hex digits decode to a 32-byte seed, fixed so that each run signs with the same key.
  const std::string seed = base::encoding::HexDecode(std::string(64, '7')).value();
  Signer signer = SignerFromSeed("kid", seed).value();
  auto f = builder_.Finalize(&signer);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Bundle.Artifacts.size(), 3u);
  EXPECT_EQ(f->Evidence.ArtifactHashes, (std::vector<std::string>{"sha256:a", "sha256:b"}));
  EXPECT_EQ(f->Bundle.ArtifactMerkleRoot, MerkleRoot({"sha256:a", "sha256:b"}));
  // With a single event bundle hash the root is that hash itself.
  EXPECT_EQ(f->Bundle.EventBundleRoot, "sha256:eb1");
  ASSERT_TRUE(f->Bundle.Signature.has_value());

  KeyResolver resolver = [&](std::string_view id) -> std::optional<std::string> {
    if (id == "kid") return signer.Public();
    return std::nullopt;
  };
  // The policy must be the one hashed into the session above, and the approved "git log" must
  // match its "git " prefix.
  ValidationReport r = VerifyBundle(f->Bundle, resolver, &policy, &f->Evidence, clock_);
  EXPECT_EQ(r.Status, "verified") << r.Summary;
  EXPECT_EQ(r.TrustLevel, "policy_verified");

  // Finalising again recomputes and signs again.
  clock_.Advance(std::chrono::seconds(10));
  auto again = builder_.Finalize(&signer);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->Bundle.CompletedAt, f->Bundle.CompletedAt);
  EXPECT_EQ(VerifyBundle(again->Bundle, resolver, &policy, &again->Evidence, clock_).Status, "verified");
}

}  // namespace
}  // namespace talmo::vuz_core
