/*
 * Checks how the hook sink and the evidence recorder turn their arguments into decisions, events
 * and artifacts of a Workspace, and how that workspace then vets claims, saves checkpoints and
 * commits. Each fixture test begins with a freshly started session that already holds one event,
 * so expected event counts include it. Results are compared across the views that must agree: the
 * in-memory Status, the files read back from the session directory, and the bundle that Commit
 * returns.
 */
#include "vuz_core/recorders.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/fake_exec.h"
#include "support/scoped_env.h"
#include "vuz_core/digest.h"
#include "vuz_core/event_log.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testing::kSessionID;
using testing::Read;
using testing::Write;

// Digest of zero bytes of input, which a decision with an empty input still carries; the hash is
// not left blank.
constexpr const char* kEmptyInputHash = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class RecorderTest : public testing::ProjectTest {
 protected:
  // PATH is switched before Start, so a program looked up from then on goes through the fakes'
  // search path. The fatal assertion keeps a test body from running when no session started, which
  // is why the tests use ws_ without checking it.
  void SetUp() override {
    ProjectTest::SetUp();
    env_.Set("PATH", fakes_.PathValue());
    ws_ = Start();
    ASSERT_TRUE(ws_);
  }
  // Reads the log file anew on each call, so it shows what reached the disk and not what the
  // workspace holds in memory.
  std::vector<Event> Logged() { return readEventLog(ws_->Layout().EventLog).value(); }

  // Members are destroyed in reverse order: the workspace goes first, while the changed PATH and
  // the directory of fakes still exist.
  testsupport::FakeExecDir fakes_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<Workspace> ws_;
};

// A recorder with no workspace reports success and drops the call, so callers need no branch for
// running outside a session.
TEST_F(RecorderTest, WithoutWorkspaceNothingIsRecorded) {
  HookguardSink sink;
  EvidenceServerRecorder rec;
  EXPECT_TRUE(sink.RecordDecision("id", "", "x.evaluated", "approved", "ls", "r", "a", true, "[]").has_value());
  EXPECT_TRUE(sink.RecordEvent("x", "{}").has_value());
  EXPECT_TRUE(rec.RecordDecision("id", "", "x.evaluated", "approved", "ls", "r", "a", true, "[]").has_value());
  EXPECT_TRUE(rec.RecordEvent("x", "{}").has_value());
  // With a workspace these empty fields would be an error, so the missing workspace is checked
  // before the arguments.
  EXPECT_TRUE(rec.RecordArtifact("", "", "", 0).has_value());
  EXPECT_EQ(sink.String(), "<nil sink>");
  EXPECT_EQ(rec.String(), "<nil recorder>");
  sink.Workspace = ws_.get();
  rec.Workspace = ws_.get();
  EXPECT_EQ(sink.String(), std::string("hookguard-sink(session=") + kSessionID + ")");
  EXPECT_EQ(rec.String(), std::string("evidence-recorder(session=") + kSessionID + ")");
  // The one event is the session's own first; none of the calls above was kept for later.
  EXPECT_EQ(ws_->Status().EventCount, 1);
}

TEST_F(RecorderTest, SinkRecordsTheDecisionAsTheGuardGaveIt) {
  HookguardSink sink{ws_.get()};
  // The first resource has no ref and must come back with an empty one, the second keeps its ref.
  const char* resources = R"([{"kind":"skill","id":"s1"},{"kind":"credential","id":"c1","ref":"vault:x"}])";
  ASSERT_TRUE(sink.RecordDecision("claude:bash:1", "2025-03-14T09:16:00Z", "bash.evaluated", "denied", "rm -rf /",
                                  "dangerous command", "claude", false, resources)
                  .has_value());
  // The fixture clock moves from 09:15:02 to 09:15:09. The next decision passes no timestamp and
  // must get that later time, while the first keeps the 09:16:00 it was given.
  clock_.Advance(std::chrono::seconds(7));
  // Resources that do not parse cost the decision its resource list but not its place in the
  // record: the call succeeds and ResourcesUsed stays empty.
  ASSERT_TRUE(sink.RecordDecision("claude:read:2", "", "read.evaluated", "approved", "", "fine", "claude", true, "not json")
                  .has_value());
  ASSERT_TRUE(sink.RecordDecision("claude:read:3", "", "read.evaluated", "approved", "x", "", "claude", true, "[]")
                  .has_value());

  auto committed = ws_->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  const auto& ds = committed->Bundle.PermissionDecisions;
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].ID, "claude:bash:1");
  EXPECT_EQ(ds[0].Timestamp, "2025-03-14T09:16:00Z");
  EXPECT_EQ(ds[0].EventType, "bash.evaluated");
  EXPECT_EQ(ds[0].Action, "denied");
  EXPECT_TRUE(ds[0].Denied);
  EXPECT_EQ(ds[0].Input, "rm -rf /");
  EXPECT_EQ(ds[0].InputHash, sha256Hex("rm -rf /"));
  EXPECT_EQ(ds[0].ApproverID, "claude");
  EXPECT_EQ(ds[0].Kind, "decision");
  // The sink is never handed a policy hash; the stored decision has the one of the session's
  // policy.
  EXPECT_EQ(ds[0].PolicyHash, ws_->Policy()->Hash);
  EXPECT_EQ(ds[0].ResourcesUsed, (std::vector<ResourceRef>{{"skill", "s1", ""}, {"credential", "c1", "vault:x"}}));
  EXPECT_EQ(ds[1].Timestamp, "2025-03-14T09:15:09Z");
  EXPECT_FALSE(ds[1].Denied);
  EXPECT_EQ(ds[1].InputHash, kEmptyInputHash);
  EXPECT_TRUE(ds[1].ResourcesUsed.empty());
  EXPECT_TRUE(ds[2].ResourcesUsed.empty());
  // The reason is stored nowhere.
  const std::string all = Read(ws_->Layout().EventLog) + Read(DecisionsPath(ws_->Layout())) +
                          Read(ws_->SessionDir() / "bundle.json");
  EXPECT_EQ(all.find("dangerous command"), std::string::npos);
}

