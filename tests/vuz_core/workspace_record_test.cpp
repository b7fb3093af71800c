#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/text.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"
#include "vuz_core/digest.h"
#include "vuz_core/utf8.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"
#include "vuz_core/workspace.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testing::kSessionID;
using testing::Read;
using testing::Write;

std::vector<std::string> FileLines(const stdfs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(Read(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Event Ev(std::string type, std::string payload) {
  Event e;
  e.Type = std::move(type);
  e.Payload = std::move(payload);
  return e;
}

PermissionDecision RecordDec(std::string id, std::string input = "git status") {
  PermissionDecision d;
  d.ID = std::move(id);
  d.Timestamp = "2025-03-14T09:20:00Z";
  d.EventType = "command.requested";
  d.Action = "approved";
  d.Input = std::move(input);
  d.InputHash = sha256Hex(ValidUTF8(d.Input));  // as the recorders write it
  d.Kind = "decision";
  return d;
}

class RecordTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // No `bd` unless a test adds one: the work-item snapshot stays out of the way.
    env_.Set("PATH", fakes_.PathValue());
  }
  std::vector<std::string> Decisions() { return FileLines(DecisionsPath(DefaultLayout(SessionsRoot(root_), kSessionID))); }

  testsupport::FakeExecDir fakes_;
  testsupport::ScopedEnv env_;
};

TEST_F(RecordTest, RecordEventTakesTheNextIndexAndAppendsBothLines) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Ev("a", "{}")).has_value());
  ASSERT_TRUE(ws->RecordEvent(Ev("b", "{}")).has_value());
  Event e{5, "2025-01-01T00:00:00Z", "tool.run", R"({"n":1})", "sha256:junk", "sha256:junk"};
  ASSERT_TRUE(ws->RecordEvent(e).has_value());

  auto log = FileLines(ws->Layout().EventLog);
  auto chain = FileLines(ws->Layout().HashChain);
  ASSERT_EQ(log.size(), 4u);
  ASSERT_EQ(chain.size(), 4u);
  auto fourth = DecodeEvent(log[3]).value();
  EXPECT_EQ(fourth.Index, 3);
  EXPECT_EQ(fourth.Timestamp, "2025-01-01T00:00:00Z");
  EXPECT_EQ(fourth.PrevHash, DecodeEvent(log[2])->Hash);
  EXPECT_EQ(chain[3], fourth.Hash);
  EXPECT_TRUE(VerifyEventLog(readEventLog(ws->Layout().EventLog).value(), fourth.Hash).has_value());
  EXPECT_EQ(ws->Status().UpdatedAt, "2025-01-01T00:00:00Z");
}

// The payload is compacted before it enters the chain, and one that is not JSON is refused
// before anything changes: the chain never holds an event the log could not take.
TEST_F(RecordTest, RecordEventRefusesPayloadsThatAreNotJSON) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Ev("pretty", "{ \"a\" : [ 1, 2 ],\n \"b\" : \"<x>\" }")).has_value());
  EXPECT_EQ(DecodeEvent(FileLines(ws->Layout().EventLog)[1])->Payload, R"({"a":[1,2],"b":"\u003cx\u003e"})");

  const std::string before = Read(ws->Layout().EventLog);
  for (const char* bad : {"{nope", " ", "{\"a\":1} x"}) {
    auto r = ws->RecordEvent(Ev("bad", bad));
    EXPECT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(ws->Status().EventCount, 2) << bad;
  }
  EXPECT_EQ(Read(ws->Layout().EventLog), before);
  // What is committed is what the log holds.
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_TRUE(VerifyEventLog(readEventLog(ws->Layout().EventLog).value(), committed->Bundle.EventLogRoot).has_value());
  EXPECT_EQ(committed->Evidence.Events, readEventLog(ws->Layout().EventLog).value());
}

