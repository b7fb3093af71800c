/*
 * Follows an error proof pack from a failed State to the graph service. Build copies the state,
 * the abort reason, the watchdog verdict and the last output lines into a pack, and the caller
 * then fills in the project, the cap and the evidence hash. ErrorType and Severity classify the
 * pack, EncodePack gives its compact JSON, and Submit passes it to a submitter, signed when that
 * submitter supports it. The submit cases use a real signer from a temporary key store, with
 * either an in-memory submitter or a fake HTTP server at the far end.
 */
#include "supervisor/errorpack/pack.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "core/graph_client.h"
#include "support/fake_http_server.h"
#include "vuz_core/key_store.h"
#include "vuz_core/signer.h"

namespace talmo::supervisor::errorpack {
namespace {

namespace json = base::json;

// The shared starting point for most cases. Its lower-case gate_failed trigger is what lets the
// gate result into the pack, and its recovery count of 1 matters for the severity in the submit
// cases.
State FailedState() {
  State s;
  s.InstanceID = "inst-1";
  s.SessionID = "session_1";
  s.CurrentPhase = "implement";
  s.PreviousPhase = "plan";
  s.LastAgent = "codex";
  s.AgentChain = {"claude", "codex"};
  s.LastTriggerEvent = "gate_failed";
  s.RetriesInPhase = 2;
  s.RecoveryCycleCount = 1;
  // Given with plan first, yet the encoded pack lists implement first, because the keys come out
  // sorted. A budget of 0 is still written.
  s.BudgetRemaining = {{"plan", 3}, {"implement", 0}};
  s.LastGateResult = GateResult{false, std::vector<std::string>{"tests.log"}, 1, 7};
  ActivityEntry a;
  a.Timestamp = base::ZonedTime{base::SysTime(std::chrono::seconds(1741943702)), 0};
  a.Phase = "implement";
  a.Event = "gate_failed";
  a.Detail = "missing tests.log";
  s.RecentActivity = {a};
  return s;
}

// The reason given here becomes the pack's failure_reason.
StepAction Abort(std::string reason) {
  StepAction a;
  a.Kind = kActionAbort;
  a.Reason = std::move(reason);
  return a;
}

TEST(BuildTest, PackJSONHasTheExactForm) {
  WatchdogVerdict v{"retry_same_agent", "stalled on: error"};
  ErrorProofPack p = Build(FailedState(), Abort("gate failed twice"), &v, {"a", "b"});
  // Build has no parameters for these three values, so they are set on the pack afterwards and
  // must be there before it is encoded or signed.
  p.ProjectID = "proj-1";
  p.RecoveryCycleCap = 3;
  p.EvidenceBundleHash = "sha256:00";
  EXPECT_EQ(EncodePack(p).value(),
            R"({"pack_schema_version":"talmo.error-proof-pack.v1","instance_id":"inst-1","session_id":"session_1",)"
            R"("project_id":"proj-1","phase":"implement","previous_phase":"plan","agent":"codex",)"
            R"("agent_chain":["claude","codex"],"failure_reason":"gate failed twice","trigger_event":"gate_failed",)"
            R"("retries_in_phase":2,"recovery_cycle_count":1,"recovery_cycle_cap":3,)"
            R"("budget_remaining":{"implement":0,"plan":3},)"
            R"("gate_result":{"missing_artifacts":["tests.log"],"decisions_recorded":1,"events_recorded":7},)"
            R"("watchdog_action":{"kind":"retry_same_agent","reason":"stalled on: error"},)"
            R"("recent_output_lines":["a","b"],)"
            R"("recent_activity":[{"timestamp":"2025-03-14T09:15:02Z","phase":"implement","event":"gate_failed",)"
            R"("detail":"missing tests.log"}],"evidence_bundle_hash":"sha256:00"})");
}

// Empty optional parts such as project_id, agent, budget_remaining and gate_result lose their
// keys. Plain strings like instance_id stay as "", counters stay as 0, and missing activity is
// written as null.
TEST(BuildTest, EmptyPartsAreLeftOutAndActivityIsNull) {
  State s;
  s.CurrentPhase = "plan";
  ErrorProofPack p = Build(s, Abort(""), nullptr, {});
  EXPECT_EQ(EncodePack(p).value(),
            R"({"pack_schema_version":"talmo.error-proof-pack.v1","instance_id":"","session_id":"","phase":"plan",)"
            R"("failure_reason":"","trigger_event":"","retries_in_phase":0,"recovery_cycle_count":0,)"
            R"("recovery_cycle_cap":0,"recent_activity":null})");
}

TEST(BuildTest, KeepsTheLastTwentyLinesAndSharesNothing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("line " + std::to_string(i));
  State s = FailedState();
  ErrorProofPack p = Build(s, Abort("x"), nullptr, lines);
  ASSERT_EQ(p.RecentOutputLines.size(), 20u);
  // Of the 30 lines numbered 0 to 29 the last 20 are kept, so the first one left is 30 - 20 = 10.
  EXPECT_EQ(p.RecentOutputLines.front(), "line 10");
  EXPECT_EQ(p.RecentOutputLines.back(), "line 29");
  // Changing the state after Build must not reach the pack. This covers the chain, the budget map
  // and the list nested inside the gate result, so a shallow copy of any of them would fail.
  s.AgentChain.push_back("changed");
  s.BudgetRemaining["plan"] = 99;
  s.LastGateResult->MissingArtifacts->push_back("changed");
  EXPECT_EQ(p.AgentChain, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(p.BudgetRemaining.at("plan"), 3);
  EXPECT_EQ(p.GateResult->MissingArtifacts, std::vector<std::string>{"tests.log"});
}

// The gate result is chosen by an exact, case-sensitive match on the trigger, while ErrorType
// lower-cases it. GATE_FAILED therefore drops the gate result but still yields
// supervisor.gate_failed.
TEST(BuildTest, GateResultOnlyForAGateFailureInLowerCase) {
  for (const char* trigger : {"agent_failed", "GATE_FAILED"}) {
    State s = FailedState();
    s.LastTriggerEvent = trigger;
    ErrorProofPack p = Build(s, Abort("x"), nullptr, {});
    EXPECT_FALSE(p.GateResult.has_value()) << trigger;
    EXPECT_EQ(EncodePack(p)->find("gate_result"), std::string::npos);
  }
  State s = FailedState();
  s.LastTriggerEvent = "GATE_FAILED";
  EXPECT_EQ(ErrorType(Build(s, Abort("x"), nullptr, {})), "supervisor.gate_failed");
}

TEST(ClassifyTest, ErrorTypeAndSeverity) {
  struct Case {
    const char* trigger;
    const char* reason;
    int64_t count, cap;
    const char* type;
    int64_t severity;
  };
  // A cap above 0 that the count has reached gives recovery_cap_exceeded and severity 5, as with 3
  // of 3, while 2 of 3 gives 4 and 0 of 3 gives 3. A cap of 0 or below means no cap, so 9 of 0
  // stays at 3. A session ceiling is 5 whatever the counts. A reason that mentions the recovery
  // cycle cap, in any letter case, changes the type even without a cap, but its severity is 4.
  const Case cases[] = {
      {"AGENT_FAILED", "", 2, 3, "supervisor.agent_failed", 4},
      {"AGENT_FAILED", "", 3, 3, "supervisor.recovery_cap_exceeded", 5},
      {"agent_failed", "", 0, 3, "supervisor.agent_failed", 3},
      {"gate_failed", "", 9, 0, "supervisor.gate_failed", 3},
      {"gate_failed", "", 4, 4, "supervisor.recovery_cap_exceeded", 5},
      {"session_ceiling_exceeded", "", 0, 1, "supervisor.session_ceiling_exceeded", 5},
      {"session_ceiling_exceeded", "", 0, 0, "supervisor.session_ceiling_exceeded", 5},
      {"user_interrupt", "hit the Recovery Cycle CAP", 0, 0, "supervisor.recovery_cap_exceeded", 4},
      {"user_interrupt", "budget exhausted", 0, 0, "supervisor.user_interrupt", 3},
      {"", "", 0, 0, "supervisor.", 3},
      {"Phase_Enter", "", 5, -1, "supervisor.phase_enter", 3},
  };
  for (const Case& c : cases) {
    ErrorProofPack p;
    p.TriggerEvent = c.trigger;
    p.FailureReason = c.reason;
    p.RecoveryCycleCount = c.count;
    p.RecoveryCycleCap = c.cap;
    EXPECT_EQ(ErrorType(p), c.type) << c.trigger << " " << c.count << "/" << c.cap;
    EXPECT_EQ(Severity(p), c.severity) << c.trigger << " " << c.count << "/" << c.cap;
  }
}

// The context has the same keys and value types as the encoded pack, so numbers stay numbers and
// nested parts stay objects or arrays. The unset project_id is missing here too.
TEST(ContextTest, IsThePackAsAGenericObject) {
  ErrorProofPack p = Build(FailedState(), Abort("boom"), nullptr, {"x"});
  auto ctx = packContext(p);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_EQ(ctx->at("phase"), "implement");
  EXPECT_EQ(ctx->at("retries_in_phase"), 2);
  EXPECT_TRUE(ctx->at("gate_result").is_object());
  EXPECT_EQ(ctx->at("gate_result").at("events_recorded"), 7);
  EXPECT_TRUE(ctx->at("recent_activity").is_array());
  EXPECT_EQ(ctx->count("project_id"), 0u);
}

// Records what an unsigned-only submitter is given.
class UnsignedSubmitter : public pellixguard::ErrorNodeSubmitter {
 public:
  base::Result<void> SubmitErrorNodeCommit(const base::Context&, std::string_view projectID, std::string_view sessionID,
                                           std::string_view signerID, std::string_view errorType,
                                           std::string_view description,
                                           const std::map<std::string, json::Value>& context,
                                           int64_t severity) override {
    ++calls;
    // Joins the arguments into one string so that a single comparison checks their values and
    // their order. Each call overwrites the last one, and only the size of the context is kept.
    got = std::string(projectID) + "|" + std::string(sessionID) + "|" + std::string(signerID) + "|" +
          std::string(errorType) + "|" + std::string(description) + "|" + std::to_string(severity);
    contextKeys = context.size();
    return {};
  }
  int calls = 0;
  std::string got;
  size_t contextKeys = 0;
};

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ks = vuz_core::NewKeyStore(tmp_.path() / "keys");
    ASSERT_TRUE(ks.has_value());
    auto s = ks->DefaultSigner();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // The signer exists only once the key store has made it, hence the optional that is filled
    // here. The tests dereference it freely, relying on the assertions above.
    signer_.emplace(std::move(*s));
    pack_ = Build(FailedState(), Abort("gate failed twice"), nullptr, {"last"});
    pack_.ProjectID = "proj-1";
    // With the recovery count of 1 from FailedState this is 1 of 2, which gives the severity of 4
    // expected below.
    pack_.RecoveryCycleCap = 2;
  }
  base::fs::TempDir tmp_;
  std::optional<vuz_core::Signer> signer_;
  ErrorProofPack pack_;
};

TEST_F(SubmitTest, RefusesWithoutSignerOrIdsAndSkipsWithoutSubmitter) {
  UnsignedSubmitter sub;
  const auto ctx = base::Context::Background();
  // The missing submitter is looked at before the signer, so having nowhere to send the pack
  // counts as success even when the signer is null too.
  EXPECT_TRUE(Submit(ctx, nullptr, nullptr, pack_).has_value());
  EXPECT_EQ(Submit(ctx, &sub, nullptr, pack_).error().Text(), "error pack signer is nil");
  ErrorProofPack noProject = pack_;
  noProject.ProjectID.clear();
  EXPECT_EQ(Submit(ctx, &sub, &*signer_, noProject).error().Text(),
            "error pack project_id and session_id are required");
  ErrorProofPack noSession = pack_;
  noSession.SessionID.clear();
  EXPECT_EQ(Submit(ctx, &sub, &*signer_, noSession).error().Text(),
            "error pack project_id and session_id are required");
  // The refusals all happen before the submitter is called.
  EXPECT_EQ(sub.calls, 0);
}

TEST_F(SubmitTest, UnsignedSubmitterGetsNoSignature) {
  UnsignedSubmitter sub;
  ASSERT_TRUE(Submit(base::Context::Background(), &sub, &*signer_, pack_).has_value());
  EXPECT_EQ(sub.calls, 1);
  // The description is the phase, a colon and the failure reason.
  EXPECT_EQ(sub.got, "proj-1|session_1|" + signer_->KeyID() +
                         "|supervisor.gate_failed|implement: gate failed twice|4");
  // A pack with every part set has 19 keys. This one has no watchdog verdict and no evidence hash,
  // which leaves 17.
  EXPECT_EQ(sub.contextKeys, 17u);
}

TEST_F(SubmitTest, SignedPackReachesTheGraphServiceAndVerifies) {
  auto srv = testsupport::FakeHttpServer::Start();
  srv->On("POST", "/wqz/errors/commit", {testsupport::Reply::Json(200, "{}")});
  config::ServiceConfig cfg;
  cfg.URL = srv->url();
  cfg.Timeout = std::chrono::seconds(10);
  cfg.Enabled = true;
  auto client = core::NewZUDUVEvavaClient(cfg, std::make_shared<base::log::Logger>(stderr, base::log::Level::kError));
  GraphSubmitter sub(*client);
  auto r = Submit(base::Context::Background(), &sub, &*signer_, pack_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].body).value();
  EXPECT_EQ(body.at("schema_version"), "talmo.error-node-commit.v1");
  EXPECT_EQ(body.at("project_id"), "proj-1");
  EXPECT_EQ(body.at("session_id"), "session_1");
  EXPECT_EQ(body.at("signer_id"), signer_->KeyID());
  // The signed commit names two keys: signer_id carries KeyID, as in the unsigned case, and
  // signing_key_id carries PublicKeyID.
  EXPECT_EQ(body.at("signing_key_id"), signer_->PublicKeyID());
  EXPECT_EQ(body.at("error_type"), "supervisor.gate_failed");
  EXPECT_EQ(body.at("description"), "implement: gate failed twice");
  EXPECT_EQ(body.at("severity"), 4);
  EXPECT_EQ(body.at("context").at("failure_reason"), "gate failed twice");
  // The signature is the project key's Ed25519 signature of the pack's compact JSON.
  auto sig = base::encoding::Base64Decode(body.at("signature").get<std::string>());
  ASSERT_TRUE(sig.has_value());
  // Encoding the pack again here must give the very bytes that were signed, so EncodePack has to
  // produce the same text for the same pack each time. The extra space in the next check shows
  // that one added byte is enough to break the signature.
  EXPECT_TRUE(base::crypto::Ed25519Verify(signer_->Public(), EncodePack(pack_).value(), *sig));
  EXPECT_FALSE(base::crypto::Ed25519Verify(signer_->Public(), EncodePack(pack_).value() + " ", *sig));
}

TEST_F(SubmitTest, GraphServiceRefusalComesBack) {
  auto srv = testsupport::FakeHttpServer::Start();
  // An HTTP 500 must come back from Submit as an error and not be swallowed. Only the prefix is
  // compared, which leaves the rest of the message free to change.
  srv->On("POST", "/wqz/errors/commit", {testsupport::Reply::Json(500, R"({"error":"down"})")});
  config::ServiceConfig cfg;
  cfg.URL = srv->url();
  cfg.Timeout = std::chrono::seconds(10);
  cfg.Enabled = true;
  auto client = core::NewZUDUVEvavaClient(cfg, std::make_shared<base::log::Logger>(stderr, base::log::Level::kError));
  GraphSubmitter sub(*client);
  auto r = Submit(base::Context::Background(), &sub, &*signer_, pack_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to commit error node: ")) << r.error().Text();
}

}  // namespace
}  // namespace talmo::supervisor::errorpack
