#include "pellixguard/policy.h"

#include <re2/re2.h>

#include <mutex>

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace talmo::pellixguard {

namespace {

namespace stdfs = std::filesystem;

// The document a missing rule file starts from.
constexpr std::string_view kDefaultDocument = R"({"rules": []})";

// Searches `subject` (already lower-cased) for the action pattern; a pattern RE2 refuses is
// looked for as plain lower-cased text.
bool ActionMatches(const std::string& pattern, const std::string& subject) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re("(?i)" + pattern, options);
  if (re.ok()) return RE2::PartialMatch(subject, re);
  return subject.find(base::text::ToLower(pattern)) != std::string::npos;
}

}  // namespace

bool Rule::matches(std::string_view tool, std::string_view actionType, std::string_view description) const {
  if (!ToolPattern.empty() &&
      base::text::ToLower(tool).find(base::text::ToLower(ToolPattern)) == std::string::npos) {
    return false;
  }
  if (ActionPattern.empty()) return true;
  std::string subject(actionType);
  subject += ' ';
  subject += description;
  return ActionMatches(ActionPattern, base::text::ToLower(subject));
}

std::optional<Decision> NormalizeDecision(std::string_view text) {
  if (text == kAllow) return Decision(kAllow);
  if (base::text::EqualFoldASCII(text, kDeny)) return Decision(kDeny);
  return std::nullopt;
}

void to_json(base::json::Writer& w, const Rule& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.MemberIfNotEmpty("tool_pattern", r.ToolPattern);
  w.MemberIfNotEmpty("action_pattern", r.ActionPattern);
  w.Member("decision", r.Decision);
  w.MemberIfNotEmpty("reason", r.Reason);
  w.MemberIfNotEmpty("steer", r.Steer);
  if (r.EmitErrorNode) w.Key("emit_error_node").Bool(true);
  if (r.Severity != 0) w.Key("severity").Int(r.Severity);
  w.EndObject();
}

base::Result<void> DecodeJSON(const base::json::Value& v, Rule& out) {
  using base::json::DecodeField;
  TALMO_TRY(base::json::RequireObject(v, "Rule"));
  TALMO_TRY(DecodeField(v, "id", out.ID));
  TALMO_TRY(DecodeField(v, "tool_pattern", out.ToolPattern));
  TALMO_TRY(DecodeField(v, "action_pattern", out.ActionPattern));
  TALMO_TRY(DecodeField(v, "decision", out.Decision));
  TALMO_TRY(DecodeField(v, "reason", out.Reason));
  TALMO_TRY(DecodeField(v, "steer", out.Steer));
  TALMO_TRY(DecodeField(v, "emit_error_node", out.EmitErrorNode));
  TALMO_TRY(DecodeField(v, "severity", out.Severity));
  auto decision = NormalizeDecision(out.Decision);
  if (!decision) {
    return base::Fail(base::Error("rule " + base::text::Quote(out.ID) + ": unknown decision " +
                                      base::text::Quote(out.Decision) + " (want \"allow\" or \"deny\")",
                                  base::ErrorKind::kInvalid));
  }
  out.Decision = std::move(*decision);
  return {};
}

void to_json(base::json::Writer& w, const std::vector<Rule>& rules) {
  w.BeginObject();
  w.Key("rules").BeginArray();
  for (const Rule& r : rules) to_json(w, r);
  w.EndArray();
  w.EndObject();
}

base::Result<void> DecodeJSON(const base::json::Value& v, Policy& out) {
  TALMO_TRY(base::json::RequireObject(v, "Policy"));
  return base::json::DecodeField(v, "rules", out.rules_);
}

std::pair<Decision, std::optional<Rule>> Policy::Evaluate(std::string_view tool, std::string_view actionType,
                                                          std::string_view description) const {
  std::shared_lock lock(mu_);
  for (const Rule& r : rules_) {
    if (r.matches(tool, actionType, description)) return {r.Decision, r};
  }
  return {Decision(kAllow), std::nullopt};
}

base::Result<void> Policy::AddRule(Rule rule) {
  auto decision = NormalizeDecision(rule.Decision);
  if (!decision) {
    return base::Fail(base::Error("add pellix rule " + base::text::Quote(rule.ID) + ": unknown decision " +
                                      base::text::Quote(rule.Decision) + " (want \"allow\" or \"deny\")",
                                  base::ErrorKind::kInvalid));
  }
  rule.Decision = std::move(*decision);
  std::unique_lock lock(mu_);
  rules_.push_back(std::move(rule));
  return save();
}

std::vector<Rule> Policy::Snapshot() const {
  std::shared_lock lock(mu_);
  return rules_;
}

base::Result<void> Policy::save() const {
  if (auto made = base::fs::MkdirAll(path_.parent_path().empty() ? stdfs::path(".") : path_.parent_path(), 0700);
      !made) {
    return base::Fail(base::Wrap("create pellix policy directory", std::move(made).error()));
  }
  base::json::Writer w("  ");
  to_json(w, rules_);
  auto bytes = std::move(w).Finish();
  if (!bytes) return base::Fail(base::Wrap("encode pellix policy", std::move(bytes).error()));
  // Replaced whole through a temporary file in the same directory, so a reader never sees half a
  // rule list.
  if (auto written = base::fs::WriteFileAtomic(path_, *bytes, 0600); !written) {
    return base::Fail(base::Wrap("write pellix policy", std::move(written).error()));
  }
  return {};
}

base::Result<std::unique_ptr<Policy>> Load(const stdfs::path& path) {
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (!text) {
    if (!text.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Wrap("read pellix policy", std::move(text).error()));
    }
    auto policy = std::make_unique<Policy>(path);
    auto v = base::json::Parse(kDefaultDocument);
    if (!v) return base::Fail(base::Wrap("decode default pellix policy", std::move(v).error()));
    if (auto d = DecodeJSON(*v, *policy); !d) {
      return base::Fail(base::Wrap("decode default pellix policy", std::move(d).error()));
    }
    TALMO_TRY(policy->save());
    return policy;
  }
  auto policy = std::make_unique<Policy>(path);
  auto v = base::json::Parse(*text);
  if (!v) return base::Fail(base::Wrap("decode pellix policy " + path.string(), std::move(v).error()));
  if (auto d = DecodeJSON(*v, *policy); !d) {
    return base::Fail(base::Wrap("decode pellix policy " + path.string(), std::move(d).error()));
  }
  return policy;
}

stdfs::path RuleFilePath(const stdfs::path& dir) { return dir / ".talmo" / "policy" / "local-guardrail.json"; }

}  // namespace talmo::pellixguard
