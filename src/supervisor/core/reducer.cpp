/*
 * Works out the supervisor's next state and one action from a policy, the current state and an
 * event; it carries out nothing itself. Step puts the state into a Stepper, stamps it and passes
 * the event to the handler for its kind, which edits the state and sets the action. The clock is
 * read once per step, so the update time and the new activity entry agree. CheckGate stands apart:
 * it compares evidence with a phase's requirements and yields the same kind of result that a
 * failed gate leaves in the state.
 */
#include "supervisor/core/reducer.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "supervisor/core/clock.h"

namespace talmo::supervisor {

namespace {

constexpr size_t kRecentActivity = 5;

// Counters read back from a checkpoint may hold any value; they saturate rather than overflow.
void Increment(int64_t& n) {
  if (n < std::numeric_limits<int64_t>::max()) ++n;
}


// One step's working set: the state being built, the action and the step's time.
struct Stepper {
  const policy::Policy& pol;
  State s;
  StepAction a;
  base::ZonedTime now;

  void log(const std::string& phase, std::string_view event, std::string agent = {}, std::string detail = {}) {
    s.RecentActivity.push_back(ActivityEntry{now, phase, std::move(agent), std::string(event), std::move(detail)});
    // Drops the oldest entries, also when a loaded list was longer: 8 entries plus the new one
    // make 9, and the first 4 go.
    if (s.RecentActivity.size() > kRecentActivity) {
      s.RecentActivity.erase(s.RecentActivity.begin(),
                             s.RecentActivity.end() - static_cast<std::ptrdiff_t>(kRecentActivity));
    }
  }

  // Hands the claimed bead's ID to the action so the caller can give up the claim. The state
  // forgets it at once, so a second call does nothing. The explicit clear is needed because a
  // moved-from string has unspecified content.
  void release() {
    if (s.CurrentBeadID.empty()) return;
    a.ReleaseClaim = true;
    a.BeadID = std::move(s.CurrentBeadID);
    s.CurrentBeadID.clear();
  }

  // A cap of zero or less means no limit. With a cap of 3, the third counted cycle already reaches
  // it.
  bool capReached() const { return pol.RecoveryCycleCap > 0 && s.RecoveryCycleCount >= pol.RecoveryCycleCap; }

  // Sets only these three fields; the agent, back-off and claim fields of the action are left
  // alone, so callers fill them in separately.
  void act(std::string_view kind, std::string phase = {}, std::string reason = {}) {
    a.Kind = std::string(kind);
    a.Phase = std::move(phase);
    a.Reason = std::move(reason);
  }

  void fail(std::string reason) {
    s.LifecycleStatus = std::string(kStatusFailed);
    s.LastFailureReason = reason;
    act(kActionAbort, {}, std::move(reason));
    release();
  }

  // An abort that leaves the status as it is and logs nothing.
  void stop(std::string reason) {
    s.LastFailureReason = reason;
    act(kActionAbort, {}, std::move(reason));
    release();
  }

  // After a counted failure: back off while attempts remain, else fail over, else fail; each
  // outcome with its own reason.
  void retry(const policy::Phase& P, std::string_view retrying, std::string_view failingOver,
             std::string_view failing) {
    // The failure is already counted when this runs: with MaxRetries 3, the first and second
    // failures back off and the third moves on to failover. The recovery cap is tested only before
    // a back-off, so it does not block the failover route.
    if (s.RetriesInPhase < P.Retry.MaxRetries) {
      if (capReached()) return fail("recovery cycle cap exceeded");
      act(kActionBackoff, P.Name, std::string(retrying));
      a.Backoff = SecondsDuration(P.Retry.BackoffSecs);
      release();
    } else if (!P.Route.OnFailure.empty()) {
      // Phase entry resets the count only when the phase changes, so this reset matters if the
      // failure route names the same phase.
      s.RetriesInPhase = 0;
      act(kActionAdvance, P.Route.OnFailure, std::string(failingOver));
      release();
    } else {
      fail(std::string(failing));
    }
  }