// When the event log cannot take the line, the event (and a decision's entry) is taken back out,
// so nothing signed later differs from the files.
TEST_F(RecordTest, FailedAppendTakesTheEventBackOut) {
  ASSERT_TRUE(Start());
  auto ws = Load(kSessionID);
  ASSERT_TRUE(ws);
  const stdfs::path log = ws->Layout().EventLog;
  const std::string saved = Read(log);
  stdfs::remove(log);
  stdfs::create_directory(log);  // a read-only log, as far as appending goes

  EXPECT_FALSE(ws->RecordEvent(Ev("lost", "{}")).has_value());
  EXPECT_FALSE(ws->RecordDecision(RecordDec("d1")).has_value());
  StatusSummary s = ws->Status();
  EXPECT_EQ(s.EventCount, 1);
  EXPECT_EQ(s.Decisions, 0);
  EXPECT_FALSE(stdfs::exists(DecisionsPath(ws->Layout())));

  stdfs::remove(log);
  Write(log, saved);
  ASSERT_TRUE(ws->RecordEvent(Ev("kept", "{}")).has_value());
  auto onDisk = readEventLog(log).value();
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(ws->Status().EventCount, 2);
  // Nothing of the decision was appended and the recorder answered with its failure (a guard
  // denies): nothing was lost, and the session certifies without it.
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_TRUE(committed->Bundle.PermissionDecisions.empty());
}

TEST_F(RecordTest, RecordDecisionFillsThePolicyHashEverywhere) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const std::string policyHash = ws->Policy()->Hash;
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d1")).has_value());
  PermissionDecision own = RecordDec("d2", "rm -rf /");
  own.PolicyHash = "sha256:own";
  own.Denied = true;
  own.Action = "denied";
  ASSERT_TRUE(ws->RecordDecision(own).has_value());

  auto log = FileLines(ws->Layout().EventLog);
  ASSERT_EQ(log.size(), 3u);
  auto event1 = DecodeEvent(log[1]).value();
  EXPECT_EQ(event1.Type, "command.requested");
  // The event's payload is the decision before its own hash was known.
  const std::string inputHash = sha256Hex("git status");
  EXPECT_EQ(event1.Payload, R"({"id":"d1","timestamp":"2025-03-14T09:20:00Z","event_type":"command.requested",)"
                            R"("action":"approved","input":"git status","policy_hash":")" + policyHash +
                                R"(","input_hash":")" + inputHash +
                                R"(","decision_hash":"","denied":false,"kind":"decision"})");
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 2u);
  // The decisions line carries the policy hash; the decision hash is found again from the chain.
  EXPECT_EQ(lines[0], R"({"id":"d1","timestamp":"2025-03-14T09:20:00Z","event_type":"command.requested",)"
                      R"("action":"approved","input":"git status","policy_hash":")" + policyHash +
                          R"(","input_hash":")" + inputHash + R"(","decision_hash":"","denied":false,"kind":"decision"})");
  EXPECT_EQ(DecodeDecision(lines[1])->PolicyHash, "sha256:own");

  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value());
  ASSERT_EQ(committed->Bundle.PermissionDecisions.size(), 2u);
  EXPECT_EQ(committed->Bundle.PermissionDecisions[0].PolicyHash, policyHash);
  EXPECT_EQ(committed->Bundle.PermissionDecisions[0].DecisionHash, event1.Hash);
  // A session loaded later carries the same decisions, decision hashes included.
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  auto again = loaded->Commit();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Bundle.PermissionDecisions, committed->Bundle.PermissionDecisions);
  EXPECT_EQ(again->Bundle.EventLogRoot, committed->Bundle.EventLogRoot);
}