// A recorded decision holds its input and resource ids whole, however long, and its input hash is
// the digest of the input as recorded: anyone holding the record can recompute it. Bytes that are
// not UTF-8 are recorded as U+FFFD, so the hash covers that text, not the bytes the guard had.
TEST(RecordedDecisionTest, InputAndIdsAreWholeAndTheHashIsTheRecordedInputs) {
  base::FakeClock clock{base::SysTime(std::chrono::seconds(0))};
  // The 64 KiB of spaces put the dangerous part at the far end, so cutting the input short would
  // leave a record that reads as a harmless "true".
  const std::string input = "true" + std::string(64 * 1024, ' ') + "; rm -rf /";
  const std::string path = "/w/" + std::string(64 * 1024, 'p');
  const std::string resources = R"([{"kind":"asset","id":")" + path + R"("},{"kind":"skill","id":"Write"}])";
  PermissionDecision d =
      MakeRecordedDecision("id", "t", "x.evaluated", "denied", input, "a", false, resources, clock);
  EXPECT_EQ(d.Input, input);
  EXPECT_EQ(d.InputHash, sha256Hex(input));
  EXPECT_EQ(d.ResourcesUsed, (std::vector<ResourceRef>{{"asset", path, ""}, {"skill", "Write", ""}}));
  auto json = MarshalDecision(d);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("_full_"), std::string::npos);

  // The single byte 0xff becomes the three bytes ef bf bd, and the hash is taken after that
  // replacement.
  PermissionDecision bad = MakeRecordedDecision("id", "t", "x.evaluated", "approved", "ls \xff", "a", true, "", clock);
  EXPECT_EQ(bad.Input, "ls \xef\xbf\xbd");
  EXPECT_EQ(bad.InputHash, sha256Hex("ls \xef\xbf\xbd"));
}

TEST_F(RecorderTest, EvidenceRecorderNotifiesTheObserverAfterRecording) {
  std::vector<std::pair<std::string, std::string>> seen;
  EvidenceServerRecorder rec = NewEvidenceServerRecorder(ws_.get());
  // The views are copied into strings, because they need not outlive the callback.
  rec.EventObserver = [&](std::string_view type, std::string_view payload) { seen.emplace_back(type, payload); };

  ASSERT_TRUE(rec.RecordEvent("exec.requested", R"({"cmd": "ls"})").has_value());
  ASSERT_TRUE(rec.RecordDecision("evidence-server:exec:1", "2025-03-14T09:16:00Z", "exec.evaluated", "denied", "curl x",
                                 "command on static deny-list", "evidence-server", false, "")
                  .has_value());
  EXPECT_FALSE(rec.RecordEvent("bad", "{nope").has_value());  // not recorded: no notification

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"exec.requested", R"({"cmd": "ls"})"}));
  EXPECT_EQ(seen[1].first, "decision");
  // As the recorder filled it: the policy hash still empty, which the stored decision has.
  EXPECT_EQ(seen[1].second,
            R"({"id":"evidence-server:exec:1","timestamp":"2025-03-14T09:16:00Z","event_type":"exec.evaluated",)"
            R"("action":"denied","input":"curl x","policy_hash":"","input_hash":")" + sha256Hex("curl x") +
                R"(","decision_hash":"","approver_id":"evidence-server","denied":true,"kind":"decision"})");
  // Three entries: the session's first event, then the request and the decision. The refused
  // "{nope" left none.
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 3u);
  // The log stores the payload compacted, without the space after the colon, whereas the observer
  // saw the text exactly as passed in.
  EXPECT_EQ(logged[1].Payload, R"({"cmd":"ls"})");
  EXPECT_NE(logged[2].Payload.find(ws_->Policy()->Hash), std::string::npos);
}

