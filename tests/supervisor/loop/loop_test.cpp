/*
 * Drives the supervisor's turn loop through a small policy, with callbacks in place of the work
 * graph, the agent, the gate evidence, the checkpoints and the waiting. A test builds a Harness,
 * replaces the callbacks it cares about, calls Run with a starting phase and then checks the
 * returned state, the saved checkpoints, the waits and the printed lines. With the default
 * callbacks an item is ready and the agent succeeds, but the gate lacks its diff, so a run goes on
 * until something else ends it. Back-off and poll waits move an injected clock instead of
 * sleeping. Cancelling the harness's context stands for the user's interrupt.
 */
#include "supervisor/loop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "beads/beads.h"
#include "supervisor/core/clock.h"
#include "support/scoped_env.h"

namespace talmo::supervisor::loop {
namespace {

using namespace std::chrono_literals;

// One agent phase "work" (chain: fake) whose gate wants a diff, then "done"; a monitor "watch"
// in front that routes to work on ready items and back to itself when empty.
policy::Policy TestPolicy(int64_t backoffSecs, int64_t ceilingSecs) {
  policy::Policy p;
  policy::Phase watch{.Name = "watch", .Kind = std::string(policy::kKindMonitor)};
  watch.Verification.BacklogTypes = {"task"};
  watch.Route.OnSuccess = "work";
  watch.Route.OnEmpty = "watch";
  policy::Phase work{.Name = "work", .Kind = "agent"};
  work.Verification.RequiredArtifactClasses = {"diff"};
  work.Route.OnSuccess = "done";
  // High enough that the retry limit does not end these runs, which leaves the ceiling, a
  // cancellation or a passed gate to do it.
  work.Retry.MaxRetries = 1000000;
  work.Retry.BackoffSecs = backoffSecs;
  work.BeadTypes = {"task"};
  policy::Phase done{.Name = "done", .Kind = std::string(policy::kKindTerminal)};
  // The phases are copied here, so later changes to the local variables would not reach the
  // policy. The monitor must stay first, because MonitorEventPayloadBytes edits Phases[0].
  p.Phases = {watch, work, done};
  p.AgentChains["work"] = {"fake"};
  // A ceiling of 0 means none: ZeroBackoffDoesNotSpin runs for 50 injected seconds with it and
  // ends paused, not aborted.
  p.SessionCeiling = ceilingSecs;
  p.ErrorReporting = "local-only";
  return p;
}

// Members are initialised in the order of declaration and destroyed in reverse. The clock has to
// stay ahead of the ScopedClock built on it, so that it exists first and goes last.
struct Harness {
  base::FakeClock clock{base::SysTime{}};
  ScopedClock scoped{clock};
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  LoopDeps d;
  // Taken by the default callbacks around the vectors they fill; the two counters are atomic and
  // need no lock.
  std::mutex mu;
  std::vector<State> saved;
  std::vector<std::string> unclaimed;
  std::vector<std::chrono::nanoseconds> waits;
  std::atomic<int> gateChecks{0};
  std::atomic<int> agentRuns{0};
  std::ostringstream out, err;

  Harness() {
    // The same item is offered on every query, even after it was claimed, so a retry does not run
    // out of work.
    d.Ready = [](const base::Context&, const std::vector<std::string>&, std::string*) {
      return base::Result<std::vector<beads::Bead>>(std::vector<beads::Bead>{{.ID = "b-1", .Title = "Fix"}});
    };
    d.Claim = [](const base::Context&, std::string_view) { return base::Result<void>(); };
    d.Unclaim = [this](const base::Context&, std::string_view id) {
      std::lock_guard lk(mu);
      unclaimed.emplace_back(id);
      return base::Result<void>();
    };
    d.RunAgent = [this](const base::Context&, const StepAction&, const std::string&) {
      ++agentRuns;
      return base::Result<int>(0);
    };
    // Evidence without classes cannot satisfy the "diff" that the work phase requires, so by
    // default the gate fails and the loop goes into its back-off.
    d.Evidence = [this] {
      ++gateChecks;
      return GateEvidence{};
    };
    d.Save = [this](const State& s) {
      std::lock_guard lk(mu);
      saved.push_back(s);
    };
    // The injected clock moves by each wait; a cancelled run cuts the wait short.
    d.Wait = [this](const base::Context& c, std::chrono::nanoseconds w) {
      {
        std::lock_guard lk(mu);
        waits.push_back(w);
      }
      // A wait is recorded before the cancellation check, so one that is cut short still counts in
      // waits, though the clock does not move for it. False tells the loop that the run was
      // cancelled.
      if (c.Done()) return false;
      clock.Advance(w);
      return !c.Done();
    };
  }