// A process that records beside others and then commits signs the session as the files hold it:
// the events and decisions of the others included, every decision hash that of its event there.
TEST_F(RecordTest, CommitSignsWhatTheFilesHold) {
  auto owner = Start();
  ASSERT_TRUE(owner);
  auto other = Load(kSessionID);  // stands for another process
  ASSERT_TRUE(other);
  ASSERT_TRUE(owner->RecordEvent(Ev("owner.a", "{}")).has_value());
  ASSERT_TRUE(other->RecordDecision(RecordDec("o1")).has_value());
  ASSERT_TRUE(owner->RecordDecision(RecordDec("w1")).has_value());
  ASSERT_TRUE(other->RecordEvent(Ev("other.b", "{}")).has_value());
  ASSERT_TRUE(owner->RecordDecision(RecordDec("w2", "git log")).has_value());

  auto committed = owner->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  std::vector<Event> onDisk = readEventLog(owner->Layout().EventLog).value();
  for (size_t i = 0; i < onDisk.size(); ++i) onDisk[i].Index = static_cast<int64_t>(i);
  ASSERT_EQ(BuildEventLog(onDisk).value(), committed->Bundle.EventLogRoot);
  EXPECT_EQ(committed->Evidence.Events, onDisk);
  std::vector<std::string> ids;
  for (const auto& d : committed->Bundle.PermissionDecisions) {
    ids.push_back(d.ID);
    auto ev = std::find_if(onDisk.begin(), onDisk.end(), [&](const Event& e) { return e.Hash == d.DecisionHash; });
    ASSERT_NE(ev, onDisk.end()) << d.ID;
    EXPECT_EQ(DecodeDecision(ev->Payload)->ID, d.ID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"o1", "w1", "w2"}));
  EXPECT_EQ(committed->Report.Status, "verified") << committed->Report.Summary;
}

// A mint callback that hands out "sha256:<id>" and remembers whom it was asked for.
struct FakeMint {
  std::vector<std::string> calls;
  std::string failOn;
  std::string emptyOn;
  MintFunc fn() {
    return [this](const base::Context&, PermissionDecision d) -> base::Result<std::string> {
      calls.push_back(d.ID);
      if (d.ID == failOn) return base::Fail("boom");
      if (d.ID == emptyOn) return std::string();
      return "sha256:" + d.ID;
    };
  }
};

// A decisions file the head cannot be checked against (a directory in its place) takes nothing:
// the recording is reported before anything is appended, and the decision is in neither file nor
// memory; once the file can be read again, recording and minting go on.
TEST_F(RecordTest, ADecisionsFileThatCannotBeReadTakesNothing) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const stdfs::path file = DecisionsPath(ws->Layout());
  stdfs::create_directory(file);
  EXPECT_FALSE(ws->RecordDecision(RecordDec("d1")).has_value());
  EXPECT_EQ(ws->Status().Decisions, 0);
  EXPECT_EQ(FileLines(ws->Layout().EventLog).size(), 1u);

  stdfs::remove(file);
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d2")).has_value());
  FakeMint mint;
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(DecodeDecision(lines[0])->ID, "d2");
  EXPECT_EQ(DecodeDecision(lines[0])->EventBundleHash, "sha256:d2");
}

TEST_F(RecordTest, MintStopsAtAFailureAndResumesWhereItStopped) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  for (const char* id : {"d1", "d2", "d3"}) ASSERT_TRUE(ws->RecordDecision(RecordDec(id)).has_value());
  const std::string before = Read(DecisionsPath(ws->Layout()));

  FakeMint mint;
  mint.failOn = "d2";
  auto r = ws->MintEventBundles(base::Context::Background(), mint.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mint event bundle for decision d2: boom");
  EXPECT_EQ(r.error().cause()->Text(), "boom");
  EXPECT_EQ(Read(DecisionsPath(ws->Layout())), before);

  mint.failOn.clear();
  mint.calls.clear();
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  EXPECT_EQ(mint.calls, (std::vector<std::string>{"d2", "d3"}));
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(DecodeDecision(lines[i])->EventBundleHash, "sha256:d" + std::to_string(i + 1));
  }
  mint.emptyOn = "d4";
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d4")).has_value());
  auto empty = ws->MintEventBundles(base::Context::Background(), mint.fn());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "mint event bundle for decision d4: server returned no bundle hash");

  mint.emptyOn.clear();
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->Bundle.EventBundleRoot, MerkleRoot({"sha256:d1", "sha256:d2", "sha256:d3", "sha256:d4"}));
  // Committed, the session takes no record past its cut.
  auto past = ws->RecordDecision(RecordDec("d5"));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Text().starts_with("session " + std::string(kSessionID) + " was committed at "))
      << past.error().Text();
}

