/*
 * Pins down the JSON text a supervisor State is saved as, the shorter instance view made from it,
 * and the swapping of the current clock. Most cases compare against literal text, so a change in
 * key order, spacing, number form or time format fails here. DecodeState and EncodeState are run
 * against each other to show that reading and rewriting a checkpoint changes nothing. Cases that
 * need a known time install a FakeClock through ScopedClock, which puts the former clock back at
 * the end of its scope.
 */
#include "supervisor/core/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/time.h"
#include "supervisor/core/clock.h"

namespace talmo::supervisor {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T10:00:00.5Z
const base::SysTime kStateT0 = base::SysTime(std::chrono::seconds(1772359200) + 500ms);

// Every member set, as a checkpoint holds it.
constexpr std::string_view kFullCheckpoint = R"({
  "instance_id": "supervisor_1a2b3c4d",
  "session_id": "session_20260301T100000Z_0a1b2c3d",
  "current_phase": "develop",
  "previous_phase": "plan_review",
  "lifecycle_status": "running",
  "loop_iterations": {
    "development_analysis_iteration": 0,
    "iteration": 1
  },
  "recovery_cycle_count": 2,
  "budget_remaining": {
    "development_analysis_iteration": 3,
    "iteration": 4
  },
  "retries_in_phase": 1,
  "last_trigger_event": "gate_failed",
  "last_agent": "claude",
  "agent_chain": [
    "claude",
    "opencode"
  ],
  "last_gate_result": {
    "Passed": false,
    "MissingArtifacts": [
      "diff"
    ],
    "DecisionsRecorded": 0,
    "EventsRecorded": 3
  },
  "last_failure_reason": "unknown phase \"x\"",
  "error_pack_submitted": true,
  "last_agent_session_id": "agent-session-7",
  "interrupted_by_user": true,
  "current_bead_id": "bd-42",
  "started_at": "2026-03-01T10:00:00.5Z",
  "updated_at": "2026-03-01T12:00:00.123456789+02:00",
  "recent_activity": [
    {
      "timestamp": "2026-03-01T10:00:01Z",
      "phase": "develop",
      "event": "phase_enter"
    },
    {
      "timestamp": "2026-03-01T10:00:02.25Z",
      "phase": "develop",
      "agent": "claude",
      "event": "agent_failed",
      "detail": "agent \"claude\" exit code 3"
    }
  ]
})";

// The input doubles as the expected output, so escaped quotes, key order, the two-space indent and
// the fractions of a second all have to survive both directions.
TEST(CheckpointTest, FullStateRoundTripsByteForByte) {
  auto s = DecodeState(kFullCheckpoint);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->CurrentBeadID, "bd-42");
  EXPECT_EQ(s->LastGateResult->MissingArtifacts, std::vector<std::string>{"diff"});
  // The +02:00 offset is 2 * 3600 = 7200 seconds. It has to be kept beside the instant, because a
  // time turned into UTC would be written back with different text.
  EXPECT_EQ(s->UpdatedAt->offset_seconds, 7200);
  EXPECT_EQ(EncodeState(*s, "  "), kFullCheckpoint);
}

TEST(CheckpointTest, FreshStateIsWrittenWithItsRequiredKeysOnly) {
  base::FakeClock clock(kStateT0);
  ScopedClock scoped(clock);
  // NewState takes both timestamps from the current clock, so the fake one has to be in place
  // before this call.
  State s = NewState("supervisor_1a2b3c4d", "session_x", policy::DefaultPolicy());
  // Unset members such as last_agent, agent_chain and recent_activity leave no key behind, while
  // previous_phase is written even when empty. The budgets 3 and 5 come from the default policy.
  const std::string want = R"({
  "instance_id": "supervisor_1a2b3c4d",
  "session_id": "session_x",
  "current_phase": "monitor",
  "previous_phase": "",
  "lifecycle_status": "running",
  "loop_iterations": {
    "development_analysis_iteration": 0,
    "iteration": 0
  },
  "recovery_cycle_count": 0,
  "budget_remaining": {
    "development_analysis_iteration": 3,
    "iteration": 5
  },
  "retries_in_phase": 0,
  "started_at": "2026-03-01T10:00:00.5Z",
  "updated_at": "2026-03-01T10:00:00.5Z"
})";
  const std::string text = EncodeState(s, "  ");
  EXPECT_EQ(text, want);
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeState(*back, "  "), want);
}

