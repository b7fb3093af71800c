/*
 * Drives a supervised run through the phases of its policy until its status leaves running or a
 * turn, an interrupt or the session ceiling ends it. Work phases may spawn an agent and then face
 * their gate; monitor phases ask the work graph and choose the next phase. Phase entry, agent
 * failure, gate results, interrupt and ceiling are events for Step, whose new state replaces the
 * caller's and whose action the loop carries out. The callbacks are tested before use, except
 * Wait, which runTurns fills in first. Finish closes every run.
 */
#include "supervisor/loop/loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "base/json.h"
#include "base/json_mapping.h"
#include "base/log.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "beads/beads.h"
#include "supervisor/core/clock.h"
#include "supervisor/core/reducer.h"

namespace talmo::supervisor::loop {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// The ring bounds the lines kept in memory during a long run; an error report takes the newest
// kReportLines of them.
constexpr std::size_t kRingLines = 256;
constexpr std::size_t kReportLines = 20;

// The "beads.monitor" payload: its own keys in alphabetical order, each ready item in the work
// graph's key order (the Bead mapping), since the bytes are hashed into the evidence chain.
struct MonitorPayload {
  std::string error;
  std::string raw;
  std::vector<beads::Bead> ready;
  std::vector<std::string> types;
};

template <class IO>
void mapping(IO& io, MonitorPayload& p) {
  io.record("beads.monitor", json::write_only);
  io.member("error", p.error);
  io.member("raw", p.raw);
  io.member("ready", p.ready);
  io.member("types", p.types);
}

json::Value StringList(const std::vector<std::string>& xs) {
  json::Value v = json::Value::array();
  for (const auto& x : xs) v.push_back(x);
  return v;
}

// An abort ends the run wherever the awaited action would, so callers name just the other one.
bool Ends(std::string_view s, std::string_view a) { return s == a || s == kActionAbort; }

// Outside text (the work-graph tool's errors, a service's reply, an item id) is shown on one line:
// every control, a line feed too, written out visibly, so none starts a line of the supervisor's own.
using base::term::ShowTerminalControls;

// Holds references to the caller's objects and works directly in the caller's State, so it must
// not outlive them. The run's own thread does the work; the watcher in SpawnAgent shares
// ceilingHit_ with it.
class Run {
 public:
  Run(const base::Context& ctx, State& s, const policy::Policy& p, LoopDeps& d, const LoopOptions& o,
      std::ostream& out, std::ostream& err)
      : ctx_(ctx), s_(s), p_(p), d_(d), out_(out), err_(err) {
    // Polls are at least a second apart: an interval of 200ms, or of zero, becomes 1s, so an idle
    // monitor phase cannot spin.
    poll_ = std::max<std::chrono::nanoseconds>(o.PollInterval, 1s);
    if (p.SessionCeiling > 0) ceiling_ = SecondsDuration(p.SessionCeiling);
    // The ceiling counts from here on a monotonic clock, so changes of the wall clock do not move
    // it and time spent in an earlier run is not included.
    start_ = CurrentClock().Monotonic();
  }

  void Go() {
    // The interrupt is looked at before the ceiling, so a cancelled run is stepped as interrupted
    // even when its time is up as well. Each way out of the loop leads to Finish.
    while (s_.LifecycleStatus == kStatusRunning) {
      if (Interrupted() || CeilingPassed()) break;
      if (!Turn()) break;
    }
    Finish();
  }

 private:
  // Applies an event and keeps the new state.
  StepAction Apply(StepEvent ev) {
    auto [ns, act] = Step(p_, s_, ev);
    s_ = std::move(ns);
    return act;
  }

  void Push(std::string line) {
    // The observer sees the line before it is moved into the ring, after which it would be empty.
    if (d_.Observe) d_.Observe(line);
    ring_.push_back(std::move(line));
    if (ring_.size() > kRingLines) ring_.pop_front();
  }

  void Save() {
    if (d_.Save) d_.Save(s_);
  }

