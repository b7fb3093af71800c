#include "supervisor/core/gate_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "supervisor/core/reducer.h"
#include "supervisor/policy/policy.h"
#include "support/scoped_env.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor {
namespace {

using Strings = std::vector<std::string>;

vuz_core::Event GateEv(std::string type, std::string payload) {
  vuz_core::Event e;
  e.Type = std::move(type);
  e.Payload = std::move(payload);
  return e;
}

TEST(ArtifactFileClassTest, ByNameEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"change.diff", "diff"}, {".diff", "snapshot"},  {"x.json", "report"},   {".json", "snapshot"},
      {"a.md", "report"},      {".md", "snapshot"},    {"v.mp4", "media"},     {"v.m4v", "media"},
      {".mp4", "snapshot"},    {"X.DIFF", "snapshot"}, {"notes.txt", "snapshot"}, {"plan", "snapshot"},
  };
  for (const auto& [name, cls] : cases) EXPECT_EQ(ArtifactFileClass(name), cls) << name;
}

TEST(RecordedArtifactClassesTest, SubmittedArtifactsAndPlans) {
  const std::vector<vuz_core::Event> events = {
      GateEv("session.started", R"({"class":"media"})"),
      GateEv("artifact.submitted", R"({"class":"diff","hash":"sha256:00","name":"a.diff","size":3})"),
      GateEv("artifact.submitted", R"({"class":"","name":"b"})"),
      GateEv("artifact.submitted", R"({"class":7})"),
      GateEv("artifact.submitted", "not json"),
      GateEv("plan.submitted", R"({"plan":"do it","submitted_at":"2026-03-01T10:00:00Z"})"),
      GateEv("artifact.submitted", R"({"class":"diff"})"),
      GateEv("plan.submitted", R"({"plan":"again"})"),
  };
  EXPECT_EQ(RecordedArtifactClasses(events), (Strings{"diff", "plan"}));
  EXPECT_TRUE(RecordedArtifactClasses({}).empty());
}

class SessionGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = std::filesystem::canonical(tmp_.path());
    ASSERT_TRUE(base::fs::WriteFile(project_ / "a.txt", "hello\n").has_value());
    auto ws = vuz_core::StartSession(project_, "vuz", "user", "project", nullptr, clock_);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    ws_ = std::move(*ws);
  }

  base::fs::TempDir tmp_{"supervisor-gate"};
  // The fixed clock gives every test here the same session id, and the head lives in the user's
  // state directory: each test keeps its own, so tests run side by side never share a head.
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", (tmp_.path() / "state").string()};
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1772359200))};
  std::filesystem::path project_;
  std::unique_ptr<vuz_core::Workspace> ws_;
};

// The default policy's first agent gate requires the class "plan", which no artifact file yields:
// it passes once the agent has submitted its plan.
TEST_F(SessionGateTest, SubmittedPlanPassesTheDefaultPlanGate) {
  const policy::Policy pol = policy::DefaultPolicy();
  const policy::Phase& plan = *pol.PhaseByName("plan");

  GateEvidence before = SessionGateEvidence(*ws_);
  EXPECT_FALSE(CheckGate(plan, before.Classes, before.Decisions, before.Events).Passed);

  ASSERT_TRUE(ws_->RecordEvent(GateEv("plan.submitted", R"({"plan":"split the parser","submitted_at":"x"})")).has_value());
  EXPECT_TRUE(CollectArtifactClasses(*ws_).empty());  // the files alone never show a plan
  GateEvidence after = SessionGateEvidence(*ws_);
  EXPECT_EQ(after.Classes, Strings{"plan"});
  EXPECT_EQ(after.Events, before.Events + 1);
  EXPECT_TRUE(CheckGate(plan, after.Classes, after.Decisions, after.Events).Passed);
}

TEST_F(SessionGateTest, FileClassesAndSubmittedClassesTogether) {
  const auto dir = ws_->Layout().Artifacts;
  std::filesystem::create_directories(dir / "nested");
  ASSERT_TRUE(base::fs::WriteFile(dir / "change.diff", "+x\n").has_value());
  EXPECT_TRUE(CollectArtifactClasses(*ws_).empty());  // no artifact counted in the session yet

  vuz_core::ArtifactRef a;
  a.Name = "change.diff";
  a.Class = "diff";
  a.Hash = "sha256:" + std::string(64, '0');
  ws_->AddArtifact(a);
  EXPECT_TRUE(CollectArtifactClasses(*ws_).empty());  // a file talmo did not record counts for nothing
  ASSERT_TRUE(vuz_core::RecordHeadArtifact(ws_->SessionID(), "change.diff", vuz_core::sha256Hex("+x\n")).has_value());
  EXPECT_EQ(CollectArtifactClasses(*ws_), Strings{"diff"});  // the directory is passed over

  ASSERT_TRUE(ws_->RecordEvent(GateEv("artifact.submitted", R"({"class":"report","hash":"h","name":"r","size":1})"))
                  .has_value());
  ASSERT_TRUE(ws_->RecordEvent(GateEv("artifact.submitted", R"({"class":"diff","hash":"h","name":"d","size":1})"))
                  .has_value());
  EXPECT_EQ(SessionGateEvidence(*ws_).Classes, (Strings{"diff", "report"}));
}

}  // namespace
}  // namespace talmo::supervisor
