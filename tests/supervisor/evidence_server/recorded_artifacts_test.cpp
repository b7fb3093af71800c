// A supervised run's gate counts what talmo recorded, and the commit takes in exactly that: an
// artifact file counts once it was submitted through the evidence tool with its content's digest;
// a file the agent only put into the session's artifacts directory counts for nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "supervisor/core/gate_evidence.h"
#include "supervisor/core/reducer.h"
#include "supervisor/evidence_server/server.h"
#include "supervisor/policy/policy.h"
#include "support/scoped_env.h"
#include "vuz_core/memory_seeds.h"
#include "vuz_core/digest.h"
#include "vuz_core/recorders.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor::evidence_server {
namespace {

namespace stdfs = std::filesystem;

TEST(RecordedArtifactsTest, AGatePassedOnWhatTalmoRecordedEndsInACertifiedSession) {
  base::fs::TempDir tmp("supervisor-recorded");
  testsupport::ScopedEnv env("XDG_STATE_HOME", (tmp.path() / "state").string());
  auto seeds = std::make_shared<vuz_core::testing::MemorySeeds>();
  vuz_core::SetSeedStore(seeds);
  struct Reset {
    ~Reset() { vuz_core::SetSeedStore(nullptr); }
  } reset;
  stdfs::create_directories(tmp.path() / "project");
  const stdfs::path project = stdfs::canonical(tmp.path() / "project");
  ASSERT_TRUE(base::fs::WriteFile(project / "a.txt", "hello\n").has_value());
  auto ws = vuz_core::StartSession(project, "vuz", "user", "project", nullptr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  const vuz_core::EvidenceServerRecorder rec = vuz_core::NewEvidenceServerRecorder(ws->get());
  WorkspaceRecorder recorder(rec);
  Server server(&recorder, "token");
  auto call = [&](std::string tool, base::json::Value args) {
    CallToolRequest req;
    req.Tool = std::move(tool);
    req.Args = std::move(args);
    return server.executeTool(req);
  };
  auto submit = [&](const std::string& name, const std::string& cls, const std::string& hash) {
    return call("submit_artifact", base::json::Value{{"name", name}, {"class", cls}, {"hash", hash}, {"size", 3}});
  };
  const policy::Policy pol = policy::DefaultPolicy();
  const policy::Phase& develop = *pol.PhaseByName("develop");  // a "diff", three events
  auto gatePasses = [&] {
    const GateEvidence g = SessionGateEvidence(**ws);
    return CheckGate(develop, g.Classes, g.Decisions, g.Events).Passed;
  };

  // A report submitted by reference, a plan, and a diff the agent wrote into artifacts/ itself.
  ASSERT_TRUE(submit("notes.json", "report", "sha256:" + std::string(64, '0')).Success);
  ASSERT_TRUE(call("submit_plan", base::json::Value{{"plan", "change a.txt"}}).Success);
  const stdfs::path diff = (*ws)->Layout().Artifacts / "change.diff";
  ASSERT_TRUE(base::fs::WriteFile(diff, "+x\n", 0600).has_value());
  EXPECT_FALSE(gatePasses());
  EXPECT_EQ(SessionGateEvidence(**ws).Classes, (std::vector<std::string>{"report", "plan"}));
  EXPECT_FALSE((*ws)->CheckHead().has_value());  // the commit refuses that file

  // Submitted with its content's digest (as sha256sum prints it): talmo's record from now on.
  const auto digest = base::crypto::Sha256Sum("+x\n");
  ASSERT_TRUE(submit("change.diff", "diff", base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 32)))
                  .Success);
  EXPECT_TRUE(gatePasses());
  auto head = (*ws)->CheckHead();
  EXPECT_TRUE(head.has_value()) << head.error().Text();
  auto committed = (*ws)->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(committed->Report.Status, "verified");
  bool carried = false;
  for (const auto& a : committed->Bundle.Artifacts) carried = carried || a.Name == "change.diff";
  EXPECT_TRUE(carried);
}

// A started session with the artifact tool over its workspace's recorder.
class SessionArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vuz_core::SetSeedStore(std::make_shared<vuz_core::testing::MemorySeeds>());
    stdfs::create_directories(tmp_.path() / "project");
    auto ws = vuz_core::StartSession(stdfs::canonical(tmp_.path() / "project"), "vuz", "user", "project", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    ws_ = std::move(*ws);
    rec_ = vuz_core::NewEvidenceServerRecorder(ws_.get());
  }
  void TearDown() override { vuz_core::SetSeedStore(nullptr); }
  CallToolResponse Submit(const std::string& name, const std::string& hash, const std::string& cls = "report") {
    CallToolRequest req;
    req.Tool = "submit_artifact";
    req.Args = base::json::Value{{"name", name}, {"class", cls}, {"hash", hash}, {"size", 1}};
    return server_.executeTool(req);
  }
  // Writes the file into the session's artifacts directory and submits it with its digest.
  CallToolResponse Put(const std::string& name, const std::string& content) {
    EXPECT_TRUE(base::fs::WriteFile(ws_->Layout().Artifacts / name, content, 0600).has_value());
    return Submit(name, vuz_core::sha256Hex(content));
  }
  vuz_core::SessionHead Head() { return vuz_core::ReadSessionHead(ws_->SessionID()).value().value(); }

  base::fs::TempDir tmp_{"supervisor-recorded"};
  testsupport::ScopedEnv env_{"XDG_STATE_HOME", (tmp_.path() / "state").string()};
  std::unique_ptr<vuz_core::Workspace> ws_;
  vuz_core::EvidenceServerRecorder rec_;
  WorkspaceRecorder recorder_{rec_};
  Server server_{&recorder_, "token"};
};