  void ReleaseClaim(const StepAction& a) {
    if (!a.ReleaseClaim || a.BeadID.empty()) return;
    Unclaim(a.BeadID);
  }

  void Unclaim(const std::string& id) {
    if (!d_.Unclaim) return;
    // The run's own context may already be cancelled; the release must still reach the tool.
    if (auto r = d_.Unclaim(base::Context::Background(), id); !r) {
      base::log::Default().Info("could not release bead " + ShowTerminalControls(id) + ": " +
                                ShowTerminalControls(r.error().Text()));
      return;
    }
    // The release is recorded once the tool has accepted it. A failed one is just logged, and the
    // run goes on.
    if (d_.Record) {
      json::Value v = json::Value::object();
      v["id"] = id;
      d_.Record("beads.bd_unclaim", json::MarshalSorted(v));
    }
  }

  // A cancelled run pauses: the interrupt is stepped and the claimed item released.
  bool Interrupted() {
    if (!ctx_.Done()) return false;
    if (!interrupted_) {
      interrupted_ = true;
      // Copied before the event is stepped, because the new state may no longer name the item. The
      // flag above makes later calls answer true without stepping or releasing again.
      std::string bead = s_.CurrentBeadID;
      Apply(StepEvent{.Kind = std::string(kEventUserInterrupt)});
      if (!bead.empty()) {
        Unclaim(bead);
        s_.CurrentBeadID.clear();
      }
      err_ << "[talmo supervisor] interrupted; checkpoint saved\n";
    }
    return true;
  }

  std::chrono::nanoseconds Remaining() const {
    // Falls below zero once the ceiling has passed and means something only when ceiling_ is
    // positive. With a ceiling of 60s, 45s after the start it gives 15s.
    return start_ + ceiling_ - CurrentClock().Monotonic();
  }

  bool CeilingPassed() {
    if (ceiling_ <= 0ns || Remaining() > 0ns) return false;
    StepCeiling();
    return true;
  }

  void StepCeiling() {
    StepAction a = Apply(StepEvent{.Kind = std::string(kEventSessionCeilingExceeded)});
    ReleaseClaim(a);
    err_ << "[talmo supervisor] session ceiling of " << base::text::FormatDuration(ceiling_) << " exceeded\n";
  }

  // A pause; false when the run was cancelled during it (the interrupt is then applied).
  bool Pause(std::chrono::nanoseconds d) {
    // A wait is cut to the time left: a backoff of 5m with 2m remaining lasts 2m. The result is
    // still true then, and the loop's own check finds the ceiling passed.
    if (ceiling_ > 0ns) d = std::min(d, std::max(Remaining(), 0ns));
    if (!d_.Wait(ctx_, d) || ctx_.Done()) return !Interrupted();
    return true;
  }

