/*
 * Checks Step, which takes a policy, a state and an event and returns a new state with the action
 * to carry out, and CheckGate, which measures evidence against a phase's requirements. Step
 * performs nothing itself: an advance names the next phase, and the state moves there when a
 * phase_enter event is fed back, which is why several tests alternate failures with entries.
 * Neither NewState nor Step takes a clock, so the fixture installs a fake one that fixes the times
 * they record. One table covers the single transitions; the tests after it follow values over
 * several steps or push one rule to its limit.
 */
#include "supervisor/core/reducer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "supervisor/core/clock.h"

namespace talmo::supervisor {
namespace {

using namespace std::chrono_literals;
using policy::Phase;
using policy::Policy;
using Strings = std::vector<std::string>;

// 2026-03-01T10:00:00.5Z
const base::SysTime kT0 = base::SysTime(std::chrono::seconds(1772359200) + 500ms);

// backoff is in seconds. With the default of 0 retries, the first counted failure already uses up
// the phase's attempts.
Phase Ph(std::string name, std::string kind, policy::RouteSpec route, int64_t maxRetries = 0, int64_t backoff = 0) {
  Phase p;
  p.Name = std::move(name);
  p.Kind = std::move(kind);
  p.Route = std::move(route);
  p.Retry = {maxRetries, backoff};
  return p;
}

// a (chain x, y, z; 2 retries, 5 s) -> b (review, chain x) -> done; c has no chain and no
// failure route; open has no routes at all (a graph validation would refuse; the reducer copes).
Policy TestPolicy() {
  Policy p;
  // The routes are given in the order success, failure, requested changes. Phase a leaves the
  // third empty, so a review there falls back to its failure route.
  p.Phases = {
      Ph("a", "plan", {"b", "fail_to", "", ""}, 2, 5),
      Ph("b", "review", {"done", "a", "a", ""}, 1, 3),
      Ph("c", "develop", {"done", "", "", ""}),
      Ph("fail_to", "develop", {"done", "", "", ""}),
      Ph("open", "develop", {}),
      Ph("done", "terminal", {}),
  };
  // iter allows 2 and counts passed gates of phase b; free is not tracked, so its budget of 1
  // stays untouched.
  p.LoopCounters = {{"iter", 2, true, "b"}, {"free", 1, false, ""}};
  p.AgentChains = {{"a", {"x", "y", "z"}}, {"b", {"x"}}};
  p.RecoveryCycleCap = 3;
  return p;
}

// clock_ is declared before scoped_, which refers to it and so must be built after it and
// destroyed before it.
class ReducerTest : public ::testing::Test {
 protected:
  ReducerTest() : clock_(kT0), scoped_(clock_) {}
  base::FakeClock clock_;
  ScopedClock scoped_;
};

// Filled by position in the table, so the field order matters. phase is where the action points,
// while current is where the state stands afterwards; on an advance they differ, as in phase "b"
// with current "a".
struct Expect {
  std::string action;
  std::string phase;
  std::string agent;
  std::chrono::nanoseconds backoff{0};
  std::string reason;
  std::string released;  // bead id released; empty: the claim is kept
  std::string status = "running";
  std::string current;
  int64_t retries = 0;
  int64_t recovery = 0;
  std::string failure;  // LastFailureReason afterwards
  std::string logged;   // event of the newest activity entry; empty: nothing logged
};

// setup changes a fresh state that already holds the claim bd-1, so a case spells out only what
// differs.
struct Case {
  std::string what;
  std::function<void(State&)> setup;
  StepEvent event;
  Expect want;
};

// The event's gate result stays at its default; tests that need one set it afterwards.
StepEvent Ev(std::string_view kind, std::string phase = {}, std::string agent = {}, std::string detail = {}) {
  return StepEvent{std::string(kind), std::move(phase), std::move(agent), std::move(detail), {}};
}

// Captures by value, because the returned function is stored in the table and called after the
// arguments are gone.
auto At(std::string phase, int64_t retries = 0, int64_t recovery = 0) {
  return [=](State& s) {
    s.CurrentPhase = phase;
    s.RetriesInPhase = retries;
    s.RecoveryCycleCount = recovery;
  };
}

// A counted failure raises the phase's retries and the recovery count together. In phase a, with 2
// retries, the first failure gives 1 and 1 and backs off for 5 s. From 1 and 1, the next gives 2
// and 2: the retries are used up, so the run fails over and retries return to 0. The failure route
// is tried before the cap, so a recovery count going from 7 to 8 still advances, whereas 2 to 3
// with retries left aborts. An agent with a successor in its chain counts nothing: y hands over to
// z.
TEST_F(ReducerTest, EveryTransition) {
  // The claim is kept while work goes on in the phase (spawn_agent, enter_phase, none) and when a
  // gate passes in a terminal phase; the other outcomes here release it, a back-off included.
  // Aborts differ in the status they leave: an unknown phase leaves "running" and logs nothing,
  // the session ceiling sets "aborted", and the rest set "failed". Budgets are tested on a passed
  // gate even outside the counter's own phase, and a counter missing from the state is taken as
  // spent.
  const std::vector<Case> cases = {
      // Phase entry.
      {"enter an unknown phase", At("a"), Ev(kEventPhaseEnter, "nope"),
       {"abort", "", "", 0s, R"(unknown phase "nope")", "bd-1", "running", "a", 0, 0, R"(unknown phase "nope")", ""}},
      {"enter the terminal phase", At("a", 1), Ev(kEventPhaseEnter, "done"),
       {"complete", "done", "", 0s, "", "bd-1", "complete", "done", 0, 0, "", "phase_enter"}},
      {"enter a phase with a chain", At("c", 1), Ev(kEventPhaseEnter, "a"),
       {"spawn_agent", "a", "x", 0s, "", "", "running", "a", 0, 0, "", "phase_enter"}},
      {"enter a phase without a chain", At("a"), Ev(kEventPhaseEnter, "c"),
       {"enter_phase", "c", "", 0s, "", "", "running", "c", 0, 0, "", "phase_enter"}},
      {"re-enter the current phase after a back-off: its retries stay", At("a", 1, 1), Ev(kEventPhaseEnter, "a"),
       {"spawn_agent", "a", "x", 0s, "", "", "running", "a", 1, 1, "", "phase_enter"}},
      // Passed gates.
      {"gate passed, current phase unknown", At("ghost"), Ev(kEventGatePassed),
       {"abort", "", "", 0s, "current phase not in policy", "bd-1", "running", "ghost", 0, 0,
        "current phase not in policy", ""}},
      {"gate passed in a terminal phase keeps the claim", At("done"), Ev(kEventGatePassed),
       {"complete", "done", "", 0s, "", "", "complete", "done", 0, 0, "", "gate_passed"}},
      {"gate passed with nowhere to go", At("open"), Ev(kEventGatePassed),
       {"complete", "open", "", 0s, "", "bd-1", "complete", "open", 0, 0, "", "gate_passed"}},
      {"gate passed advances, retries unchanged", At("a", 1, 1), Ev(kEventGatePassed),
       {"advance", "b", "", 0s, "", "bd-1", "running", "a", 1, 1, "", "gate_passed"}},
      {"gate passed spending the last budget unit", [](State& s) { At("b")(s); s.BudgetRemaining["iter"] = 1; },
       Ev(kEventGatePassed),
       {"abort", "", "", 0s, "budget exhausted", "bd-1", "failed", "b", 0, 0, "budget exhausted", "gate_passed"}},
      {"gate passed with a budget counter missing from the state",
       [](State& s) { At("a")(s); s.BudgetRemaining.erase("iter"); }, Ev(kEventGatePassed),
       {"abort", "", "", 0s, "budget exhausted", "bd-1", "failed", "a", 0, 0, "budget exhausted", "gate_passed"}},
      {"gate passed with the recovery cap reached", At("a", 0, 3), Ev(kEventGatePassed),
       {"abort", "", "", 0s, "recovery cycle cap exceeded", "bd-1", "failed", "a", 0, 3,
        "recovery cycle cap exceeded", "gate_passed"}},
      // Failed gates.
      {"gate failed, current phase unknown", At("ghost"), Ev(kEventGateFailed),
       {"abort", "", "", 0s, "current phase not in policy", "bd-1", "running", "ghost", 0, 0,
        "current phase not in policy", ""}},
      {"first gate failure backs off", At("a"), Ev(kEventGateFailed, "", "", "missing artifacts: [plan]"),
       {"backoff", "a", "", 5s, "gate failed, retrying", "bd-1", "running", "a", 1, 1, "", "gate_failed"}},
      {"gate failure using up the retries fails over", At("a", 1, 1), Ev(kEventGateFailed),
       {"advance", "fail_to", "", 0s, "max retries exceeded, failing over", "bd-1", "running", "a", 0, 2, "",
        "gate_failed"}},
      {"failing over does not test the recovery cap", At("a", 1, 7), Ev(kEventGateFailed),
       {"advance", "fail_to", "", 0s, "max retries exceeded, failing over", "bd-1", "running", "a", 0, 8, "",
        "gate_failed"}},
      {"gate failure with no retries and no failure route", At("c"), Ev(kEventGateFailed),
       {"abort", "", "", 0s, "max retries exceeded with no failover route", "bd-1", "failed", "c", 1, 1,
        "max retries exceeded with no failover route", "gate_failed"}},
      {"gate failure reaching the recovery cap while retries remain", At("a", 0, 2), Ev(kEventGateFailed),
       {"abort", "", "", 0s, "recovery cycle cap exceeded", "bd-1", "failed", "a", 1, 3,
        "recovery cycle cap exceeded", "gate_failed"}},
      // Failed agents.
      {"agent failed, current phase unknown", At("ghost"), Ev(kEventAgentFailed, "", "x"),
       {"abort", "", "", 0s, "current phase not in policy", "bd-1", "running", "ghost", 0, 0,
        "current phase not in policy", ""}},
      {"an earlier agent of the chain falls back to the next", At("a"), Ev(kEventAgentFailed, "", "y", "boom"),
       {"spawn_agent", "a", "z", 0s, "agent failed, falling back", "", "running", "a", 0, 0, "", "agent_failed"}},
      {"the chain's last agent counts a retry", At("a"), Ev(kEventAgentFailed, "", "z"),
       {"backoff", "a", "", 5s, "agent failed, retrying same chain", "bd-1", "running", "a", 1, 1, "",
        "agent_failed"}},
      {"an agent outside the chain counts a retry", At("a"), Ev(kEventAgentFailed, "", "w"),
       {"backoff", "a", "", 5s, "agent failed, retrying same chain", "bd-1", "running", "a", 1, 1, "",
        "agent_failed"}},
      {"an exhausted chain fails over", At("a", 1), Ev(kEventAgentFailed, "", "z"),
       {"advance", "fail_to", "", 0s, "chain exhausted, failing over", "bd-1", "running", "a", 0, 1, "",
        "agent_failed"}},
      {"an exhausted chain with no failure route", At("c"), Ev(kEventAgentFailed, "", "x"),
       {"abort", "", "", 0s, "agent chain exhausted with no failover", "bd-1", "failed", "c", 1, 1,
        "agent chain exhausted with no failover", "agent_failed"}},
      // Interrupts, reviews, the ceiling, other kinds.
      {"user interrupt", At("a"), Ev(kEventUserInterrupt),
       {"none", "", "", 0s, "interrupted, checkpoint saved", "", "paused", "a", 0, 0, "", "user_interrupt"}},
      {"review requests changes", At("b"), Ev(kEventReviewRequestChanges, "", "", "needs tests"),
       {"advance", "a", "", 0s, "review requested changes", "bd-1", "running", "b", 0, 1, "",
        "review_request_changes"}},
      {"review requests changes, falling back to the failure route", At("a"), Ev(kEventReviewRequestChanges),
       {"advance", "fail_to", "", 0s, "review requested changes", "bd-1", "running", "a", 0, 1, "",
        "review_request_changes"}},
      {"review requests changes with no route", At("c"), Ev(kEventReviewRequestChanges),
       {"abort", "", "", 0s, "review requested changes but no route defined", "bd-1", "failed", "c", 0, 0,
        "review requested changes but no route defined", "review_request_changes"}},
      {"review requests changes reaching the recovery cap", At("b", 0, 2), Ev(kEventReviewRequestChanges),
       {"abort", "", "", 0s, "recovery cycle cap exceeded", "bd-1", "failed", "b", 0, 3,
        "recovery cycle cap exceeded", "review_request_changes"}},
      {"review with the current phase unknown", At("ghost"), Ev(kEventReviewRequestChanges),
       {"abort", "", "", 0s, "current phase not in policy", "bd-1", "running", "ghost", 0, 0,
        "current phase not in policy", ""}},
      {"session ceiling exceeded", At("b"), Ev(kEventSessionCeilingExceeded),
       {"abort", "b", "", 0s, "session ceiling exceeded", "bd-1", "aborted", "b", 0, 0, "session ceiling exceeded",
        "session_ceiling_exceeded"}},
      {"an event of another kind", At("a", 1, 1), Ev("tick"),
       {"none", "", "", 0s, "", "", "running", "a", 1, 1, "", ""}},
  };

  const Policy pol = TestPolicy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    State in = NewState("supervisor_abcd1234", "session_x", pol);
    in.CurrentBeadID = "bd-1";
    c.setup(in);
    // Taken after setup, so the comparison below sees just what this step added.
    const size_t logged = in.RecentActivity.size();
    auto [out, act] = Step(pol, in, c.event);
    const Expect& w = c.want;
    EXPECT_EQ(act.Kind, w.action);
    EXPECT_EQ(act.Phase, w.phase);
    EXPECT_EQ(act.Agent, w.agent);
    EXPECT_EQ(act.Backoff, w.backoff);
    EXPECT_EQ(act.Reason, w.reason);
    // One expected field drives three checks: the release flag, the bead id in the action, and the
    // claim being cleared from the new state.
    EXPECT_EQ(act.ReleaseClaim, !w.released.empty());
    EXPECT_EQ(act.BeadID, w.released);
    EXPECT_EQ(out.CurrentBeadID, w.released.empty() ? "bd-1" : "");
    EXPECT_EQ(out.LifecycleStatus, w.status);
    EXPECT_EQ(out.CurrentPhase, w.current);
    EXPECT_EQ(out.RetriesInPhase, w.retries);
    EXPECT_EQ(out.RecoveryCycleCount, w.recovery);
    EXPECT_EQ(out.LastFailureReason, w.failure);
    // Holds for ignored kinds and for aborts on an unknown phase as well: the trigger is stamped
    // whatever the outcome.
    EXPECT_EQ(out.LastTriggerEvent, c.event.Kind);
    if (w.logged.empty()) {
      EXPECT_EQ(out.RecentActivity.size(), logged);
    } else {
      // ASSERT, because back() on an empty list is undefined. A failure here ends the whole table,
      // not just this case.
      ASSERT_EQ(out.RecentActivity.size(), logged + 1);
      EXPECT_EQ(out.RecentActivity.back().Event, w.logged);
    }
    // The caller's state is untouched.
    EXPECT_EQ(in.CurrentBeadID, "bd-1");
  }
}

TEST_F(ReducerTest, PhaseEntryRecordsPhasesAndChains) {
  const Policy pol = TestPolicy();
  State s = NewState("i", "s", pol);
  s.CurrentPhase = "c";
  auto [a, act] = Step(pol, s, Ev(kEventPhaseEnter, "a"));
  EXPECT_EQ(a.PreviousPhase, "c");
  EXPECT_EQ(a.AgentChain, (Strings{"x", "y", "z"}));
  // The entry names the phase entered, not the one left.
  EXPECT_EQ(a.RecentActivity.back().Phase, "a");
  // A phase without a chain clears the old one, so agents of the previous phase cannot be taken
  // for its own.
  auto [c, act2] = Step(pol, a, Ev(kEventPhaseEnter, "c"));
  EXPECT_TRUE(c.AgentChain.empty());
  // Starts from a, not c, because a chain must be present to show that it is kept.
  auto [done, act3] = Step(pol, a, Ev(kEventPhaseEnter, "done"));
  EXPECT_EQ(done.AgentChain, (Strings{"x", "y", "z"}));  // a terminal entry keeps the last chain
}

TEST_F(ReducerTest, EveryStepStampsTimeTriggerAndAgent) {
  const Policy pol = TestPolicy();
  State s = NewState("i", "s", pol);
  s.LastAgent = "earlier";
  clock_.Advance(90s);
  // "tick" is a kind with no transition, so what changes here is the stamping common to all
  // events.
  auto [out, act] = Step(pol, s, Ev("tick"));
  EXPECT_EQ(out.UpdatedAt->time, kT0 + 90s);
  EXPECT_EQ(out.StartedAt->time, kT0);
  EXPECT_EQ(out.LastAgent, "earlier");  // an event without an agent keeps the last one
  auto [named, act2] = Step(pol, out, Ev("tick", "", "y"));
  EXPECT_EQ(named.LastAgent, "y");
  EXPECT_TRUE(named.RecentActivity.empty());
}

TEST_F(ReducerTest, FailedGateIsRememberedWithItsText) {
  const Policy pol = TestPolicy();
  State s = NewState("i", "s", pol);

  StepEvent countsShort = Ev(kEventGateFailed, "", "", "insufficient evidence: decisions=0 events=1");
  // The form a gate takes when its counts fall short: no list of missing classes, just 0 decisions
  // and 1 event.
  countsShort.Gate = GateResult{false, std::nullopt, 0, 1};
  auto [a, act] = Step(pol, s, countsShort);
  ASSERT_TRUE(a.LastGateResult.has_value());
  // Without a missing list the event's text takes its place, so the reason is not lost. The counts
  // are stored as 0 and 0; the 1 event survives only inside the text.
  EXPECT_EQ(*a.LastGateResult, (GateResult{false, Strings{"insufficient evidence: decisions=0 events=1"}, 0, 0}));
  EXPECT_EQ(a.RecentActivity.back().Detail, "insufficient evidence: decisions=0 events=1");

  StepEvent missing = Ev(kEventGateFailed, "", "", "missing artifacts: [plan]");
  missing.Gate = GateResult{false, Strings{"plan"}, 2, 3};
  auto [b, act2] = Step(pol, s, missing);
  // With a list present, the result is stored as it came, counts 2 and 3 included.
  EXPECT_EQ(*b.LastGateResult, missing.Gate);

  // Starts from s, which holds no gate result, so this shows that a pass stores none.
  auto [c, act3] = Step(pol, s, Ev(kEventGatePassed));
  EXPECT_FALSE(c.LastGateResult.has_value());  // only a failed gate is remembered
}

TEST_F(ReducerTest, RecentActivityKeepsTheLastFive) {
  const Policy pol = TestPolicy();
  State s = NewState("i", "s", pol);
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(1s);
    // x heads the chain of a, the phase a new state starts in, so each failure merely falls back
    // to y. No retry or recovery is counted, and six in a row do not end the run.
    s = Step(pol, s, Ev(kEventAgentFailed, "", "x", "run " + std::to_string(i))).first;
  }
  ASSERT_EQ(s.RecentActivity.size(), 5u);
  // Six entries into five places: "run 0", the oldest, is dropped.
  EXPECT_EQ(s.RecentActivity.front().Detail, "run 1");
  EXPECT_EQ(s.RecentActivity.back().Detail, "run 5");
  EXPECT_EQ(s.RecentActivity.back().Agent, "x");
  // The clock moves 1 s before each step, so the sixth entry carries 6 s.
  EXPECT_EQ(s.RecentActivity.back().Timestamp->time, kT0 + 6s);
}

