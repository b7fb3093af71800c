/*
 * Checks the built-in supervisor policy, the JSON loader, validation, the lookups and the codec by
 * the results they return. Loader tests pass JSON text through LoadPolicy, which parses it and
 * then validates it, while Graph and Ph build small policies in memory so that the rules of
 * Validate can be reached without the parser. Error texts are compared word for word, so rewording
 * a message means changing the tables here. The tests share no mutable state: each works on
 * policies of its own.
 */
#include "supervisor/policy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmo::supervisor::policy {
namespace {

using Strings = std::vector<std::string>;

// Phases are compared by position, so reordering the built-in graph fails here even when its
// routes stay the same. The values are read after Validate has run, which also fills an empty
// reporting mode.
TEST(DefaultPolicyTest, HoldsTheBuiltInGraph) {
  Policy p = DefaultPolicy();
  ASSERT_TRUE(p.Validate().has_value());

  // A route lists on_success, on_failure, on_request_changes and on_empty in that order, with ""
  // for no route; retry is the retry count, then the backoff in seconds. The plan row thus goes to
  // plan_review on success, back to itself on failure, and has {2, 5}: two retries, backoff 5.
  struct Row {
    std::string name, kind;
    Strings beadTypes, classes;
    int64_t decisions, minEvents;
    Strings backlog;
    RouteSpec route;
    RetryPolicy retry;
  };
  const std::vector<Row> rows = {
      {"monitor", "monitor", {}, {}, 0, 0, {"epic", "task"}, {"plan", "", "", "complete"}, {0, 0}},
      {"plan", "plan", {"epic", "task"}, {"plan"}, 0, 1, {}, {"plan_review", "plan", "", ""}, {2, 5}},
      {"plan_review", "review", {}, {}, 1, 2, {}, {"develop", "plan", "plan", ""}, {1, 3}},
      {"develop", "develop", {"subtask"}, {"diff"}, 0, 3, {}, {"commit_cleanup", "develop", "", ""}, {3, 10}},
      {"commit_cleanup", "develop", {}, {}, 0, 4, {}, {"commit", "develop", "", ""}, {1, 5}},
      {"commit", "commit", {}, {"report"}, 0, 5, {}, {"develop_review", "commit_cleanup", "", ""}, {1, 5}},
      {"develop_review", "review", {}, {}, 2, 6, {}, {"complete", "develop", "develop", ""}, {1, 3}},
      {"complete", "terminal", {}, {}, 0, 0, {}, {}, {0, 0}},
  };
  // This has to stop the test on a mismatch, because the loop uses the row index on p.Phases and
  // would read past the end of a shorter list.
  ASSERT_EQ(p.Phases.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Phase& ph = p.Phases[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ph.Name, r.name);
    EXPECT_EQ(ph.Kind, r.kind);
    EXPECT_EQ(ph.BeadTypes, r.beadTypes);
    EXPECT_EQ(ph.Verification.RequiredArtifactClasses, r.classes);
    EXPECT_EQ(ph.Verification.RequiredDecisions, r.decisions);
    EXPECT_EQ(ph.Verification.MinEvents, r.minEvents);
    EXPECT_EQ(ph.Verification.BacklogTypes, r.backlog);
    EXPECT_EQ(ph.Route, r.route);
    EXPECT_EQ(ph.Retry, r.retry);
  }
  // Each counter is written as name, maximum, whether it tracks the budget, and the increment_on
  // phase; the second one tracks no budget, so it may leave that phase empty.
  ASSERT_EQ(p.LoopCounters.size(), 2u);
  EXPECT_EQ(p.LoopCounters[0], (LoopCounter{"iteration", 5, true, "develop_review"}));
  EXPECT_EQ(p.LoopCounters[1], (LoopCounter{"development_analysis_iteration", 3, false, ""}));
  const std::map<std::string, Strings> chains = {
      {"plan", {"claude", "opencode"}}, {"plan_review", {"claude"}},   {"develop", {"claude", "opencode"}},
      {"commit_cleanup", {"claude"}},   {"commit", {"claude"}},        {"develop_review", {"claude"}},
  };
  // Comparing the whole map also catches an extra entry, such as a chain for monitor or complete,
  // which have none.
  EXPECT_EQ(p.AgentChains, chains);
  EXPECT_EQ(p.RecoveryCycleCap, 3);
  EXPECT_EQ(p.SessionCeiling, 3600);
  EXPECT_EQ(p.ErrorReporting, "local-only");
}

// Writes through the pointer into one policy, then asks for another: if both calls handed out one
// shared object, the second would show 8 instead of 5.
TEST(DefaultPolicyTest, EachCallIsAFreshCopy) {
  Policy a = DefaultPolicy();
  a.CounterByName("iteration")->Max = 8;
  EXPECT_EQ(DefaultPolicy().CounterByName("iteration")->Max, 5);
}

// Key case is mixed at the top level and inside nested objects, and unknown keys appear at both
// levels ("unknown" and a phase's "Extra").
TEST(LoadPolicyTest, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  auto p = LoadPolicy(R"({
    "PHASES": [{"Name": "only", "KIND": "terminal", "Extra": 1, "Retry": {"Max_Retries": 2, "BACKOFF_SECS": 4}}],
    "Loop_Counters": [{"NAME": "c", "Max": 1, "Tracks_Budget": false}],
    "Agent_Chains": {"only": ["claude"]},
    "RECOVERY_CYCLE_CAP": 7, "session_ceiling_SECS": 9, "unknown": {"x": [1, 2]}
  })");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(p->Phases.size(), 1u);
  EXPECT_EQ(p->Phases[0].Name, "only");
  EXPECT_EQ(p->Phases[0].Retry, (RetryPolicy{2, 4}));
  EXPECT_EQ(p->LoopCounters[0].Max, 1);
  EXPECT_EQ(p->AgentChainFor("only"), Strings{"claude"});
  EXPECT_EQ(p->RecoveryCycleCap, 7);
  EXPECT_EQ(p->SessionCeiling, 9);
  EXPECT_EQ(p->ErrorReporting, "local-only");  // absent: filled by validation
}