  // One turn; false ends the run.
  bool Turn() {
    const policy::Phase* P = p_.PhaseByName(s_.CurrentPhase);
    if (P == nullptr) return false;
    if (P->Kind == policy::kKindTerminal) {
      s_.LifecycleStatus = std::string(kStatusComplete);
      return false;
    }
    if (P->Kind == policy::kKindMonitor) return Monitor(*P);

    const policy::Phase phase = *P;  // Step may change the current phase; the gate uses this one
    // lastEntered_ decides whether a turn enters the phase or merely checks its gate again.
    // Clearing it makes the next turn enter anew, with another agent if the policy asks for one,
    // even when the phase name is unchanged.
    if (s_.CurrentPhase != lastEntered_) {
      if (d_.PhaseEntered) d_.PhaseEntered(phase.Name);
      out_ << "\n[phase: " << phase.Name << "] kind=" << phase.Kind << "\n";
      auto chain = p_.AgentChainFor(phase.Name);
      if (!chain.empty()) out_ << "  agent chain: " << base::text::FormatList(chain) << "\n";
      StepAction a = Apply(StepEvent{.Kind = std::string(kEventPhaseEnter), .Phase = s_.CurrentPhase});
      if (Ends(a.Kind, kActionComplete)) return false;
      lastEntered_ = s_.CurrentPhase;
      if (a.Kind == kActionSpawnAgent) {
        auto r = SpawnAgent(a);
        // Looked at before the agent's result: the ceiling cancels the agent, and its error would
        // otherwise be stepped as an ordinary agent failure. The interrupt check comes next for
        // the same reason.
        if (ceilingHit_) {
          StepCeiling();
          return false;
        }
        if (Interrupted()) return false;
        if (r) {
          Push("agent " + a.Agent + " completed");
        } else {
          Push("agent " + a.Agent + " failed: " + r.error().Text());
          StepAction f = Apply(StepEvent{
              .Kind = std::string(kEventAgentFailed), .Agent = a.Agent, .Detail = r.error().Text()});
          ReleaseClaim(f);
          if (Ends(f.Kind, kActionComplete)) return false;
          if (f.Kind == kActionAdvance) s_.CurrentPhase = f.Phase;
        }
      }
    }

    GateEvidence ev = d_.Evidence ? d_.Evidence() : GateEvidence{};
    GateResult g = CheckGate(phase, ev.Classes, ev.Decisions, ev.Events);
    if (g.Passed) {
      StepAction a = Apply(StepEvent{.Kind = std::string(kEventGatePassed)});
      ReleaseClaim(a);
      out_ << "  gate: PASSED → " << a.Phase << "\n";
      if (Ends(a.Kind, kActionComplete)) return false;
      if (a.Kind == kActionAdvance) {
        s_.CurrentPhase = a.Phase;
        lastEntered_.clear();
      }
    } else {
      StepAction a = Apply(StepEvent{
          .Kind = std::string(kEventGateFailed), .Detail = formatGateFailure(g), .Gate = g});
      ReleaseClaim(a);
      err_ << "  gate: FAILED — missing=" << base::text::FormatList(g.MissingArtifacts.value_or(std::vector<std::string>{}))
           << " decisions=" << g.DecisionsRecorded << " events=" << g.EventsRecorded << "\n";
      if (a.Kind == kActionBackoff) {
        // With a backoff the phase is entered again after the wait. Without one lastEntered_
        // stays, so the agent is not started again and just the gate is retried. Both save first,
        // so the checkpoint is up to date during the wait.
        if (a.Backoff > 0ns) {
          err_ << "  backing off " << base::text::FormatDuration(a.Backoff) << " before retry\n";
          Save();
          if (!Pause(a.Backoff)) return false;
          lastEntered_.clear();
        } else {
          // No wait asked: the gate is checked again, but not in a tight loop.
          Save();
          if (!Pause(1s)) return false;
        }
      } else if (a.Kind == kActionAdvance) {
        s_.CurrentPhase = a.Phase;
        lastEntered_.clear();
      } else if (a.Kind == kActionAbort) {
        return false;
      }
    }
    Save();
    return true;
  }