TEST_F(ReducerTest, BudgetCounterCountsPassedGatesOfItsPhase) {
  const Policy pol = TestPolicy();
  State s = NewState("i", "s", pol);
  // Budgets start at the counters' limits, and the untracked one gets an entry too.
  EXPECT_EQ(s.BudgetRemaining, (std::map<std::string, int64_t>{{"free", 1}, {"iter", 2}}));
  s.CurrentPhase = "b";
  // iter goes from 2 to 1, which still allows the advance. A second pass in b would bring it to 0
  // and abort, so a limit of 2 lets one pass through.
  auto [out, act] = Step(pol, s, Ev(kEventGatePassed));
  EXPECT_EQ(act.Kind, kActionAdvance);
  EXPECT_EQ(act.Phase, "done");
  EXPECT_EQ(out.LoopIterations.at("iter"), 1);
  EXPECT_EQ(out.BudgetRemaining.at("iter"), 1);
  EXPECT_EQ(out.LoopIterations.at("free"), 0);  // not tracked: never counted
  EXPECT_EQ(out.BudgetRemaining.at("free"), 1);
}

// A phase whose gate keeps failing: its retries are reached across back-off re-entries, so the
// phase fails over rather than backing off for ever.
TEST_F(ReducerTest, BackoffReentryReachesTheRetryLimit) {
  Policy pol = TestPolicy();
  // 0 switches the cap off: the first failure below makes the recovery count 1 and still backs
  // off.
  pol.RecoveryCycleCap = 0;
  State s = NewState("i", "s", pol);
  s = Step(pol, s, Ev(kEventPhaseEnter, "a")).first;
  auto [s1, first] = Step(pol, s, Ev(kEventGateFailed));
  ASSERT_EQ(first.Kind, kActionBackoff);
  // Entering the phase the state is already in must keep the retry count. Were it reset to 0, each
  // failure would count as the first and back off again.
  auto [s2, reenter] = Step(pol, s1, Ev(kEventPhaseEnter, "a"));
  ASSERT_EQ(reenter.Kind, kActionSpawnAgent);
  EXPECT_EQ(s2.RetriesInPhase, 1);
  auto [s3, second] = Step(pol, s2, Ev(kEventGateFailed));
  EXPECT_EQ(second.Kind, kActionAdvance);
  EXPECT_EQ(second.Phase, "fail_to");
  EXPECT_EQ(second.Reason, "max retries exceeded, failing over");
  // The failover itself resets the count, without waiting for the next phase to be entered.
  EXPECT_EQ(s3.RetriesInPhase, 0);
}