// An artifact adds no event and notifies no observer; it shows in Status and reaches the bundle at
// Commit. A process that ends before committing therefore has no trace of it in the event log.
TEST_F(RecorderTest, RecordArtifactKeepsItInMemoryOnly) {
  EvidenceServerRecorder rec = NewEvidenceServerRecorder(ws_.get());
  bool observed = false;
  rec.EventObserver = [&](std::string_view, std::string_view) { observed = true; };
  // Each row blanks one of the three required fields, so a check that skipped any of them would
  // let its row through.
  for (auto [n, c, h] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"", "report", "sha256:x"}, {"a", "", "sha256:x"}, {"a", "report", ""}}) {
    auto r = rec.RecordArtifact(n, c, h, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "name, class, and hash are required for artifact recording");
  }
  ASSERT_TRUE(rec.RecordArtifact("plan.md", "report", "sha256:p", 12).has_value());
  EXPECT_FALSE(observed);
  EXPECT_EQ(ws_->Status().Artifacts, 1);
  EXPECT_EQ(ws_->Status().EventCount, 1);
  auto committed = ws_->Commit();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->Bundle.Artifacts.front(),
            (ArtifactRef{.Name = "plan.md", .Class = "report", .Hash = "sha256:p", .Size = 12}));
}

TEST_F(RecorderTest, GenerateTokenIsFreshHex) {
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two hex digits per byte, so 64 characters stand for 32 bytes.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// A claim names the artifacts and decisions it proves, and the gate accepts it when each of them
// is already in the session. One unknown reference refuses the whole claim.
TEST_F(RecorderTest, ClaimGate) {
  ws_->AddArtifact(ArtifactRef{.Name = "report.md", .Class = "report", .Hash = "sha256:r"});
  HookguardSink{ws_.get()}.RecordDecision("d1", "", "x.evaluated", "approved", "", "", "a", true, "").value();

  // An artifact that claims to prove nothing has no references to check, so it passes.
  EXPECT_TRUE(ws_->ValidateClaim(ArtifactRef{.Name = "free"}).Valid);
  ArtifactRef good{.Name = "proof", .Class = "report", .Hash = "sha256:p", .ProvesArtifactIDs = {"sha256:r"},
                   .ProvesDecisionIDs = {"d1"}};
  EXPECT_TRUE(ws_->ValidateClaim(good).Valid);
  // Artifacts are matched by hash, not by name: "report.md" is the name of a recorded artifact and
  // is still refused, while "sha256:r" is its hash and passes. The refused ones are listed in the
  // order given.
  ArtifactRef byName = good;
  byName.ProvesArtifactIDs = {"report.md", "sha256:r", "sha256:zz"};
  byName.ProvesDecisionIDs = {"d9"};
  ClaimValidationResult r = ws_->ValidateClaim(byName);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.InvalidArtifactIDs, (std::vector<std::string>{"report.md", "sha256:zz"}));
  EXPECT_EQ(r.InvalidDecisionIDs, (std::vector<std::string>{"d9"}));
  EXPECT_EQ(r.Reason, "fabricated references: artifacts=[report.md sha256:zz] decisions=[d9]");
  base::json::Writer w;
  to_json(w, r);
  EXPECT_EQ(w.str(), R"({"valid":false,"invalid_artifact_ids":["report.md","sha256:zz"],)"
                     R"("invalid_decision_ids":["d9"],"reason":"fabricated references: artifacts=[report.md sha256:zz] decisions=[d9]"})");

  // A refusal must leave no half-made record, so both the artifact and the event count are
  // compared with those taken before the call.
  const StatusSummary before = ws_->Status();
  auto refused = ws_->RecordArtifactWithClaim(byName);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "anti-fabrication gate rejected artifact \"proof\": " + r.Reason);
  EXPECT_EQ(ws_->Status().Artifacts, before.Artifacts);
  EXPECT_EQ(ws_->Status().EventCount, before.EventCount);

  ASSERT_TRUE(ws_->RecordArtifactWithClaim(good).has_value());
  EXPECT_EQ(ws_->Status().Artifacts, before.Artifacts + 1);
  // The claim event reaches the event log like any other, so the committed chain is the file's.
  auto logged = Logged();
  EXPECT_EQ(logged.back().Type, "artifact.claimed");
  EXPECT_EQ(logged.back().Payload, R"({"artifact":"proof","class":"report","hash":"sha256:p",)"
                                   R"("proves_artifacts":["sha256:r"],"proves_decisions":["d1"],)"
                                   R"("validated_at":"2025-03-14T09:15:02Z"})");
  // Without references the lists are written as null, not as empty arrays. These payload bytes are
  // part of the hashed log, so the form matters to anything that recomputes the chain.
  ASSERT_TRUE(ws_->RecordArtifactWithClaim(ArtifactRef{.Name = "n", .Class = "c", .Hash = "h"}).has_value());
  EXPECT_NE(Logged().back().Payload.find(R"("proves_artifacts":null,"proves_decisions":null)"), std::string::npos);
  auto committed = ws_->Commit();
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(VerifyEventLog(Logged(), committed->Bundle.EventLogRoot).has_value());
}