  // Records the answer, good or bad, and then routes: ready items lead to OnSuccess, an empty list
  // to OnEmpty, and a failed query leaves the phase as it is. No item is claimed here; that
  // happens in SpawnAgent.
  bool Monitor(const policy::Phase& P) {
    std::string raw;
    base::Result<std::vector<beads::Bead>> ready =
        d_.Ready ? d_.Ready(ctx_, P.Verification.BacklogTypes, &raw)
                 : base::Result<std::vector<beads::Bead>>(base::Fail("work graph unavailable"));
    if (d_.Record) {
      MonitorPayload m{.error = ready ? std::string() : ready.error().Text(),
                       .raw = raw,
                       .ready = ready ? *ready : std::vector<beads::Bead>{},
                       .types = P.Verification.BacklogTypes};
      d_.Record("beads.monitor", json::ToJSON(m));
    }
    // The phase routed to may be the one worked in last. Without this it would count as already
    // entered, and no agent would start for the next item.
    lastEntered_.clear();
    if (!ready) {
      // Cancelling the run can make the query fail, so this is asked before the failure is taken
      // for a missing tool or a passing error.
      if (Interrupted()) return false;
      // Without the tool no poll will ever succeed: pause the run until it is installed.
      if (beads::Unavailable(ready.error())) {
        err_ << "[talmo supervisor] work graph query failed: " << ShowTerminalControls(ready.error().Text())
             << "; install bd with: " << beads::InstallHint() << "; checkpoint saved as paused\n";
        s_.LifecycleStatus = std::string(kStatusPaused);
        return false;
      }
      // A failed query is not work: say so and ask again after the poll interval.
      err_ << "[talmo supervisor] work graph query failed: " << ShowTerminalControls(ready.error().Text())
           << "; retrying in " << base::text::FormatDuration(poll_) << "\n";
      Save();
      return Pause(poll_);
    }
    if (!ready->empty()) {
      s_.CurrentPhase = P.Route.OnSuccess;
      Save();
      return true;
    }
    s_.CurrentPhase = P.Route.OnEmpty;
    const policy::Phase* next = p_.PhaseByName(s_.CurrentPhase);
    // Sets the status at once; the loop in Go then stops without another turn. If OnEmpty leads to
    // a monitor phase instead, the pause below spaces the polls.
    if (next != nullptr && next->Kind == policy::kKindTerminal) s_.LifecycleStatus = std::string(kStatusComplete);
    Save();
    if (next != nullptr && next->Kind == policy::kKindMonitor) return Pause(poll_);
    return true;
  }

  // Succeeds only if the agent ran and exited with 0; any other outcome is an error that Turn
  // steps as an agent failure. Finding no item, or failing to claim it, is not an error: the agent
  // then gets the phase name as its task.
  base::Result<void> SpawnAgent(const StepAction& a) {
    if (d_.AgentKnown && !d_.AgentKnown(a.Agent)) {
      return base::Fail("agent " + base::json::Quote(a.Agent) + " not in registry");
    }
    const policy::Phase* phase = p_.PhaseByName(a.Phase);
    if (phase == nullptr) return base::Fail("phase " + base::json::Quote(a.Phase) + " not in policy");
    std::string task = phase->Name;
    const auto& readyForAgent = d_.AgentReady ? d_.AgentReady : d_.Ready;
    if (!phase->BeadTypes.empty() && readyForAgent) {
      auto ready = readyForAgent(ctx_, phase->BeadTypes, nullptr);
      if (ready && !ready->empty()) {
        const beads::Bead& b = ready->front();
        if (d_.Claim && d_.Claim(ctx_, b.ID)) {
          // Kept in the state so that an interrupt can release the item. An item "x1" titled "Fix
          // parser" gives the task "[x1] Fix parser", followed by a blank line and the description
          // if there is one.
          s_.CurrentBeadID = b.ID;
          task = "[" + b.ID + "] " + b.Title;
          if (!b.Description.empty()) task += "\n\n" + b.Description;
          if (d_.RecordClaim) {
            json::Value v = json::Value::object();
            v["id"] = b.ID;
            v["phase"] = phase->Name;
            v["types"] = StringList(phase->BeadTypes);
            d_.RecordClaim("beads.bd_claim", json::MarshalSorted(v));
          }
        }
      }
    }

    // The agent runs under its own context, cancelled by the run's or when the ceiling passes.
    base::Context agentCtx = base::Context::WithCancel(ctx_);
    // A child of the agent's context: cancelling it stops the watcher without touching the agent,
    // while cancelling the agent or the run ends the watcher's wait too.
    base::Context watchCtx = base::Context::WithCancel(agentCtx);
    std::thread watcher;
    if (ceiling_ > 0ns) {
      std::chrono::nanoseconds left = std::max(Remaining(), 0ns);
      watcher = std::thread([this, agentCtx, watchCtx, left] {
        // Wait returns true when the full time has passed. The second test covers an agent that
        // finished at that same moment, whose run must not be marked as over the ceiling.
        if (d_.Wait(watchCtx, left) && !watchCtx.Done()) {
          ceilingHit_ = true;
          agentCtx.CancelWithCause(base::Error("session ceiling exceeded"));
        }
      });
    }
    base::Result<int> rc = d_.RunAgent ? d_.RunAgent(agentCtx, a, task)
                                       : base::Result<int>(base::Fail("no agent runner"));
    // Cancel comes before join, or the join would last until the ceiling. The join is needed
    // because the watcher uses this object and destroying a joinable std::thread ends the program.
    watchCtx.Cancel();
    if (watcher.joinable()) watcher.join();
    if (!rc) return base::Fail("agent " + base::json::Quote(a.Agent) + " run failed: " + rc.error().Text());
    if (*rc != 0) {
      return base::Fail("agent " + base::json::Quote(a.Agent) + " exit code " + std::to_string(*rc));
    }
    return {};
  }