TEST_F(RecordTest, MintWithNothingToMintStillRewrites) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d1")).has_value());
  FakeMint mint;
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  const std::string minted = Read(DecisionsPath(ws->Layout()));

  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  // A second name for the file shows it was replaced by the rewrite.
  const stdfs::path held = tmp_.path() / "held";
  stdfs::create_hard_link(DecisionsPath(ws->Layout()), held);
  mint.calls.clear();
  ASSERT_TRUE(loaded->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  EXPECT_TRUE(mint.calls.empty());
  EXPECT_FALSE(stdfs::equivalent(DecisionsPath(ws->Layout()), held));
  EXPECT_EQ(Read(DecisionsPath(ws->Layout())), minted);
}

// A decisions file that did not load is never rewritten: its lines are not in memory, and the
// rewrite would erase them. Nothing is minted for it either.
TEST_F(RecordTest, MintNeverRewritesADecisionsFileThatFailedToLoad) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d1")).has_value());
  const stdfs::path file = DecisionsPath(ws->Layout());
  const std::string damaged = Read(file) + "{garbage\n";
  Write(file, damaged);

  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  // A line past the head that no recorder wrote: nothing more is appended after it.
  ASSERT_FALSE(loaded->RecordDecision(RecordDec("d2")).has_value());
  FakeMint mint;
  auto r = loaded->MintEventBundles(base::Context::Background(), mint.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("could not be read when the session was loaded"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(mint.calls.empty());
  EXPECT_EQ(Read(file), damaged);
}

// Another process records decisions after this one loaded the session; the rewrite after minting
// keeps them where they stand.
TEST_F(RecordTest, MintMergesLinesAppendedSinceTheLoad) {
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->RecordDecision(RecordDec("d1")).has_value());
  auto minter = Load(kSessionID);
  auto other = Load(kSessionID);
  ASSERT_TRUE(minter && other);
  ASSERT_TRUE(other->RecordDecision(RecordDec("d2")).has_value());
  ASSERT_TRUE(other->RecordDecision(RecordDec("d3")).has_value());

  FakeMint mint;
  ASSERT_TRUE(minter->MintEventBundles(base::Context::Background(), mint.fn()).has_value());
  EXPECT_EQ(mint.calls, (std::vector<std::string>{"d1"}));
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(DecodeDecision(lines[0])->EventBundleHash, "sha256:d1");
  EXPECT_EQ(DecodeDecision(lines[1])->ID, "d2");
  EXPECT_EQ(DecodeDecision(lines[1])->EventBundleHash, "");
  EXPECT_EQ(DecodeDecision(lines[2])->ID, "d3");
}

// True once /proc/locks shows a process waiting for a lock on the inode of `path`.
// Lock waits poll, so no waiter shows in /proc/locks: a second descriptor of this process open on
// the file is the appender's, which then waits for the lock held on the first.
bool SomeoneWaitsOn(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  int open = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
    struct stat at {};
    if (::stat(fd.path().c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) ++open;
  }
  return open >= 2;
}

// A decision appended while another process holds the decisions file for a rewrite waits for
// the lock and then lands in the file that replaced the old one, not in the old one.
TEST_F(RecordTest, AppendWaitsForARewriteAndFollowsTheReplacedFile) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d1")).has_value());
  const stdfs::path file = DecisionsPath(ws->Layout());
  auto held = base::fs::OpenLocked(file, O_RDWR, 0600, base::fs::LockMode::kExclusive);
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> done{false};
  base::Result<void> recorded;
  std::thread t([&] {
    recorded = ws->RecordDecision(RecordDec("d2"));
    done = true;
  });
  while (!SomeoneWaitsOn(file)) std::this_thread::yield();
  EXPECT_FALSE(done);
  // The "rewrite": a new file renamed over the path while the old one is locked.
  const std::string rewritten = Read(file);
  Write(file.string() + ".new", rewritten);
  stdfs::rename(file.string() + ".new", file);
  held->Reset();
  t.join();
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Text();
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(DecodeDecision(lines[1])->ID, "d2");
}

