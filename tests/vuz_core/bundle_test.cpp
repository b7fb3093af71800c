/*
 * Pins the JSON form of a bundle and the records inside it, in both directions. FullBundle
 * supplies one sample that the round-trip and golden tests share, so a change to it changes the
 * expected text and the digest too. Writing is strict about member order, escaping and which empty
 * members are left out. Reading accepts more than writing produces, but still refuses values of
 * the wrong type. Evidence is tested apart because its event payloads are carried as raw text.
 */
#include "vuz_core/bundle.h"

#include <gtest/gtest.h>

#include "vuz_core/bundle_verify.h"
#include "vuz_core/digest.h"
#include "vuz_core/policy.h"

namespace talmo::vuz_core {
namespace {

// In most lists the first entry is filled in and a later one is nearly empty, so a single golden
// text shows both the written and the omitted form of optional members. CompletedAt and the two
// workspace hashes stay empty on purpose of the text below, which shows them as "".
Bundle FullBundle() {
  Bundle b;
  b.SchemaVersion = "vuz.bundle.v1";
  b.SessionID = "s";
  b.DVEID = "v";
  b.UserID = "u";
  b.ProjectID = "p";
  b.StartedAt = "2025-03-14T09:15:02Z";
  b.PolicyHash = "sha256:pol";
  // The second run comes out as just {"tool":"ls"}: an exit code of 0 is omitted like the empty
  // strings and the empty argument list, while the 2 of the first run is written.
  b.ToolRuns = {ToolRun{"go", "1.22", {"test", "./..."}, "t0", "t1", 2, "ref"}, ToolRun{"ls", "", {}, "", "", 0, ""}};
  PermissionDecision d;
  d.ID = "d1";
  d.Timestamp = "2025-03-14T09:15:03Z";
  d.EventType = "command.requested";
  d.Action = "approved";
  d.Input = "git <status>";
  d.MatchedRule = "allowed-command-prefix";
  d.InputHash = "sha256:in";
  d.DecisionHash = "sha256:dh";
  d.ApproverID = "me";
  d.Kind = "decision";
  // The first reference has no third value and is written without "ref"; the second one has it.
  d.ResourcesUsed = {ResourceRef{"skill", "s1", ""}, ResourceRef{"asset", "a1", "r"}};
  d.EventBundleHash = "sha256:eb";
  b.PermissionDecisions = {d};
  // For the second artifact the path, the size 0 and the three id lists vanish, but "hash" is
  // written even when empty.
  b.Artifacts = {ArtifactRef{"r.md", "/x/r.md", "report", "sha256:h", 12, {"a"}, {"d1"}, {"bd-1"}},
                 ArtifactRef{"e", "", "snapshot", "", 0, {}, {}, {}}};
  b.MemvidRefs = {MemvidRef{"m.mp4", "idx", 1.5}, MemvidRef{"n", "", 0}};
  b.EventLogRoot = "sha256:root";
  b.ArtifactMerkleRoot = "sha256:art";
  b.EventBundleRoot = "sha256:ebr";
  b.Signature = Signature{"kid", "ed25519", "c2ln"};
  return b;
}

// Each two-way record, every member given a value: each is written and read back unchanged.
TEST(MappingTest, EveryMemberOfEachRecordRoundTrips) {
  // A generic lambda, so one helper serves every record type. It uses EXPECT, so one failing
  // record does not hide the others, and the name passed in tells which it was.
  auto check = [](const auto& sample, const char* what) {
    auto r = base::json::CheckRoundTrip(sample);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
  };
  const Bundle b = FullBundle();
  check(b, "Bundle");
  check(b.ToolRuns[0], "ToolRun");
  check(b.PermissionDecisions[0], "PermissionDecision");
  // Takes entry 1 because entry 0 has an empty third member, which would leave that member
  // untested.
  check(b.PermissionDecisions[0].ResourcesUsed[1], "ResourceRef");
  check(b.Artifacts[0], "ArtifactRef");
  check(b.MemvidRefs[0], "MemvidRef");
  check(*b.Signature, "Signature");
  // The payload is itself JSON text held in a string, so it has to come back with the same bytes.
  const Event ev{3, "2025-03-14T09:15:02Z", "tool.run", R"({"a":[1,"x"]})", "sha256:p", "sha256:h"};
  check(ev, "Event");
  check(Evidence{{ev}, {"sha256:x"}}, "Evidence");
  check(Policy{"sha256:p", "deny-by-default", {"git "}, {"rm "}, {"/w"}, {"/r"}, true, true}, "Policy");
  check(PolicyViolation{"d", "command.requested", "rm -rf", "denied", "approved", "denied-command-prefix"},
        "PolicyViolation");
  check(CheckResult{"signature", true, "ok", true}, "CheckResult");
  check(ValidationReport{"s", "v", "verified", "signed", {CheckResult{"schema", true, "", false}}, {"w"}, {"e"},
                         "sha256:c", "2025-03-14T09:15:02Z", "ok"},
        "ValidationReport");
}

TEST(BundleTest, EmptyBundleWritesNullListsAndOmitsOptionalMembers) {
  Bundle b;
  b.SchemaVersion = "vuz.bundle.v1";
  // Empty lists are written as null, not as []. The empty event bundle root and the unset
  // signature disappear, whereas the other two roots remain as "".
  EXPECT_EQ(MarshalBundle(b).value(),
            R"({"schema_version":"vuz.bundle.v1","session_id":"","vuz_id":"","user_id":"","project_id":"",)"
            R"("started_at":"","completed_at":"","workspace_base_hash":"","workspace_final_hash":"","policy_hash":"",)"
            R"("tool_runs":null,"permission_decisions":null,"artifacts":null,"memvid_refs":null,)"
            R"("eventlog_root":"","artifact_merkle_root":""})");
  // The same members in the same order as the compact form, with no newline after the closing
  // brace.
  EXPECT_EQ(MarshalBundleIndent(b).value(),
            "{\n  \"schema_version\": \"vuz.bundle.v1\",\n  \"session_id\": \"\",\n  \"vuz_id\": \"\",\n"
            "  \"user_id\": \"\",\n  \"project_id\": \"\",\n  \"started_at\": \"\",\n  \"completed_at\": \"\",\n"
            "  \"workspace_base_hash\": \"\",\n  \"workspace_final_hash\": \"\",\n  \"policy_hash\": \"\",\n"
            "  \"tool_runs\": null,\n  \"permission_decisions\": null,\n  \"artifacts\": null,\n"
            "  \"memvid_refs\": null,\n  \"eventlog_root\": \"\",\n  \"artifact_merkle_root\": \"\"\n}");
}

TEST(BundleTest, MinimalDecisionWritesOnlyTheAlwaysMembers) {
  PermissionDecision d;
  d.ID = "d";
  // "denied" is written even when false, so a reader sees the outcome stated. Input, matched rule,
  // input hash, approver, kind, resources and event bundle hash are dropped when empty.
  EXPECT_EQ(MarshalDecision(d).value(),
            R"({"id":"d","timestamp":"","event_type":"","action":"","policy_hash":"","decision_hash":"","denied":false})");
}

TEST(BundleTest, FullBundleGoldenAndRoundTrip) {
  const Bundle b = FullBundle();
  const std::string json = MarshalBundle(b).value();
  EXPECT_EQ(json,
            R"({"schema_version":"vuz.bundle.v1","session_id":"s","vuz_id":"v","user_id":"u","project_id":"p",)"
            R"("started_at":"2025-03-14T09:15:02Z","completed_at":"","workspace_base_hash":"","workspace_final_hash":"",)"
            R"("policy_hash":"sha256:pol","tool_runs":[{"tool":"go","version":"1.22","args":["test","./..."],)"
            R"("started_at":"t0","completed_at":"t1","exit_code":2,"event_log_ref":"ref"},{"tool":"ls"}],)"
            R"("permission_decisions":[{"id":"d1","timestamp":"2025-03-14T09:15:03Z","event_type":"command.requested",)"
            R"("action":"approved","input":"git \u003cstatus\u003e","policy_hash":"","matched_rule":"allowed-command-prefix",)"
            R"("input_hash":"sha256:in","decision_hash":"sha256:dh","approver_id":"me","denied":false,"kind":"decision",)"
            R"("resources_used":[{"kind":"skill","id":"s1"},{"kind":"asset","id":"a1","ref":"r"}],"event_bundle_hash":"sha256:eb"}],)"
            R"("artifacts":[{"name":"r.md","path":"/x/r.md","class":"report","hash":"sha256:h","size":12,)"
            R"("proves_artifact_ids":["a"],"proves_decision_ids":["d1"],"caused_by_bead_ids":["bd-1"]},)"
            R"({"name":"e","class":"snapshot","hash":""}],)"
            R"("memvid_refs":[{"media_ref":"m.mp4","index_ref":"idx","duration_sec":1.5},{"media_ref":"n"}],)"
            R"("eventlog_root":"sha256:root","artifact_merkle_root":"sha256:art","event_bundle_root":"sha256:ebr",)"
            R"("signature":{"key_id":"kid","algorithm":"ed25519","value":"c2ln"}})");
  auto back = DecodeBundle(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Equality holds only if each omitted member decodes to its default, such as exit code 0 and no
  // arguments for the run written as {"tool":"ls"}.
  EXPECT_EQ(*back, b);
  // The indented file form of the same record: the compact text above re-indented by two blanks
  // per level (Python's json.dumps(indent=2), "<" ">" re-escaped), digest by sha256sum.
  EXPECT_EQ(sha256Hex(MarshalBundleIndent(b).value()),
            "sha256:7ad2c01474d1b87d6ecf07afd0fe0704471f13abacc0b1ec545d82435becbddc");
  auto indented = DecodeBundle(MarshalBundleIndent(b).value());
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, b);
}

TEST(BundleTest, DecodeIsLenientButTyped) {
  auto b = DecodeBundle(R"({"Schema_Version":"x","session_id":null,"unknown":[1,2],"signature":null,)"
                        R"("permission_decisions":[{"ID":"d","denied":true}]})");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // Member names match without regard to letter case, here "Schema_Version" and below "ID". A null
  // leaves the member at its default, and unknown members are ignored.
  EXPECT_EQ(b->SchemaVersion, "x");
  EXPECT_FALSE(b->Signature.has_value());
  ASSERT_EQ(b->PermissionDecisions.size(), 1u);
  EXPECT_TRUE(b->PermissionDecisions[0].Denied);
  EXPECT_EQ(b->PermissionDecisions[0].ID, "d");

  // In order: no text, a list at the top, an unfinished object, a number for a string, an object
  // for a list, a fraction for the whole-number size, and a string where an object and then a bool
  // is expected.
  for (const char* bad : {"", "[]", "{", R"({"session_id":5})", R"({"artifacts":{}})",
                          R"({"artifacts":[{"size":1.5}]})", R"({"signature":"x"})",
                          R"({"permission_decisions":[{"denied":"yes"}]})"}) {
    EXPECT_FALSE(DecodeBundle(bad).has_value()) << bad;
  }
  // Nested records decode by the shared rules and name the path to the bad member.
  auto nested = DecodeBundle(R"({"permission_decisions":[{"resources_used":[{"kind":3}]}]})");
  ASSERT_FALSE(nested.has_value());
  // The path runs from the outermost field inwards and gives no list positions.
  EXPECT_EQ(nested.error().Text(),
            "field \"permission_decisions\": field \"resources_used\": field \"kind\": "
            "json: cannot unmarshal number into value of type string");
}

TEST(EvidenceTest, RoundTripKeepsPayloadBytes) {
  Evidence e;
  // 1.50 would lose its zero and the 23-digit number its last digits if payloads were parsed and
  // printed again. The second event has no payload, and that must survive as well.
  e.Events = {Event{0, "t", "a", R"({"n":1.50,"big":12345678901234567890123})", "", "sha256:h0"},
              Event{1, "t", "b", "", "sha256:h0", "sha256:h1"}};
  e.ArtifactHashes = {"sha256:x"};
  base::json::Writer w;
  to_json(w, e);
  const std::string text = w.str();
  auto back = DecodeEvidence(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, e);
  // A payload number beyond the double range is kept, not refused.
  auto huge = DecodeEvidence(R"({"events":[{"index":0,"payload":[1e400]},{"index":1}],"artifact_hashes":["a"]})");
  ASSERT_TRUE(huge.has_value()) << huge.error().Text();
  ASSERT_EQ(huge->Events.size(), 2u);
  // 1e400 is above the largest double, about 1.8e308, so it can be kept only as text.
  EXPECT_EQ(huge->Events[0].Payload, "[1e400]");
  EXPECT_EQ(huge->Events[1].Payload, "");
  EXPECT_EQ(DecodeEvidence("{}").value(), Evidence{});
  // An absent list is fine, as the line above shows, but an object in its place is an error.
  EXPECT_FALSE(DecodeEvidence(R"({"events":{}})").has_value());
}

}  // namespace
}  // namespace talmo::vuz_core