  void Finish() {
    // Saved before the report is tried, so the final state is kept even if reporting fails or
    // hangs.
    Save();
    const bool failed = s_.LifecycleStatus == kStatusFailed || s_.LifecycleStatus == kStatusAborted;
    if (failed && !s_.ErrorPackSubmitted && p_.ErrorReporting != policy::kReportingOff && d_.Report) {
      std::vector<std::string> lines(ring_.begin(), ring_.end());
      // Keeps the newest lines: of 256 the first 236 are erased and 20 remain.
      if (lines.size() > kReportLines) lines.erase(lines.begin(), lines.end() - kReportLines);
      if (auto r = d_.Report(s_, lines); !r) {
        err_ << "[talmo supervisor] error report unavailable: " << ShowTerminalControls(r.error().Text()) << "\n";
      } else {
        // The flag is set under the submit setting alone. Saved with the state, it keeps a later
        // run from submitting again.
        s_.ErrorPackSubmitted = p_.ErrorReporting == policy::kReportingSubmit;
        Save();
      }
    }
    InstanceView v = NewInstanceView(s_);
    out_ << "\nsupervisor finished: status=" << v.LifecycleStatus << " phase=" << v.CurrentPhase << "\n";
  }

  const base::Context& ctx_;
  State& s_;
  const policy::Policy& p_;
  LoopDeps& d_;
  std::ostream& out_;
  std::ostream& err_;
  std::chrono::nanoseconds poll_{};
  std::chrono::nanoseconds ceiling_{0};
  std::chrono::steady_clock::time_point start_;
  std::string lastEntered_;
  std::deque<std::string> ring_;
  std::atomic<bool> ceilingHit_{false};
  bool interrupted_ = false;
};

}  // namespace

// True when the time ran out and false when the context ended the wait; a replacement for Wait
// must keep to this sense, as Pause and the watcher depend on it.
bool RealWait(const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

std::string formatGateFailure(const GateResult& g) {
  // A list that is absent and one that is empty are treated alike: the gate then failed on its
  // counts, giving for example "insufficient evidence: decisions=1 events=0".
  if (g.MissingArtifacts && !g.MissingArtifacts->empty()) {
    return "missing artifacts: " + base::text::FormatList(*g.MissingArtifacts);
  }
  return "insufficient evidence: decisions=" + std::to_string(g.DecisionsRecorded) +
         " events=" + std::to_string(g.EventsRecorded);
}

void runTurns(const base::Context& ctx, State& s, const policy::Policy& p, LoopDeps& d, const LoopOptions& opts,
              std::ostream& out, std::ostream& err) {
  // Run calls Wait without testing it, so the default must be in place first. It is written into
  // the caller's LoopDeps and stays there after the run.
  if (!d.Wait) d.Wait = RealWait;
  Run(ctx, s, p, d, opts, out, err).Go();
}

}  // namespace talmo::supervisor::loop