TEST_F(RecordTest, CommitCollectsArtifactsSignsWritesAndReleasesThePointer) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const stdfs::path art = ws->Layout().Artifacts;
  Write(art / "notes.md", "# notes\n");
  Write(art / "change.diff", "+x\n");
  Write(art / "video.MP4", "v");
  Write(art / "z.beads.json", "{}");
  Write(art / "nested" / "ignored.md", "x");
  // Artifact files count when the program wrote them: the session's head lists them.
  for (auto [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"notes.md", "# notes\n"}, {"change.diff", "+x\n"}, {"video.MP4", "v"}, {"z.beads.json", "{}"}}) {
    ASSERT_TRUE(RecordHeadArtifact(ws->SessionID(), name, sha256Hex(content)));
  }
  ws->AddArtifact(ArtifactRef{.Name = "recorded", .Class = "report", .Hash = "sha256:recorded", .Size = 9});
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"beads.bd_claim", R"({"id":"A"})"},
           {"artifact.submitted", R"({"name":"notes.md"})"},
           {"beads.bd_unclaim", R"({"id":"A"})"},
           {"artifact.submitted", R"({"name":"change.diff"})"},
           {"beads.bd_update", R"({"args":{"id":"B"}})"}}) {
    ASSERT_TRUE(ws->RecordEvent(Ev(type, payload)).has_value());
  }
  clock_.Advance(std::chrono::minutes(5));
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  const Bundle& b = committed->Bundle;

  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> got;
  for (const auto& a : b.Artifacts) got.emplace_back(a.Name, a.Class, a.CausedByBeadIDs);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
                     {"recorded", "report", {}},
                     {"change.diff", "diff", {}},
                     {"notes.md", "report", {"A"}},
                     {"video.MP4", "snapshot", {}},
                     {"z.beads.json", "beads", {"A", "B"}}}));
  EXPECT_EQ(b.Artifacts[2].Path, (art / "notes.md").string());
  EXPECT_EQ(b.Artifacts[2].Hash, sha256Hex("# notes\n"));
  EXPECT_EQ(b.Artifacts[2].Size, 8);
  EXPECT_EQ(b.StartedAt, testing::kStartText);
  EXPECT_EQ(b.CompletedAt, "2025-03-14T09:20:02Z");
  EXPECT_EQ(b.WorkspaceBaseHash, ws->BaseHash());
  EXPECT_EQ(b.WorkspaceFinalHash, HashWorkspace(root_)->Hash);
  EXPECT_TRUE(b.EventBundleRoot.empty());
  ASSERT_TRUE(b.Signature.has_value());
  EXPECT_EQ(committed->Report.Status, "verified") << committed->Report.Summary;

  EXPECT_EQ(Read(ws->SessionDir() / "bundle.json"), MarshalBundleIndent(b).value());
  EXPECT_EQ(Read(ws->Layout().Proofs / "signatures.json"),
            "{\n  \"algorithm\": \"ed25519\",\n  \"key_id\": \"" + b.Signature->KeyID + "\",\n  \"value\": \"" +
                b.Signature->Value + "\"\n}");
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));
  EXPECT_TRUE(ws->Status().Committed);
  EXPECT_FALSE(stdfs::exists(art / "session.beads.json"));  // no bd on the search path

  auto policy = ws->Policy();
  auto verified = VerifyBundleFile(ws->SessionDir() / "bundle.json", ws->KeyStore(), &*policy, clock_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->Report.Status, "verified");
}

TEST_F(RecordTest, CommitWithoutArtifactsDirectory) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  stdfs::remove_all(ws->Layout().Artifacts);
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_TRUE(committed->Bundle.Artifacts.empty());
  EXPECT_EQ(committed->Bundle.ArtifactMerkleRoot, sha256Hex(""));
}

