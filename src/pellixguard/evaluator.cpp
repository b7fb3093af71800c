/*
 * Judges a detected action by the policy and carries out what the matching rule asks for. Handle
 * is the full path: Evaluate gives the verdict, then the rule may send steering text and submit an
 * error node. Each of these steps, and AmendPolicy too, writes an event to the sink after its
 * attempt, so failures are on record as well. The policy, graph client, sink and steerer may each
 * be null, and the step that needs it is then passed over.
 */
#include "pellixguard/evaluator.h"

namespace talmo::pellixguard {

namespace {

constexpr std::string_view kViolation = "pellix_policy_violation";

std::string StringJSON(std::string_view s) { return base::json::Quote(s); }

std::string RuleJSON(const std::optional<Rule>& rule) {
  return rule ? base::json::ToJSON(*rule) : std::string("null");
}

// Success gives an empty text, so events carry an "error" key either way.
std::string ErrorText(const base::Result<void>& r) { return r ? std::string() : r.error().Text(); }

}  // namespace

void Evaluator::record(std::string_view kind, const std::map<std::string, std::string>& payload) const {
  if (EventSink == nullptr) return;
  // The payload's values are JSON texts already; the map gives the sorted key order.
  base::json::Writer w;
  w.BeginObject();
  // Values go in unquoted, so callers must pass finished JSON: StringJSON for texts, plain digits
  // for numbers.
  for (const auto& [key, json] : payload) w.Key(key).Raw(json);
  w.EndObject();
  auto bytes = std::move(w).Finish();
  // An event that cannot be encoded is dropped, and the caller's result does not change.
  if (!bytes) return;
  (void)EventSink->RecordEvent(kind, *bytes);
}

Verdict Evaluator::Evaluate(const DetectedAction& action) const {
  // Without a policy this stands: allow, with no rule.
  Verdict v{Decision(kAllow), std::nullopt};
  if (Policy != nullptr) {
    auto [decision, rule] = Policy->Evaluate(action.Tool, action.ActionType, action.Description);
    v.Decision = std::move(decision);
    v.Rule = std::move(rule);
  }
  // Recorded for allowed actions too, and before Handle acts, so the verdict precedes its steering
  // and error node events.
  record("pellix.verdict", {{"tool", StringJSON(action.Tool)},
                            {"action_type", StringJSON(action.ActionType)},
                            {"description", StringJSON(action.Description)},
                            {"decision", StringJSON(v.Decision)},
                            {"rule", RuleJSON(v.Rule)}});
  return v;
}

Verdict Evaluator::Handle(const base::Context& ctx, Steerer* steerer, const DetectedAction& action) const {
  Verdict v = Evaluate(action);
  // Without a matching rule there is nothing to carry out, whatever the decision.
  if (!v.Rule) return v;
  const Rule& rule = *v.Rule;
  // The outcome is ignored here and for the error node: a failure of either leaves the verdict as
  // it was.
  if (!rule.Steer.empty()) (void)Steer(steerer, rule.Steer, rule.Reason);
  if (rule.EmitErrorNode) {
    std::map<std::string, base::json::Value> details{
        {"tool", action.Tool}, {"action_type", action.ActionType}, {"rule_id", rule.ID}};
    // Context is copied last and wins on equal keys: a context entry "tool" replaces the action's
    // own tool name.
    for (const auto& [key, value] : action.Context) details[key] = value;
    (void)EmitErrorNode(ctx, kViolation, action.Description, details, rule.Severity);
  }
  return v;
}

base::Result<void> Evaluator::Steer(Steerer* steerer, std::string_view text, std::string_view reason) const {
  base::Result<void> result;
  // With no steerer nothing is written, yet the result is success and the event is still recorded.
  if (steerer != nullptr) {
    if (auto n = steerer->Write(text); !n) result = base::Fail(std::move(n).error());
  }
  record("pellix.steering",
         {{"input", StringJSON(text)}, {"reason", StringJSON(reason)}, {"error", StringJSON(ErrorText(result))}});
  return result;
}

base::Result<void> Evaluator::EmitErrorNode(const base::Context& ctx, std::string_view errorType,
                                            std::string_view description,
                                            const std::map<std::string, base::json::Value>& details,
                                            int64_t severity) const {
  base::Result<void> result;
  if (GraphClient != nullptr) {
    result = GraphClient->SubmitErrorNodeCommit(ctx, ProjectID, SessionID, SignerID, errorType, description, details,
                                                severity);
  }
  // The details map goes only to the graph client; the event leaves it out.
  record("pellix.error_node", {{"error_type", StringJSON(errorType)},
                               {"description", StringJSON(description)},
                               {"severity", std::to_string(severity)},
                               {"error", StringJSON(ErrorText(result))}});
  return result;
}

base::Result<void> Evaluator::AmendPolicy(const Rule& rule) const {
  base::Result<void> result;
  // A rule the policy refuses is still recorded, together with the error.
  if (Policy != nullptr) result = Policy->AddRule(rule);
  record("pellix.policy_delta", {{"rule", RuleJSON(rule)}, {"error", StringJSON(ErrorText(result))}});
  return result;
}

}  // namespace talmo::pellixguard