// A session without a checkpoint and one whose file does not parse both give an error, so a caller
// is never handed a blank state as if it had been saved.
TEST_F(RecorderTest, Checkpoint) {
  EXPECT_FALSE(ws_->LoadCheckpoint().has_value());
  // Unset members are left out of the file, except the phase and the recovery count, which is
  // written even when zero.
  CheckpointState minimal{.Phase = "plan"};
  ASSERT_TRUE(ws_->SaveCheckpoint(minimal).has_value());
  EXPECT_EQ(Read(ws_->SessionDir() / "checkpoint.json"), "{\n  \"phase\": \"plan\",\n  \"recovery_cycle_count\": 0\n}");
  // This save replaces the earlier file. The loop iterations are given as b, a but written as a,
  // b, so the bytes do not depend on insertion order.
  CheckpointState full{.Phase = "build",
                       .PreviousPhase = "plan",
                       .LoopIterations = {{"b", 2}, {"a", 1}},
                       .BudgetCaps = {{"tokens", 1000}},
                       .RecoveryCycleCount = 3,
                       .InterruptedByUser = true,
                       .LastAgentSessionID = "agent-7"};
  ASSERT_TRUE(ws_->SaveCheckpoint(full).has_value());
  EXPECT_EQ(Read(ws_->SessionDir() / "checkpoint.json"),
            "{\n  \"phase\": \"build\",\n  \"previous_phase\": \"plan\",\n  \"loop_iterations\": {\n    \"a\": 1,\n"
            "    \"b\": 2\n  },\n  \"budget_caps\": {\n    \"tokens\": 1000\n  },\n  \"recovery_cycle_count\": 3,\n"
            "  \"interrupted_by_user\": true,\n  \"last_agent_session_id\": \"agent-7\"\n}");
  EXPECT_EQ(ws_->LoadCheckpoint().value(), full);
  Write(ws_->SessionDir() / "checkpoint.json", "{");
  EXPECT_FALSE(ws_->LoadCheckpoint().has_value());
}

// Recorders of one process write side by side from their own threads; the workspace lock keeps
// the chain, the log and the decisions in step.
TEST_F(RecorderTest, ConcurrentRecordersInOneProcess) {
  HookguardSink sink{ws_.get()};
  EvidenceServerRecorder rec = NewEvidenceServerRecorder(ws_.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs. A failed ASSERT inside returns from this lambda alone; the other threads carry on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        // Even threads record decisions through the sink, odd ones an event and an artifact
        // through the evidence recorder, so both kinds of recorder compete for the same workspace.
        if (t % 2 == 0) {
          ASSERT_TRUE(sink.RecordDecision(id, "", "x.evaluated", "approved", id, "", "a", true, "").has_value());
        } else {
          ASSERT_TRUE(rec.RecordEvent("tick", R"({"id":")" + id + "\"}").has_value());
          ASSERT_TRUE(rec.RecordArtifact(id, "report", "sha256:" + id, 1).has_value());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  StatusSummary s = ws_->Status();
  // Two threads times 25 decisions and two times 25 ticks make 100 events, plus the session's
  // first; the 50 artifacts add none.
  EXPECT_EQ(s.EventCount, 101);
  EXPECT_EQ(s.Decisions, 50);
  EXPECT_EQ(s.Artifacts, 50);
  auto committed = ws_->Commit();
  ASSERT_TRUE(committed.has_value());
  // The counts could be right with the entries chained wrongly, so the log on disk is also
  // verified against the committed root.
  EXPECT_TRUE(VerifyEventLog(Logged(), committed->Bundle.EventLogRoot).has_value());
  EXPECT_EQ(readDecisions(DecisionsPath(ws_->Layout()))->size(), 50u);
}

}  // namespace
}  // namespace talmo::vuz_core