// The default policy's plan phase (2 retries, cap 3): two failures fail over to plan itself,
// the third failure ends the run at the recovery cap.
TEST_F(ReducerTest, DefaultPolicyPlanPhaseEndsAtTheCap) {
  const Policy pol = policy::DefaultPolicy();
  State s = NewState("i", "s", pol);
  std::vector<std::string> actions;
  s = Step(pol, s, Ev(kEventPhaseEnter, "plan")).first;
  for (int turn = 0; turn < 3; ++turn) {
    // Retries and recovery count run 1 and 1 (back off), 2 and 2 (fail over, retries back to 0),
    // then 1 and 3, where the cap ends the run. The recovery count survives the failover;
    // otherwise plan would route to itself for ever.
    auto [next, act] = Step(pol, s, Ev(kEventGateFailed, "", "", "missing artifacts: [plan]"));
    actions.push_back(act.Kind + ":" + act.Reason);
    // Also runs after the abort of the last turn, so the check below shows that entering a phase
    // does not revive a failed run.
    s = Step(pol, next, Ev(kEventPhaseEnter, "plan")).first;
  }
  EXPECT_EQ(actions, (Strings{"backoff:gate failed, retrying", "advance:max retries exceeded, failing over",
                              "abort:recovery cycle cap exceeded"}));
  EXPECT_EQ(s.LifecycleStatus, "failed");
}