// Integer fields refuse any number written with a fraction, even the whole-valued 1.0. The list
// also holds a valid JSON value that is not an object, and an object that is never closed. The
// shared prefix is what tells a parse failure from a validation failure.
TEST(LoadPolicyTest, WrongTypesFailToParse) {
  const std::vector<std::string> bad = {
      R"({"recovery_cycle_cap": "3"})",
      R"({"recovery_cycle_cap": 1.5})",
      R"({"recovery_cycle_cap": 1.0})",
      R"({"phases": [{"name": "a", "retry": {"max_retries": 2.5}}]})",
      R"({"phases": {"name": "a"}})",
      R"({"loop_counters": [{"name": "c", "tracks_budget": "yes"}]})",
      R"({"agent_chains": {"plan": "claude"}})",
      R"({"phases": [{"name": 1}]})",
      R"([])",
      R"({"phases": [] )",
  };
  for (const std::string& text : bad) {
    auto p = LoadPolicy(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_TRUE(p.error().Text().starts_with("parse supervisor policy: ")) << p.error().Text();
  }
}

// The text parses, so the error comes from validation and must arrive without the "parse
// supervisor policy: " prefix.
TEST(LoadPolicyTest, ValidationFailuresAreNotWrapped) {
  auto p = LoadPolicy(R"({"phases": []})");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "supervisor policy has no phases");
}

// A terminal phase "t" plus the given phases, counters and mode.
Policy Graph(std::vector<Phase> phases, std::vector<LoopCounter> counters = {}, std::string mode = "") {
  // Holds exactly the phases passed, in their order. Cases that need the terminal phase pass it
  // themselves, which is what lets others go without one.
  Policy p;
  p.Phases = std::move(phases);
  p.LoopCounters = std::move(counters);
  p.ErrorReporting = std::move(mode);
  return p;
}

// Route fields left out of the braces stay empty: {"t", "", "x"} sets on_success and
// on_request_changes, and leaves on_failure and on_empty without a route.
Phase Ph(std::string name, std::string kind, RouteSpec route = {}) {
  Phase p;
  p.Name = std::move(name);
  p.Kind = std::move(kind);
  p.Route = std::move(route);
  return p;
}