TEST_F(RecordTest, CommitSnapshotsTheWorkItemsWithBd) {
  testsupport::FakeProgram bd;
  bd.script = R"(case "$2" in A) printf '[{"id":"A","title":"t"}]' ;; B) printf 'not json' ;; *) exit 1 ;; esac)";
  fakes_.Add("bd", bd);
  auto ws = Start();
  ASSERT_TRUE(ws);
  for (const char* p : {R"({"id":"A"})", R"({"id":"B"})", R"({"args":{"id":"C"}})"}) {
    ASSERT_TRUE(ws->RecordEvent(Ev("beads.bd_claim", p)).has_value());
  }
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  // Every relevant item was asked for; B's answer is not JSON, C cannot be shown.
  EXPECT_EQ(fakes_.Calls("bd").size(), 3u);
  EXPECT_EQ(Read(ws->Layout().Artifacts / "session.beads.json"),
            "{\n  \"beads\": [\n    {\n      \"id\": \"A\",\n      \"data\": [\n        {\n"
            "          \"id\": \"A\",\n          \"title\": \"t\"\n        }\n      ]\n    }\n  ]\n}");
  ASSERT_EQ(committed->Bundle.Artifacts.size(), 1u);
  EXPECT_EQ(committed->Bundle.Artifacts[0].Name, "session.beads.json");
  EXPECT_EQ(committed->Bundle.Artifacts[0].Class, "beads");
  EXPECT_EQ(committed->Bundle.Artifacts[0].CausedByBeadIDs, (std::vector<std::string>{"A", "B", "C"}));
}

int g_snapshotStopAt = 0;
int g_snapshotSteps = 0;

void KillAtSnapshotStep(std::string_view) {
  if (++g_snapshotSteps == g_snapshotStopAt) ::kill(::getpid(), SIGKILL);
}

// A commit killed at each of its writes in turn, its work-item snapshot's among them (the head's
// listing, the snapshot's temporary file and its rename): what it leaves is taken up as a resume
// takes it (the artifacts pinned, then the commit), and the snapshot in the commit is talmo's.
TEST_F(RecordTest, ACommitKilledAtEachWriteOfItsSnapshotLeavesAResumeThatCommits) {
  testsupport::FakeProgram bd;
  bd.script = R"(printf '[{"id":"A","title":"t"}]')";
  fakes_.Add("bd", bd);
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Ev("beads.bd_claim", R"({"id":"A"})")).has_value());
  bool snapshotStep = false;
  for (int stop = 1;; ++stop) {
    ASSERT_LT(stop, 200) << "the commit never finished";
    SCOPED_TRACE("killed at write " + std::to_string(stop));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto w = Load(kSessionID);
      if (!w || !w->PinArtifacts()) std::_Exit(3);
      g_snapshotStopAt = stop;
      base::fs::SetDurableStepHook(KillAtSnapshotStep);
      std::_Exit(w->Commit() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const auto& e : stdfs::directory_iterator(ws->Layout().Artifacts)) {
      if (e.path().filename().string().starts_with("session.beads.json.tmp-")) snapshotStep = true;
    }
    auto resumed = Load(kSessionID);
    ASSERT_TRUE(resumed);
    auto pinned = resumed->PinArtifacts();
    ASSERT_TRUE(pinned.has_value()) << pinned.error().Text();
    auto committed = resumed->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().Text();
    ASSERT_EQ(committed->Bundle.Artifacts.size(), 1u);
    EXPECT_EQ(committed->Bundle.Artifacts[0].Name, "session.beads.json");
    EXPECT_EQ(committed->Bundle.Artifacts[0].Hash, sha256Hex(Read(ws->Layout().Artifacts / "session.beads.json")));
  }
  EXPECT_TRUE(snapshotStep) << "no kill left the snapshot's temporary file";
}