  State Run(const policy::Policy& p, std::string phase) {
    State s = NewState("i", "sess", p);
    s.CurrentPhase = std::move(phase);
    runTurns(ctx, s, p, d, LoopOptions{}, out, err);
    return s;
  }
};

TEST(SupervisorLoop, HungAgentIsStoppedAtTheSessionCeiling) {
  Harness h;
  std::atomic<bool> stopped{false};
  // The agent returns only when its context ends, and the test itself cancels nothing. If the
  // ceiling did not reach the context handed to the agent, this test would hang.
  h.d.RunAgent = [&](const base::Context& c, const StepAction&, const std::string&) {
    c.Wait();  // never exits on its own
    stopped = true;
    return base::Result<int>(base::Fail(c.Err()->Text()));
  };
  State s = h.Run(TestPolicy(5, 60), "work");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(s.LifecycleStatus, kStatusAborted);
  EXPECT_EQ(s.LastFailureReason, "session ceiling exceeded");
  ASSERT_FALSE(h.saved.empty());
  // The last checkpoint must agree with the returned state, so that the abort and its reason are
  // also in what was saved.
  EXPECT_EQ(h.saved.back().LifecycleStatus, kStatusAborted);
  EXPECT_EQ(h.saved.back().LastFailureReason, "session ceiling exceeded");
  // The claimed item is given back.
  EXPECT_EQ(h.unclaimed, std::vector<std::string>{"b-1"});
  EXPECT_NE(h.out.str().find("supervisor finished: status=aborted"), std::string::npos);
}

TEST(SupervisorLoop, CeilingAlsoEndsARunBetweenTurns) {
  Harness h;
  // Every back-off of 30s brings the 60s ceiling nearer; the run aborts instead of backing off for ever.
  State s = h.Run(TestPolicy(30, 60), "work");
  EXPECT_EQ(s.LifecycleStatus, kStatusAborted);
  // Two waits of 30s use up the 60s, which leaves room for a run before each of them and at most
  // one more at the ceiling itself.
  EXPECT_LE(h.agentRuns.load(), 3);
}

TEST(SupervisorLoop, ZeroBackoffDoesNotSpin) {
  Harness h;
  h.d.Wait = [&](const base::Context& c, std::chrono::nanoseconds w) {
    h.waits.push_back(w);
    h.clock.Advance(w);
    // The cancellation on the 50th wait is the sole end of this run, since there is no ceiling and
    // the gate does not pass.
    if (h.waits.size() == 50) h.ctx.Cancel();
    return !c.Done();
  };
  State s = h.Run(TestPolicy(0, 0), "work");
  // At most one gate check per injected second (plus the first).
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(h.clock.Monotonic().time_since_epoch());
  // The 50 waits last at least a second each even though the policy asks for a back-off of 0, so
  // the clock stands at 50 or more and the gate may have been checked 51 times if it stands at
  // exactly 50.
  EXPECT_GE(elapsed.count(), 50);
  EXPECT_LE(h.gateChecks.load(), elapsed.count() + 1);
  for (auto w : h.waits) EXPECT_GE(w, 1s);
  EXPECT_EQ(s.LifecycleStatus, kStatusPaused);
  // With a back-off of 0 the waiting leads to new looks at the gate, not to new runs of the agent.
  EXPECT_EQ(h.agentRuns.load(), 1);
}

// A failed query is neither an empty backlog nor ready work: the phase stays "watch", no agent
// starts, and the error is printed with the delay. The first retry comes after 1s, not after the
// policy's back-off of 5s.
TEST(SupervisorLoop, FailedWorkGraphQueryIsReportedAndRetriedNotWork) {
  Harness h;
  int calls = 0;
  h.d.Ready = [&](const base::Context&, const std::vector<std::string>&, std::string*) {
    if (++calls == 3) h.ctx.Cancel();
    return base::Result<std::vector<beads::Bead>>(base::Fail("bd ready: exit status 1: database locked"));
  };
  State s = h.Run(TestPolicy(5, 0), "watch");
  EXPECT_EQ(h.agentRuns.load(), 0);
  EXPECT_EQ(s.CurrentPhase, "watch");
  EXPECT_EQ(s.LifecycleStatus, kStatusPaused);
  EXPECT_NE(h.err.str().find("work graph query failed: bd ready: exit status 1: database locked; retrying in 1s\n"),
            std::string::npos);
  ASSERT_GE(h.waits.size(), 2u);
  EXPECT_EQ(h.waits[0], 1s);
}

// Without `bd` no later poll can succeed: the run stops at once, paused, and says how to install it.
TEST(SupervisorLoop, MissingWorkGraphToolPausesTheRun) {
  Harness h;
  base::fs::TempDir root{"loop-root"};
  // PATH holds just an empty directory, so the real beads::Ready called below cannot find bd. This
  // makes the test cover the wording of the genuine error.
  testsupport::ScopedEnv path("PATH", root.path().string());
  int calls = 0;
  h.d.Ready = [&](const base::Context& c, const std::vector<std::string>& types, std::string* raw) {
    ++calls;
    return beads::Ready(c, root.path(), types, raw);
  };
  State s = h.Run(TestPolicy(5, 0), "watch");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_EQ(s.LifecycleStatus, kStatusPaused);
  ASSERT_FALSE(h.saved.empty());
  EXPECT_EQ(h.saved.back().LifecycleStatus, kStatusPaused);
  EXPECT_EQ(h.saved.back().CurrentPhase, "watch");
  // The whole error stream is compared, so a second report or a retry notice would fail the test.
  EXPECT_EQ(h.err.str(), "[talmo supervisor] work graph query failed: bd ready: exec: \"bd\": executable file not found "
                         "in $PATH; install bd with: " + beads::InstallHint() + "; checkpoint saved as paused\n");
  EXPECT_NE(h.out.str().find("supervisor finished: status=paused phase=watch"), std::string::npos);
}

// The monitor's empty route leads back to itself, so without a wait the loop would query without
// pause. The interval is 1s and is independent of the back-off of 5s in the policy.
TEST(SupervisorLoop, EmptyMonitorLoopWaitsItsPollInterval) {
  Harness h;
  int calls = 0;
  h.d.Ready = [&](const base::Context&, const std::vector<std::string>&, std::string*) {
    if (++calls == 4) h.ctx.Cancel();
    return base::Result<std::vector<beads::Bead>>(std::vector<beads::Bead>{});
  };
  h.Run(TestPolicy(5, 0), "watch");
  EXPECT_EQ(calls, 4);
  // The fourth query cancels the run and still reports an empty backlog, so its wait is begun and
  // recorded before the loop stops.
  ASSERT_EQ(h.waits.size(), 4u);  // the last one cut short by the cancellation
  for (auto w : h.waits) EXPECT_EQ(w, 1s);
}

// Ctrl+C during each kind of wait ends the run at once, paused, with the claim released.
TEST(SupervisorLoop, InterruptDuringEachWaitEndsTheRun) {
  // The flag claim tells whether the run holds an item when the interrupt comes. An empty monitor
  // has claimed nothing, so there is no release to check.
  struct Case {
    const char* name;
    int64_t backoff;
    const char* phase;
    bool emptyBacklog;
    bool claim;
  };
  for (const Case& c : {Case{"backoff", 5, "work", false, true}, Case{"zero backoff", 0, "work", false, true},
                        Case{"empty monitor", 5, "watch", true, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.emptyBacklog) {
      h.d.Ready = [](const base::Context&, const std::vector<std::string>&, std::string*) {
        return base::Result<std::vector<beads::Bead>>(std::vector<beads::Bead>{});
      };
    }
    h.d.Wait = [&](const base::Context& c2, std::chrono::nanoseconds w) {
      h.waits.push_back(w);
      h.ctx.Cancel();  // the signal arrives during the wait
      return !c2.Done();
    };
    State s = h.Run(TestPolicy(c.backoff, 0), c.phase);
    // A second wait would mean that the loop went on after the first one reported the
    // cancellation.
    EXPECT_EQ(h.waits.size(), 1u);
    EXPECT_EQ(s.LifecycleStatus, kStatusPaused);
    EXPECT_TRUE(s.InterruptedByUser);
    EXPECT_EQ(s.CurrentBeadID, "");
    if (c.claim) {
      EXPECT_EQ(h.unclaimed, std::vector<std::string>{"b-1"});
    }
    ASSERT_FALSE(h.saved.empty());
    EXPECT_EQ(h.saved.back().LifecycleStatus, kStatusPaused);
    EXPECT_NE(h.out.str().find("supervisor finished: status=paused"), std::string::npos);
  }
}

// Takes the full path: the ready item routes watch to work, the agent runs once, the evidence now
// has the "diff" class, and the gate sends the run to the terminal phase.
TEST(SupervisorLoop, PassedGateAdvancesToCompletion) {
  Harness h;
  h.d.Evidence = [&] { return GateEvidence{.Classes = {"diff"}}; };
  State s = h.Run(TestPolicy(5, 0), "watch");
  EXPECT_EQ(s.LifecycleStatus, kStatusComplete);
  EXPECT_EQ(h.agentRuns.load(), 1);
  EXPECT_NE(h.out.str().find("gate: PASSED → done"), std::string::npos);
}

// The agent's name is checked before the claim. In the other order, a run that cannot start its
// agent would take an item out of the backlog for nothing.
TEST(SupervisorLoop, UnknownAgentFailsBeforeAnythingIsClaimed) {
  Harness h;
  int claims = 0;
  std::vector<std::string> observed;
  h.d.Claim = [&](const base::Context&, std::string_view) {
    ++claims;
    return base::Result<void>();
  };
  h.d.AgentKnown = [](std::string_view) { return false; };
  h.d.Observe = [&](const std::string& line) { observed.push_back(line); };
  h.d.Wait = [&](const base::Context& c, std::chrono::nanoseconds) {
    h.ctx.Cancel();  // one turn is enough
    return !c.Done();
  };
  h.Run(TestPolicy(5, 0), "work");
  EXPECT_EQ(claims, 0);
  EXPECT_EQ(h.agentRuns.load(), 0);
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0], "agent fake failed: agent \"fake\" not in registry");
}

TEST(SupervisorLoop, AnAgentPhaseClaimsFromTheAgentsWorkspace) {
  Harness h;
  std::string claimed, task;
  // When AgentReady is set, an agent phase takes its item from there. The default Ready would have
  // offered "b-1", so a claim of "w-7" shows which source was used.
  h.d.AgentReady = [](const base::Context&, const std::vector<std::string>&, std::string*) {
    return base::Result<std::vector<beads::Bead>>(
        std::vector<beads::Bead>{{.ID = "w-7", .Title = "Elsewhere", .Description = "More."}});
  };
  h.d.Claim = [&](const base::Context&, std::string_view id) {
    claimed = id;
    return base::Result<void>();
  };
  h.d.RunAgent = [&](const base::Context&, const StepAction&, const std::string& t) {
    task = t;
    return base::Result<int>(0);
  };
  h.d.Evidence = [] { return GateEvidence{.Classes = {"diff"}}; };
  h.Run(TestPolicy(5, 0), "work");
  EXPECT_EQ(claimed, "w-7");
  // The task text is the id in brackets, the title, a blank line and the description.
  EXPECT_EQ(task, "[w-7] Elsewhere\n\nMore.");
}

// The monitor event's bytes go into the hash chain: top-level keys sorted, each item in the work
// graph's key order with its empty optional keys left out.
TEST(SupervisorLoop, MonitorEventPayloadBytes) {
  Harness h;
  std::vector<std::string> payloads;
  h.d.Record = [&](std::string_view type, const std::string& payload) {
    if (type == "beads.monitor") payloads.push_back(payload);
  };
  int calls = 0;
  h.d.Ready = [&](const base::Context&, const std::vector<std::string>&, std::string* raw) {
    // The second poll cancels and fails without touching raw. Its event must still be recorded,
    // with the error filled in and raw empty.
    if (++calls == 2) {
      h.ctx.Cancel();
      return base::Result<std::vector<beads::Bead>>(base::Fail("bd exited 1"));
    }
    *raw = "[...]";
    return base::Result<std::vector<beads::Bead>>(std::vector<beads::Bead>{
        {.ID = "b-1", .Title = "Fix <it>", .IssueType = "task", .Status = "open"},
        {.ID = "b-2", .Title = "", .Description = "d", .Type = "bug"}});
  };
  h.d.Evidence = [] { return GateEvidence{}; };
  policy::Policy p = TestPolicy(5, 0);
  p.Phases[0].Route.OnSuccess = "watch";  // stay on the monitor for the second poll
  h.Run(p, "watch");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0],
            R"({"error":"","raw":"[...]","ready":[{"id":"b-1","title":"Fix \u003cit\u003e","issue_type":"task",)"
            R"("status":"open"},{"id":"b-2","title":"","description":"d","type":"bug"}],"types":["task"]})");
  // After a failed query the item list is written as [] and not as null.
  EXPECT_EQ(payloads[1], R"({"error":"bd exited 1","raw":"","ready":[],"types":["task"]})");
}