// Normally a passed gate leaves the retries alone, because entering a different phase clears them.
// Here the next entry is into the same phase, which keeps them, so the passing step has to do the
// reset.
TEST_F(ReducerTest, SuccessRoutedBackToItsOwnPhaseStartsFreshAttempts) {
  Policy pol = TestPolicy();
  pol.PhaseByName("c")->Route.OnSuccess = "c";
  // With no loop counters, no budget can end the run instead of the advance under test.
  pol.LoopCounters.clear();
  State s = NewState("i", "s", pol);
  s.CurrentPhase = "c";
  s.RetriesInPhase = 1;
  auto [out, act] = Step(pol, s, Ev(kEventGatePassed));
  EXPECT_EQ(act.Kind, kActionAdvance);
  EXPECT_EQ(act.Phase, "c");
  EXPECT_EQ(out.RetriesInPhase, 0);
}

TEST_F(ReducerTest, HugeBackoffsAndCountersSaturate) {
  Policy pol = TestPolicy();
  // The huge retry limit keeps a single failure on the back-off path. The delay in seconds,
  // multiplied by 1,000,000,000, would overflow 64-bit nanoseconds, so it must stop at the
  // maximum.
  pol.PhaseByName("a")->Retry = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
  // Needed here: a recovery count at the maximum would reach any positive cap and abort before a
  // back-off is returned.
  pol.RecoveryCycleCap = 0;
  State s = NewState("i", "s", pol);
  // One more failure would overflow the signed count, so it has to stay where it is.
  s.RecoveryCycleCount = std::numeric_limits<int64_t>::max();
  auto [out, act] = Step(pol, s, Ev(kEventGateFailed));
  EXPECT_EQ(act.Backoff, std::chrono::nanoseconds::max());
  EXPECT_EQ(out.RecoveryCycleCount, std::numeric_limits<int64_t>::max());
}

