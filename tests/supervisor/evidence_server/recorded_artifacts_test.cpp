// A supervised run's gate counts what talmo recorded, and the commit takes in exactly that: an
// artifact file counts once it was submitted through the evidence tool with its content's digest;
// a file the agent only put into the session's artifacts directory counts for nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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
#include "vuz_core/recorders.h"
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

// A name that is not one file of the artifacts directory, or a hash that is no content's digest,
// is recorded as the tool always did and never listed as a file of talmo's.
TEST(RecordedArtifactsTest, OnlyAFileNameAndAContentDigestAreListed) {
  base::fs::TempDir tmp("supervisor-recorded");
  testsupport::ScopedEnv env("XDG_STATE_HOME", (tmp.path() / "state").string());
  stdfs::create_directories(tmp.path() / "project");
  auto ws = vuz_core::StartSession(stdfs::canonical(tmp.path() / "project"), "vuz", "user", "project", nullptr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  const vuz_core::EvidenceServerRecorder rec = vuz_core::NewEvidenceServerRecorder(ws->get());
  WorkspaceRecorder recorder(rec);
  const std::string hex(64, 'a');
  for (const auto& [name, hash] : std::vector<std::pair<std::string, std::string>>{
           {"../escape.diff", hex}, {"a/b.diff", hex}, {"..", hex}, {"x.diff", "abc"}, {"y.diff", "sha256:" + hex + "0"},
           {"z.diff", std::string(64, 'g')}}) {
    EXPECT_TRUE(recorder.RecordArtifact(name, "diff", hash, 1).has_value()) << name;
  }
  EXPECT_TRUE(recorder.RecordArtifact("ok.diff", "diff", "sha256:" + std::string(64, 'A'), 1).has_value());
  auto head = vuz_core::ReadSessionHead((*ws)->SessionID());
  ASSERT_TRUE(head.has_value() && head->has_value());
  ASSERT_EQ((**head).Artifacts.size(), 1u);
  EXPECT_EQ((**head).Artifacts[0].Name, "ok.diff");
  EXPECT_EQ((**head).Artifacts[0].Hash, "sha256:" + hex);
}

}  // namespace
}  // namespace talmo::supervisor::evidence_server