// Only regular files inside the artifacts directory become artifacts: a link planted there that
// leads outside (a key, a password file) is passed over, as are FIFOs and dangling links.
TEST_F(RecordTest, ArtifactLinksMustStayInside) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const stdfs::path art = ws->Layout().Artifacts;
  Write(tmp_.path() / "secret.txt", "private");
  Write(art / "notes.md", "# notes\n");
  stdfs::create_symlink(tmp_.path() / "secret.txt", art / "secret.md");
  stdfs::create_symlink("../../../../../secret.txt", art / "relative.md");
  stdfs::create_symlink("notes.md", art / "alias.md");
  stdfs::create_symlink("missing", art / "dangling.md");
  stdfs::create_symlink(".", art / "self");
  ASSERT_EQ(::mkfifo((art / "pipe").c_str(), 0600), 0);

  auto collected = collectArtifacts(art);
  ASSERT_TRUE(collected.has_value()) << collected.error().Text();
  std::vector<std::string> names;
  for (const auto& a : *collected) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alias.md", "notes.md"}));
  EXPECT_EQ((*collected)[0].Hash, sha256Hex("# notes\n"));
  EXPECT_EQ((*collected)[0].Size, 8);

  // A file whose name is not UTF-8 was never submitted (no name read with U+FFFD stands for it).
  Write(art / "bad\xff.md", "x");
  auto refused = collectArtifacts(art);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "artifact file \"bad\\xff.md\" in " + art.string() +
                                        " has a name that is not valid UTF-8, so no artifact of that name is ever "
                                        "recorded; remove it from that directory and run the command again");
}

TEST(ArtifactClassTest, BySuffix) {
  struct Case {
    const char* name;
    const char* cls;
  } cases[] = {{"session.beads.json", "beads"},
               // Any name ending so is of the work items' class (the evidence tool refuses submitting one).
               {"x.beads.json", "beads"}, {"work.beads.json", "beads"}, {"s\xd0\xb5ssion.beads.json", "beads"},
               {"x.BEADS.json", "report"}, {"x.json", "report"}, {"x.md", "report"},     {"x.MD", "snapshot"},
               {"x.diff", "diff"},         {"x.patch", "diff"},  {"x.mp4", "media"},      {"x.m4v", "media"},
               {"README", "snapshot"},     {"x.txt", "snapshot"}, {"beads.json", "report"}};
  for (const auto& c : cases) EXPECT_EQ(inferArtifactClass(c.name), c.cls) << c.name;
}

TEST_F(RecordTest, ArtifactCausality) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"beads.bd_claim", R"({"id":"A"})"},
           {"artifact.submitted", R"({"name":"R"})"},
           {"beads.bd_unclaim", R"({"id":"other"})"},  // releases another item: A stays claimed
           {"artifact.submitted", R"({"name":"R2"})"},
           {"beads.bd_unclaim", R"({"args":{"id":"A"}})"},  // "args" is not consulted on release
           {"artifact.submitted", R"({"name":"R3"})"},
           {"beads.bd_unclaim", R"({"id":"A"})"},
           {"artifact.submitted", R"({"name":"S"})"},
           {"beads.bd_claim_next", R"({"args":{"id":"B"}})"},
           {"artifact.submitted", R"({"name":"R"})"},
           {"artifact.submitted", R"({"id":5,"name":"T"})"},  // does not decode: skipped
           {"beads.bd_claim", R"([1])"}}) {
    ASSERT_TRUE(ws->RecordEvent(Ev(type, payload)).has_value());
  }
  EXPECT_EQ(ws->artifactBeadCausality(), (std::map<std::string, std::vector<std::string>>{
                                             {"R", {"A", "B"}}, {"R2", {"A"}}, {"R3", {"A"}}}));
  EXPECT_EQ(ws->relevantBeadIDs(), (std::vector<std::string>{"A", "B", "other"}));
}

