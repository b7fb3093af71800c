/*
 * Holds the built-in phase graph as JSON text, turns policy text into a Policy, checks that its
 * graph hangs together and looks up phases, counters and agent chains. Both ways in share
 * DecodePolicy: LoadPolicy follows it with Validate, while DefaultPolicy returns the decoded
 * record unchecked and aborts the process if decoding fails. The lookups scan the policy's own
 * vectors and return pointers into them, so phases and counters have to stay where they are while
 * such a pointer is in use. Phase names tie everything together: routes, counters and agent chains
 * refer to phases by name, and Validate checks the names used by routes and counters.
 */
#include "supervisor/policy/policy.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/text.h"

namespace talmo::supervisor::policy {

namespace {

// The built-in phase graph: monitor the backlog, plan, review the plan, develop, clean up,
// commit, review the work, complete.
constexpr std::string_view kDefaultPolicyJSON = R"json(
{
  "phases": [
    {
      "name": "monitor",
      "kind": "monitor",
      "verification": {
        "backlog_types": ["epic", "task"]
      },
      "route": {
        "on_success": "plan",
        "on_empty": "complete"
      },
      "retry": {
        "max_retries": 0
      }
    },
    {
      "name": "plan",
      "kind": "plan",
      "bead_types": ["epic", "task"],
      "verification": {
        "required_artifact_classes": ["plan"],
        "min_events": 1
      },
      "route": {
        "on_success": "plan_review",
        "on_failure": "plan"
      },
      "retry": {
        "max_retries": 2,
        "backoff_secs": 5
      }
    },
    {
      "name": "plan_review",
      "kind": "review",
      "verification": {
        "required_decisions": 1,
        "min_events": 2
      },
      "route": {
        "on_success": "develop",
        "on_failure": "plan",
        "on_request_changes": "plan"
      },
      "retry": {
        "max_retries": 1,
        "backoff_secs": 3
      }
    },
    {
      "name": "develop",
      "kind": "develop",
      "bead_types": ["subtask"],
      "verification": {
        "required_artifact_classes": ["diff"],
        "min_events": 3
      },
      "route": {
        "on_success": "commit_cleanup",
        "on_failure": "develop"
      },
      "retry": {
        "max_retries": 3,
        "backoff_secs": 10
      }
    },
    {
      "name": "commit_cleanup",
      "kind": "develop",
      "verification": {
        "min_events": 4
      },
      "route": {
        "on_success": "commit",
        "on_failure": "develop"
      },
      "retry": {
        "max_retries": 1,
        "backoff_secs": 5
      }
    },
    {
      "name": "commit",
      "kind": "commit",
      "verification": {
        "required_artifact_classes": ["report"],
        "min_events": 5
      },
      "route": {
        "on_success": "develop_review",
        "on_failure": "commit_cleanup"
      },
      "retry": {
        "max_retries": 1,
        "backoff_secs": 5
      }
    },
    {
      "name": "develop_review",
      "kind": "review",
      "verification": {
        "required_decisions": 2,
        "min_events": 6
      },
      "route": {
        "on_success": "complete",
        "on_failure": "develop",
        "on_request_changes": "develop"
      },
      "retry": {
        "max_retries": 1,
        "backoff_secs": 3
      }
    },
    {
      "name": "complete",
      "kind": "terminal",
      "verification": {},
      "route": {},
      "retry": {
        "max_retries": 0
      }
    }
  ],
  "loop_counters": [
    {
      "name": "iteration",
      "max": 5,
      "tracks_budget": true,
      "increment_on": "develop_review"
    },
    {
      "name": "development_analysis_iteration",
      "max": 3,
      "tracks_budget": false
    }
  ],
  "agent_chains": {
    "plan": ["claude", "opencode"],
    "plan_review": ["claude"],
    "develop": ["claude", "opencode"],
    "commit_cleanup": ["claude"],
    "commit": ["claude"],
    "develop_review": ["claude"]
  },
  "recovery_cycle_cap": 3,
  "session_ceiling_secs": 3600,
  "error_reporting": "local-only"
})json";

// Gives every finding of Validate the kind kInvalid, so a caller can tell a bad policy by its kind
// instead of by its text.
base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// A template so that one scan serves the const and the mutable PhaseByName: P deduces to a const
// or plain vector, and the pointer's constness follows.
template <class P>
auto* FindPhase(P& phases, std::string_view name) {
  for (auto& p : phases) {
    if (p.Name == name) return &p;
  }
  // A bare nullptr would not deduce to the same pointer type as &p, so the cast names the element
  // pointer. The front() call sits inside decltype and is never evaluated, which keeps this valid
  // for an empty vector.
  return static_cast<decltype(&phases.front())>(nullptr);
}

template <class C>
auto* FindCounter(C& counters, std::string_view name) {
  for (auto& c : counters) {
    if (c.Name == name) return &c;
  }
  return static_cast<decltype(&counters.front())>(nullptr);
}

}  // namespace

std::string_view DefaultPolicyJSON() {
  // The literal starts with a line break so the text reads as a file; the policy starts after it.
  return kDefaultPolicyJSON.substr(1);
}

// A decoding failure here means the program's own text is broken, which no caller could repair, so
// it ends the process instead of returning an error.
Policy DefaultPolicy() {
  auto p = DecodePolicy(DefaultPolicyJSON());
  if (!p) {
    std::fprintf(stderr, "internal: default supervisor policy JSON is invalid: %s\n", p.error().Text().c_str());
    std::abort();
  }
  return std::move(*p);
}