// Every valid submission is recorded however many a session holds, and the commit certifies them
// all; a later submission of a name replaces its digest. The head stays small.
TEST_F(SessionArtifactsTest, EverySubmittedArtifactIsRecordedAndCertified) {
  constexpr int kCount = 250;
  for (int i = 0; i < kCount; ++i) {
    auto r = Put("report-" + std::to_string(i) + ".md", "report " + std::to_string(i) + "\n");
    ASSERT_TRUE(r.Success) << i << ": " << r.Error;
  }
  ASSERT_TRUE(Put("report-7.md", "report 7, revised\n").Success);
  const std::string headText = base::fs::ReadFile(vuz_core::SessionHeadPath(ws_->SessionID()).value()).value();
  EXPECT_LT(headText.size(), 4096u);
  EXPECT_EQ(Head().Submitted->Count, kCount + 1);

  auto checked = ws_->CheckHead();
  ASSERT_TRUE(checked.has_value()) << checked.error().Text();
  auto committed = ws_->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(committed->Report.Status, "verified");
  // Each submission is carried as the reference it was, and the file as it is now.
  std::set<std::string> carried;
  bool revised = false;
  for (const auto& a : committed->Bundle.Artifacts) {
    carried.insert(a.Name);
    revised = revised || (a.Name == "report-7.md" && a.Hash == vuz_core::sha256Hex("report 7, revised\n"));
  }
  EXPECT_EQ(carried.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(revised);
}

// A name that is no plain file name, or that talmo wrote itself, is refused at submission: nothing
// enters the head, the evidence or the gate, and talmo's own artifact keeps its digest.
TEST_F(SessionArtifactsTest, RefusedSubmissionsRecordNothingAndNeverCount) {
  ASSERT_TRUE(vuz_core::RecordHeadArtifact(ws_->SessionID(), "session.beads.json", vuz_core::sha256Hex("{}")));
  const std::string digest = vuz_core::sha256Hex("forged\n");
  for (const std::string& name : {std::string("../escape.diff"), std::string("/tmp/abs.diff"), std::string("a/b.diff"),
                                  std::string(".."), std::string(70000, 'n') + ".diff", std::string("session.beads.json")}) {
    SCOPED_TRACE(name.substr(0, 24));
    auto r = Submit(name, digest, "diff");
    EXPECT_FALSE(r.Success);
    EXPECT_NE(r.Error.find("submit the artifact under a plain file name of its own"), std::string::npos) << r.Error;
    EXPECT_TRUE(r.EventID.empty());
  }
  const vuz_core::SessionHead head = Head();
  EXPECT_FALSE(head.Submitted.has_value());
  EXPECT_EQ(head.Artifacts,
            (std::vector<vuz_core::HeadArtifact>{{"session.beads.json", vuz_core::sha256Hex("{}")}}));
  EXPECT_TRUE(SessionGateEvidence(*ws_).Classes.empty());
  EXPECT_EQ(ws_->Status().Artifacts, 0);

  // A hash that is no content's digest is recorded as the tool always did, and never listed.
  EXPECT_TRUE(Submit("notes.md", "abc").Success);
  EXPECT_TRUE(Submit("y.diff", "sha256:" + std::string(65, 'a')).Success);
  EXPECT_FALSE(Head().Submitted.has_value());
}

// A session's list of submitted artifacts is bounded: at the bound a submission is refused with
// the way on, and nothing is recorded.
TEST_F(SessionArtifactsTest, AFullArtifactListRefusesMore) {
  ASSERT_TRUE(Put("first.md", "first\n").Success);
  vuz_core::SessionHead head = Head();
  head.Submitted->Count = kMaxSubmittedArtifacts;
  head.Submitted->Size = kMaxSubmittedArtifacts * 64;  // what the decoder takes for that many lines
  ASSERT_TRUE(vuz_core::WriteSessionHead(head).has_value());
  const int64_t artifacts = ws_->Status().Artifacts;
  auto r = Put("second.md", "second\n");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "artifact list full: session " + ws_->SessionID() + " holds 10000 submitted artifacts, the most "
                     "one session records; commit what it holds and go on in a new session");
  EXPECT_TRUE(r.EventID.empty());
  EXPECT_EQ(Head(), head);
  EXPECT_EQ(ws_->Status().Artifacts, artifacts);
}

}  // namespace
}  // namespace talmo::supervisor::evidence_server