// Where a policy breaks several rules, the expected text fixes which is checked first: the
// reporting mode, then the presence of phases, later the loop counters, and the missing terminal
// phase after them. Moving a check in Validate can therefore fail a case although every rule still
// holds.
TEST(ValidateTest, ReportsTheFirstFailingRule) {
  const Phase t = Ph("t", "terminal");
  struct Case {
    std::string what;
    Policy policy;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"only a terminal phase", Graph({t}), ""},
      {"terminal with a valid on_success", Graph({Ph("t", "terminal", {"t"})}), ""},
      {"terminal with an unknown on_success", Graph({Ph("t", "terminal", {"x"})}),
       R"(phase "t" on_success routes to unknown phase "x")"},
      {"bad mode before missing phases", Graph({}, {}, "loud"),
       R"(invalid error_reporting "loud" (want off, local-only, or submit))"},
      {"no phases", Graph({}), "supervisor policy has no phases"},
      {"empty name at its position", Graph({t, Ph("", "plan", {"t"})}), "phase 1 has no name"},
      {"empty first name", Graph({Ph("", "terminal"), t}), "phase 0 has no name"},
      {"duplicate name", Graph({t, Ph("t", "plan", {"t"})}), R"(duplicate phase name "t")"},
      {"names are complete before routes are checked", Graph({Ph("a", "plan", {"b"}), Ph("b", "terminal")}), ""},
      {"no on_success on a non-terminal phase", Graph({Ph("a", "plan"), t}),
       R"(phase "a" has no on_success route and is not terminal)"},
      {"unknown on_failure", Graph({Ph("a", "plan", {"t", "x"}), t}),
       R"(phase "a" on_failure routes to unknown phase "x")"},
      {"unknown on_request_changes", Graph({Ph("a", "review", {"t", "", "x"}), t}),
       R"(phase "a" on_request_changes routes to unknown phase "x")"},
      {"unknown on_empty", Graph({Ph("a", "monitor", {"t", "", "", "x"}), t}),
       R"(phase "a" on_empty routes to unknown phase "x")"},
      {"budget counter without increment_on", Graph({t}, {{"c", 1, true, ""}}),
       R"(budget-tracking loop counter "c" has no increment_on phase; budget can never decrement)"},
      {"counter without budget or increment_on", Graph({t}, {{"c", 1, false, ""}}), ""},
      {"counter routing to an unknown phase", Graph({t}, {{"c", 1, false, "x"}}),
       R"(loop counter "c" increment_on routes to unknown phase "x")"},
      {"counter fault reported before the missing terminal",
       Graph({Ph("a", "plan", {"a"})}, {{"c", 1, true, "x"}}),
       R"(loop counter "c" increment_on routes to unknown phase "x")"},
      {"no terminal phase", Graph({Ph("a", "plan", {"a"})}), "policy has no terminal phase"},
      {"kinds are free labels, caps may be negative",
       [&] {
         // Built in a lambda because Graph takes no cap or chains. One policy carries an unlisted
         // kind, a negative cap and a chain for a phase that does not exist, and must still be
         // valid.
         Policy p = Graph({Ph("a", "whatever", {"t"}), t}, {}, "submit");
         p.RecoveryCycleCap = -1;
         p.AgentChains["nowhere"] = {"nobody"};
         return p;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Validate may write the reporting mode, so it runs on a copy of the const case.
    Policy p = c.policy;
    auto r = p.Validate();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not touched on
      // a valid result.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// An absent key and an empty string must end up the same, while a mode that was set, here "off",
// is kept.
TEST(ValidateTest, FillsOnlyAnEmptyReportingMode) {
  for (const std::string text : {R"({"phases": [{"name": "t", "kind": "terminal"}]})",
                                 R"({"phases": [{"name": "t", "kind": "terminal"}], "error_reporting": ""})"}) {
    auto p = LoadPolicy(text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ErrorReporting, "local-only");
  }
  auto off = LoadPolicy(R"({"phases": [{"name": "t", "kind": "terminal"}], "error_reporting": "off"})");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->ErrorReporting, "off");
}

// Phase and counter lookups give pointers into the policy's own vectors, or null when nothing
// matches. Names are case-sensitive, unlike JSON keys, so "Plan" finds nothing. A phase without a
// chain yields an empty list.
TEST(LookupTest, FirstExactMatchAndReferencesIntoThePolicy) {
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.EntryPhase()->Name, "monitor");
  EXPECT_EQ(p.PhaseByName("Plan"), nullptr);
  ASSERT_NE(p.PhaseByName("plan"), nullptr);
  p.PhaseByName("plan")->Retry.MaxRetries = 9;
  // Reads the vector directly to show that the write through the pointer reached the stored phase;
  // plan is the second one.
  EXPECT_EQ(p.Phases[1].Retry.MaxRetries, 9);
  p.CounterByName("iteration")->Max = 8;
  EXPECT_EQ(p.LoopCounters[0].Max, 8);
  EXPECT_EQ(p.CounterByName("nosuch"), nullptr);
  EXPECT_EQ(p.AgentChainFor("develop"), (Strings{"claude", "opencode"}));
  EXPECT_TRUE(p.AgentChainFor("monitor").empty());

  Policy empty;
  EXPECT_EQ(empty.EntryPhase(), nullptr);
  EXPECT_TRUE(empty.AgentChainFor("plan").empty());

  // Validation would refuse the duplicate name, so it is not run here; the lookup must settle on
  // the earlier phase, whose kind is "plan".
  Policy twice = Graph({Ph("a", "plan", {"t"}), Ph("a", "review", {"t"})});
  EXPECT_EQ(twice.PhaseByName("a")->Kind, "plan");
}

// Encodes the default policy, decodes the result and compares whole policies, so a field lost on
// either side shows up once its default differs from the built-in value.
TEST(PolicyCodecTest, EncodingReadsBackToTheSamePolicy) {
  const Policy p = DefaultPolicy();
  auto back = DecodePolicy(EncodePolicy(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace talmo::supervisor::policy