// Only decoding errors get the "parse supervisor policy" prefix; TALMO_TRY hands on a validation
// error unchanged. Validate runs on the decoded object before it is moved out, so the caller also
// receives the ErrorReporting value it filled in.
base::Result<Policy> LoadPolicy(std::string_view data) {
  auto p = DecodePolicy(data);
  if (!p) return base::Fail(base::Wrap("parse supervisor policy", std::move(p).error()));
  TALMO_TRY(p->Validate());
  return std::move(*p);
}

base::Result<void> Policy::Validate() {
  using base::text::Quote;
  // The default goes in before the mode is checked, because an empty string is none of the three
  // accepted values. It stays set even if a later check fails.
  if (ErrorReporting.empty()) ErrorReporting = std::string(kReportingLocalOnly);
  if (ErrorReporting != kReportingOff && ErrorReporting != kReportingLocalOnly && ErrorReporting != kReportingSubmit) {
    return base::Fail(
        Invalid("invalid error_reporting " + Quote(ErrorReporting) + " (want off, local-only, or submit)"));
  }
  if (Phases.empty()) return base::Fail(Invalid("supervisor policy has no phases"));

  // All names are gathered before any route is looked at, since routes may point forward or back:
  // in the default policy "plan" goes on to "plan_review", which can return to "plan".
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < Phases.size(); ++i) {
    const Phase& p = Phases[i];
    // An empty route means "no route", so a phase without a name could never be a target. The
    // index in the message counts from 0.
    if (p.Name.empty()) return base::Fail(Invalid("phase " + std::to_string(i) + " has no name"));
    // Lookups stop at the first match, so a second phase of the same name would be unreachable by
    // name.
    if (!names.insert(p.Name).second) return base::Fail(Invalid("duplicate phase name " + Quote(p.Name)));
  }

  bool hasTerminal = false;
  for (const Phase& p : Phases) {
    const bool terminal = p.Kind == kKindTerminal;
    hasTerminal = hasTerminal || terminal;
    // Builds the shared error text for the four routes; it captures the current phase by reference
    // and is used only within this pass of the loop.
    auto unknown = [&](std::string_view route, const std::string& target) {
      return base::Fail(Invalid("phase " + Quote(p.Name) + " " + std::string(route) + " routes to unknown phase " +
                                Quote(target)));
    };
    if (!p.Route.OnSuccess.empty() && !names.contains(p.Route.OnSuccess)) {
      return unknown("on_success", p.Route.OnSuccess);
    }
    // Only a terminal phase may leave out on_success. The other routes are optional for every
    // kind, but a target that is given must exist, even on a terminal phase.
    if (p.Route.OnSuccess.empty() && !terminal) {
      return base::Fail(Invalid("phase " + Quote(p.Name) + " has no on_success route and is not terminal"));
    }
    if (!p.Route.OnFailure.empty() && !names.contains(p.Route.OnFailure)) {
      return unknown("on_failure", p.Route.OnFailure);
    }
    if (!p.Route.OnRequestChanges.empty() && !names.contains(p.Route.OnRequestChanges)) {
      return unknown("on_request_changes", p.Route.OnRequestChanges);
    }
    if (!p.Route.OnEmpty.empty() && !names.contains(p.Route.OnEmpty)) return unknown("on_empty", p.Route.OnEmpty);
  }

  for (const LoopCounter& c : LoopCounters) {
    // A budget is spent when the increment_on phase passes its gate, so a tracking counter needs
    // one. The default "development_analysis_iteration" has none and passes, because its
    // tracks_budget is false.
    if (c.TracksBudget && c.IncrementOn.empty()) {
      return base::Fail(Invalid("budget-tracking loop counter " + Quote(c.Name) +
                                " has no increment_on phase; budget can never decrement"));
    }
    if (!c.IncrementOn.empty() && !names.contains(c.IncrementOn)) {
      return base::Fail(Invalid("loop counter " + Quote(c.Name) + " increment_on routes to unknown phase " +
                                Quote(c.IncrementOn)));
    }
  }

  if (!hasTerminal) return base::Fail(Invalid("policy has no terminal phase"));
  return {};
}

Phase* Policy::PhaseByName(std::string_view name) { return FindPhase(Phases, name); }
const Phase* Policy::PhaseByName(std::string_view name) const { return FindPhase(Phases, name); }
// The entry is chosen by position, not by kind or name, so reordering "phases" in a policy file
// changes where a run starts.
Phase* Policy::EntryPhase() { return Phases.empty() ? nullptr : &Phases.front(); }
const Phase* Policy::EntryPhase() const { return Phases.empty() ? nullptr : &Phases.front(); }
LoopCounter* Policy::CounterByName(std::string_view name) { return FindCounter(LoopCounters, name); }
const LoopCounter* Policy::CounterByName(std::string_view name) const { return FindCounter(LoopCounters, name); }

// The map's default comparison takes only std::string keys, hence the temporary. The result is a
// copy, so changing it leaves the policy alone; "monitor" in the default policy has no entry and
// yields an empty list.
std::vector<std::string> Policy::AgentChainFor(std::string_view phase) const {
  auto it = AgentChains.find(std::string(phase));
  if (it == AgentChains.end()) return {};
  return it->second;
}

}  // namespace talmo::supervisor::policy