// Text that is not valid UTF-8 is made valid before it enters the evidence, so what is signed is
// what a reader of the written files gets back.
TEST_F(RecordTest, InvalidUTF8DoesNotBreakTheSignature) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordDecision(RecordDec("d\xff", "git \xc3\x28 \xed\xa0\x80")).has_value());
  ASSERT_TRUE(ws->RecordEvent(Ev("type\xfe", R"({"k":"v"})")).has_value());
  ws->AddArtifact(ArtifactRef{.Name = "n\xff", .Class = "report", .Hash = "sha256:x"});
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  auto policy = ws->Policy();
  auto verified = VerifyBundleFile(ws->SessionDir() / "bundle.json", ws->KeyStore(), &*policy, clock_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->Report.Status, "verified") << verified->Report.Summary;
  EXPECT_EQ(verified->Bundle, committed->Bundle);
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Commit()->Bundle.EventLogRoot, committed->Bundle.EventLogRoot);
}

// Mints in flight together: a later decision's failure that comes back first is not the one
// reported; every hash that came back is kept, so the retry asks only for the rest.
TEST_F(RecordTest, ParallelMintKeepsEveryHashAndNamesTheFirstFailureInOrder) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) {
    ids.push_back((i < 10 ? "d0" : "d") + std::to_string(i));
    ASSERT_TRUE(ws->RecordDecision(RecordDec(ids.back())).has_value());
  }
  const std::string before = Read(DecisionsPath(ws->Layout()));

  std::mutex mu;
  std::condition_variable cv;
  bool lateFailed = false;
  std::vector<std::string> returned, minted;
  auto mint = [&](const base::Context&, PermissionDecision d) -> base::Result<std::string> {
    std::unique_lock lk(mu);
    if (d.ID == "d03") {
      // Fails only after d07 failed: the two were in flight together.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return lateFailed; });
      returned.push_back(d.ID);
      return base::Fail("boom");
    }
    returned.push_back(d.ID);
    if (d.ID == "d07") {
      lateFailed = true;
      cv.notify_all();
      return base::Fail("late");
    }
    minted.push_back(d.ID);
    return "sha256:first-" + d.ID;
  };
  auto r = ws->MintEventBundles(base::Context::Background(), mint, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mint event bundle for decision d03: boom");
  EXPECT_EQ(r.error().cause()->Text(), "boom");
  ASSERT_FALSE(returned.empty());
  EXPECT_LT(std::find(returned.begin(), returned.end(), "d07"), std::find(returned.begin(), returned.end(), "d03"));
  EXPECT_EQ(Read(DecisionsPath(ws->Layout())), before) << "not rewritten after a failure";
  for (const char* id : {"d01", "d02", "d04", "d05", "d06"}) {
    EXPECT_NE(std::find(minted.begin(), minted.end(), id), minted.end()) << id << " started before d07";
  }

  FakeMint again;
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), again.fn(), 1).has_value());
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (std::find(minted.begin(), minted.end(), id) == minted.end()) missing.push_back(id);
  }
  EXPECT_EQ(again.calls, missing) << "only what did not come back is asked again, in order";
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool first = std::find(minted.begin(), minted.end(), ids[i]) != minted.end();
    EXPECT_EQ(DecodeDecision(lines[i])->EventBundleHash, (first ? "sha256:first-" : "sha256:") + ids[i]);
  }
}

// No more calls run at once than asked for, and with that many they do run together.
TEST_F(RecordTest, ParallelMintKeepsItsBound) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(ws->RecordDecision(RecordDec("d" + std::to_string(i))).has_value());
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  auto mint = [&](const base::Context&, PermissionDecision d) -> base::Result<std::string> {
    std::unique_lock lk(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // The first calls hold until eight are in flight.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return most >= 8; });
    --inFlight;
    return "sha256:" + d.ID;
  };
  ASSERT_TRUE(ws->MintEventBundles(base::Context::Background(), mint, 8).has_value());
  EXPECT_EQ(most, 8);
  auto lines = Decisions();
  ASSERT_EQ(lines.size(), 30u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(DecodeDecision(lines[i])->EventBundleHash, "sha256:d" + std::to_string(i));
}

}  // namespace
}  // namespace talmo::vuz_core