  void phaseEnter(const StepEvent& ev) {
    const policy::Phase* target = pol.PhaseByName(ev.Phase);
    // An unknown target leaves the current phase and the lifecycle status untouched.
    if (target == nullptr) return stop("unknown phase " + base::text::Quote(ev.Phase));
    s.PreviousPhase = s.CurrentPhase;
    // Entering the phase already being worked (a back-off re-entry) keeps its failed attempts,
    // so the retry budget is reached and a failing phase fails over instead of looping.
    if (target->Name != s.CurrentPhase) s.RetriesInPhase = 0;
    s.CurrentPhase = target->Name;
    log(target->Name, kEventPhaseEnter);
    if (target->Kind == policy::kKindTerminal) {
      s.LifecycleStatus = std::string(kStatusComplete);
      act(kActionComplete, target->Name);
      release();
      return;
    }
    // Only the first agent is started here; agentFailed moves on to the later ones.
    s.AgentChain = pol.AgentChainFor(target->Name);
    if (!s.AgentChain.empty()) {
      act(kActionSpawnAgent, target->Name);
      a.Agent = s.AgentChain.front();
    } else {
      act(kActionEnterPhase, target->Name);
    }
  }

  void gatePassed(const policy::Phase& P) {
    log(P.Name, kEventGatePassed);
    if (P.Kind == policy::kKindTerminal) {
      s.LifecycleStatus = std::string(kStatusComplete);
      act(kActionComplete, P.Name);
      return;
    }
    // No success route means the work is complete. This comes before the budget and cap checks, so
    // neither can turn a final pass into a failure.
    if (P.Route.OnSuccess.empty()) {
      s.LifecycleStatus = std::string(kStatusComplete);
      act(kActionComplete, P.Name);
      release();
      return;
    }
    // Budgets are charged first and checked afterwards, so a remaining budget of 1 drops to 0 on
    // this pass and the run fails instead of advancing. The check covers every counter that tracks
    // a budget, not just those charged by this phase, and a counter with no budget entry counts as
    // exhausted.
    for (const policy::LoopCounter& c : pol.LoopCounters) {
      if (!c.TracksBudget || c.IncrementOn != P.Name) continue;
      Increment(s.LoopIterations[c.Name]);
      if (auto it = s.BudgetRemaining.find(c.Name); it != s.BudgetRemaining.end() && it->second > 0) --it->second;
    }
    for (const policy::LoopCounter& c : pol.LoopCounters) {
      if (!c.TracksBudget) continue;
      auto it = s.BudgetRemaining.find(c.Name);
      if (it == s.BudgetRemaining.end() || it->second <= 0) return fail("budget exhausted");
    }
    if (capReached()) return fail("recovery cycle cap exceeded");
    // A phase that routes its success back to itself starts a fresh round of attempts: no phase
    // change follows that would reset them.
    if (P.Route.OnSuccess == P.Name) s.RetriesInPhase = 0;
    act(kActionAdvance, P.Route.OnSuccess);
    release();
  }

  void gateFailed(const policy::Phase& P, const StepEvent& ev) {
    // The retry count belongs to the phase and can be reset, while the recovery count runs across
    // phases and is never lowered here.
    Increment(s.RetriesInPhase);
    Increment(s.RecoveryCycleCount);
    log(P.Name, kEventGateFailed, {}, ev.Detail);
    retry(P, "gate failed, retrying", "max retries exceeded, failing over",
          "max retries exceeded with no failover route");
  }

  void agentFailed(const policy::Phase& P, const StepEvent& ev) {
    log(P.Name, kEventAgentFailed, ev.Agent, ev.Detail);
    const std::vector<std::string> chain = pol.AgentChainFor(P.Name);
    auto at = std::find(chain.begin(), chain.end(), ev.Agent);
    // With a chain of a, b, c, a failure of b starts c without using up a retry, and the claim is
    // kept. A failure of c, or of an agent not in the chain, counts as a failed attempt.
    if (at != chain.end() && at + 1 != chain.end()) {
      act(kActionSpawnAgent, P.Name, "agent failed, falling back");
      a.Agent = *(at + 1);
      return;
    }
    Increment(s.RetriesInPhase);
    Increment(s.RecoveryCycleCount);
    retry(P, "agent failed, retrying same chain", "chain exhausted, failing over",
          "agent chain exhausted with no failover");
  }