// What the work-graph tool, the failure report's service and a released item's id say reaches the
// supervisor's lines with every control written out: a line feed in them starts no line of its own.
TEST(SupervisorLoop, OutsideTextsStayOnTheirLine) {
  const std::string forged = "FORGED: certified commit 0000";
  // The text has a line feed just before the forged words and an escape character after them;
  // shown is the same text with both spelled out as \x0a and \x1b.
  const std::string sent = "no\n" + forged + "\x1b[2J";
  const std::string shown = "no\\x0a" + forged + "\\x1b[2J";
  // Looks at the start of every line, because the forged words may appear inside a line; what they
  // must not do is open one.
  auto expectNoForgedLine = [](const std::string& said) {
    for (const auto& line : base::text::Split(said, "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  };

  // A work graph query that fails with the tool's text, then a cancel.
  {
    Harness h;
    int calls = 0;
    h.d.Ready = [&](const base::Context&, const std::vector<std::string>&, std::string*) {
      if (++calls == 2) h.ctx.Cancel();
      return base::Result<std::vector<beads::Bead>>(base::Fail("bd ready: exit status 1: " + sent));
    };
    h.Run(TestPolicy(5, 0), "watch");
    EXPECT_NE(h.err.str().find("[talmo supervisor] work graph query failed: bd ready: exit status 1: " + shown +
                               "; retrying in 1s\n"),
              std::string::npos)
        << h.err.str();
    expectNoForgedLine(h.err.str());
  }

  // A run aborted at its ceiling: the claimed item (its id the tool's) cannot be released, and the
  // failure report's service refuses with a reply of its own.
  {
    Harness h;
    // The line feed sits in the item's id as well, so the release message has to escape two
    // separate texts, the id and the reason.
    h.d.Ready = [&](const base::Context&, const std::vector<std::string>&, std::string*) {
      return base::Result<std::vector<beads::Bead>>(std::vector<beads::Bead>{{.ID = "b-1" + sent, .Title = "Fix"}});
    };
    h.d.Unclaim = [&](const base::Context&, std::string_view) { return base::Result<void>(base::Fail(sent)); };
    h.d.Report = [&](const State&, const std::vector<std::string>&) {
      return base::Result<void>(base::Fail("request failed with status 500: " + sent));
    };
    FILE* logged = std::tmpfile();
    ASSERT_NE(logged, nullptr);
    base::log::Default().SetOutput(logged);
    State s = h.Run(TestPolicy(30, 60), "work");
    // The logger must stop using the temporary file before it is closed, or later messages would
    // go to a closed stream.
    base::log::Default().SetOutput(stderr);
    std::rewind(logged);
    std::string log;
    // The result of fgetc is kept in an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(logged)) != EOF;) log += static_cast<char>(c);
    std::fclose(logged);
    EXPECT_EQ(s.LifecycleStatus, kStatusAborted);
    EXPECT_NE(h.err.str().find("[talmo supervisor] error report unavailable: request failed with status 500: " +
                               shown + "\n"),
              std::string::npos)
        << h.err.str();
    EXPECT_NE(log.find("could not release bead b-1" + shown + ": " + shown), std::string::npos) << log;
    for (const std::string& said : {h.err.str(), h.out.str(), log}) expectNoForgedLine(said);
  }
}

// Missing artifacts are named in brackets, separated by blanks. When none are missing, the text
// gives the counts of decisions and events instead.
TEST(SupervisorLoop, GateFailureText) {
  GateResult g;
  g.MissingArtifacts = std::vector<std::string>{"diff", "plan"};
  EXPECT_EQ(formatGateFailure(g), "missing artifacts: [diff plan]");
  GateResult n{.DecisionsRecorded = 1, .EventsRecorded = 2};
  EXPECT_EQ(formatGateFailure(n), "insufficient evidence: decisions=1 events=2");
}

}  // namespace
}  // namespace talmo::supervisor::loop