// Classes are compared exactly, so "Plan" does not stand for "plan", and missing ones are listed
// in the order the phase requires them. Limits are inclusive: 1 decision and 2 events are just
// enough.
TEST(CheckGateTest, Cases) {
  Phase p;
  p.Verification.RequiredArtifactClasses = {"plan", "diff"};
  p.Verification.RequiredDecisions = 1;
  p.Verification.MinEvents = 2;
  struct Case {
    Strings present;
    int64_t decisions, events;
    // The result is passed, missing classes, decisions, events, with both counts handed back as
    // given. A gate that fails on counts alone has no missing list at all, rather than an empty
    // one.
    GateResult want;
  };
  const std::vector<Case> cases = {
      {{"diff", "plan"}, 1, 2, {true, std::nullopt, 1, 2}},
      {{"diff"}, 5, 9, {false, Strings{"plan"}, 5, 9}},
      {{}, 1, 2, {false, Strings{"plan", "diff"}, 1, 2}},
      {{"Plan", "diff"}, 1, 2, {false, Strings{"plan"}, 1, 2}},
      {{"plan", "diff"}, 0, 2, {false, std::nullopt, 0, 2}},
      {{"plan", "diff"}, 1, 1, {false, std::nullopt, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckGate(p, c.present, c.decisions, c.events), c.want);

  Phase none;
  // A negative requirement is met by 0 decisions, so it acts as no requirement.
  none.Verification.RequiredDecisions = -1;
  EXPECT_EQ(CheckGate(none, {}, 0, 0), (GateResult{true, std::nullopt, 0, 0}));
}

}  // namespace
}  // namespace talmo::supervisor