  void requestChanges(const policy::Phase& P, const StepEvent& ev) {
    // Without a route of its own, a change request follows the failure route.
    const std::string& target = P.Route.OnRequestChanges.empty() ? P.Route.OnFailure : P.Route.OnRequestChanges;
    log(P.Name, kEventReviewRequestChanges, {}, ev.Detail);
    if (target.empty()) return fail("review requested changes but no route defined");
    // Counted before the cap is tested, so with a cap of 3 the request that brings the count to 3
    // fails the run.
    Increment(s.RecoveryCycleCount);
    if (capReached()) return fail("recovery cycle cap exceeded");
    act(kActionAdvance, target, "review requested changes");
    release();
  }
};

}  // namespace

std::pair<State, StepAction> Step(const policy::Policy& p, State s, const StepEvent& ev) {
  Stepper st{p, std::move(s), StepAction{}, base::ZonedTime{CurrentClock().Now(), 0}};
  State& state = st.s;
  state.UpdatedAt = st.now;
  state.LastTriggerEvent = ev.Kind;
  if (!ev.Agent.empty()) state.LastAgent = ev.Agent;
  if (ev.Kind == kEventGateFailed) {
    // A failed gate may carry only a detail text and no missing artifacts. The text then takes the
    // place of the missing list, with both counts zero, so the stored result still shows a reason.
    const bool nothingMissing = !ev.Gate.MissingArtifacts || ev.Gate.MissingArtifacts->empty();
    if (nothingMissing && !ev.Detail.empty()) {
      state.LastGateResult = GateResult{false, std::vector<std::string>{ev.Detail}, 0, 0};
    } else {
      state.LastGateResult = ev.Gate;
    }
  }

  // The current phase, for the kinds that work from it.
  const policy::Phase* P = p.PhaseByName(state.CurrentPhase);
  // These four handlers dereference P, so a current phase absent from the policy must be stopped
  // first. The other kinds work without it.
  const bool needsPhase = ev.Kind == kEventGatePassed || ev.Kind == kEventGateFailed ||
                          ev.Kind == kEventAgentFailed || ev.Kind == kEventReviewRequestChanges;
  if (needsPhase && P == nullptr) {
    st.stop("current phase not in policy");
  } else if (ev.Kind == kEventPhaseEnter) {
    st.phaseEnter(ev);
  } else if (ev.Kind == kEventGatePassed) {
    st.gatePassed(*P);
  } else if (ev.Kind == kEventGateFailed) {
    st.gateFailed(*P, ev);
  } else if (ev.Kind == kEventAgentFailed) {
    st.agentFailed(*P, ev);
  } else if (ev.Kind == kEventUserInterrupt) {
    state.InterruptedByUser = true;
    // A pause keeps the current phase and the claim, unlike the session ceiling below, which
    // releases the claim.
    state.LifecycleStatus = std::string(kStatusPaused);
    st.log(state.CurrentPhase, kEventUserInterrupt, {}, "SIGINT/SIGTERM received");
    st.act(kActionNone, {}, "interrupted, checkpoint saved");
  } else if (ev.Kind == kEventReviewRequestChanges) {
    st.requestChanges(*P, ev);
  } else if (ev.Kind == kEventSessionCeilingExceeded) {
    // fail() is not used because it would set the failed status instead of the aborted one.
    state.LifecycleStatus = std::string(kStatusAborted);
    st.log(state.CurrentPhase, kEventSessionCeilingExceeded, {}, "hard wall-clock cap exceeded");
    state.LastFailureReason = "session ceiling exceeded";
    st.act(kActionAbort, state.CurrentPhase, "session ceiling exceeded");
    st.release();
  }
  return {std::move(st.s), std::move(st.a)};
}

GateResult CheckGate(const policy::Phase& phase, const std::vector<std::string>& presentClasses, int64_t decisions,
                     int64_t events) {
  GateResult g;
  // Starts as passed, and each unmet requirement clears the flag without ending the check, so all
  // missing classes are listed. The list is created only when a class is missing.
  g.Passed = true;
  for (const std::string& cls : phase.Verification.RequiredArtifactClasses) {
    if (std::find(presentClasses.begin(), presentClasses.end(), cls) != presentClasses.end()) continue;
    if (!g.MissingArtifacts) g.MissingArtifacts.emplace();
    g.MissingArtifacts->push_back(cls);
    g.Passed = false;
  }
  // A requirement of zero or less is switched off. A shortfall here adds nothing to the missing
  // list and shows only in the flag and the counts.
  if (phase.Verification.RequiredDecisions > 0 && decisions < phase.Verification.RequiredDecisions) g.Passed = false;
  if (phase.Verification.MinEvents > 0 && events < phase.Verification.MinEvents) g.Passed = false;
  g.DecisionsRecorded = decisions;
  g.EventsRecorded = events;
  return g;
}

}  // namespace talmo::supervisor