// A list that was never set is written as null, not as [] and not left out, and it must still be
// unset after reading.
TEST(CheckpointTest, GateResultWithoutMissingListIsNull) {
  State s;
  s.LastGateResult = GateResult{false, std::nullopt, 1, 2};
  const std::string text = EncodeState(s);
  EXPECT_NE(text.find(R"("last_gate_result":{"Passed":false,"MissingArtifacts":null,"DecisionsRecorded":1,"EventsRecorded":2})"),
            std::string::npos)
      << text;
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EncodeState(*back), text);
}

// One map is null and the other has no key at all. Both decode to an empty map, which is then
// written as {} and not as null.
TEST(CheckpointTest, NullCounterMapsReadAsEmpty) {
  auto s = DecodeState(R"({"current_phase": "plan", "loop_iterations": null, "lifecycle_status": "running"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->LoopIterations.empty());
  EXPECT_TRUE(s->BudgetRemaining.empty());
  EXPECT_NE(EncodeState(*s).find(R"("loop_iterations":{})"), std::string::npos);
}

// Each text breaks one thing: a string for an integer, an unreadable time, an object for an array,
// a fraction for a counter, an array at the top level, and input that ends early.
TEST(CheckpointTest, DamagedCheckpointsFail) {
  for (std::string_view text : {R"({"retries_in_phase": "1"})", R"({"started_at": "yesterday"})",
                                R"({"recent_activity": {}})", R"({"budget_remaining": {"iteration": 1.5}})", "[]",
                                "{"}) {
    EXPECT_FALSE(DecodeState(text).has_value()) << text;
  }
}

TEST(InstanceViewTest, GoldenForm) {
  auto s = DecodeState(kFullCheckpoint);
  ASSERT_TRUE(s.has_value());
  s->RecentActivity.resize(1);
  EXPECT_EQ(EncodeInstanceView(NewInstanceView(*s)),
            R"({"instance_id":"supervisor_1a2b3c4d","session_id":"session_20260301T100000Z_0a1b2c3d",)"
            R"("lifecycle_status":"running","current_phase":"develop","previous_phase":"plan_review",)"
            R"("recent_activity":[{"timestamp":"2026-03-01T10:00:01Z","phase":"develop","event":"phase_enter"}],)"
            R"("budget_remaining":{"development_analysis_iteration":3,"iteration":4},)"
            R"("loop_iterations":{"development_analysis_iteration":0,"iteration":1},"recovery_cycles":2,)"
            R"("retries_in_phase":1,"updated_at":"2026-03-01T12:00:00.123456789+02:00",)"
            R"("started_at":"2026-03-01T10:00:00.5Z"})");

  // A default State shows how the view differs from the checkpoint: an empty previous_phase is
  // left out, missing activity becomes null, and unset times print as year 1.
  State bare;
  EXPECT_EQ(EncodeInstanceView(NewInstanceView(bare)),
            R"({"instance_id":"","session_id":"","lifecycle_status":"","current_phase":"","recent_activity":null,)"
            R"("budget_remaining":{},"loop_iterations":{},"recovery_cycles":0,"retries_in_phase":0,)"
            R"("updated_at":"0001-01-01T00:00:00Z","started_at":"0001-01-01T00:00:00Z"})");
}

TEST(ClockTest, ScopedClockRestoresTheSystemClock) {
  base::Clock* before = &CurrentClock();
  {
    base::FakeClock clock(kStateT0);
    ScopedClock scoped(clock);
    EXPECT_EQ(CurrentClock().Now(), kStateT0);
  }
  // Compares addresses, so the very same clock object has to be current again, not just an equal
  // one.
  EXPECT_EQ(&CurrentClock(), before);
  EXPECT_EQ(SecondsDuration(5), 5s);
  // The smallest int64 count of seconds times 10^9 does not fit in 64-bit nanoseconds, so the
  // result stops at the minimum instead of wrapping round.
  EXPECT_EQ(SecondsDuration(std::numeric_limits<int64_t>::min()), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace talmo::supervisor
