#include "pellixguard/policy.h"

#include <re2/re2.h>

#include <mutex>

#include "base/fs.h"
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

base::Error UnknownDecision(const Rule& r) {
  return base::Error("rule " + base::text::Quote(r.ID) + ": unknown decision " + base::text::Quote(r.Decision) +
                         " (want \"allow\" or \"deny\")",
                     base::ErrorKind::kInvalid);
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

namespace {

// Every rule's decision in its kept form, or the first rule whose decision is refused.
base::Result<void> CheckDecisions(std::vector<Rule>& rules) {
  for (Rule& r : rules) {
    auto decision = NormalizeDecision(r.Decision);
    if (!decision) return base::Fail(UnknownDecision(r));
    r.Decision = std::move(*decision);
  }
  return {};
}

}  // namespace

std::pair<Decision, std::optional<Rule>> Policy::Evaluate(std::string_view tool, std::string_view actionType,
                                                          std::string_view description) const {
  if (loadError_) {
    Rule r;
    r.ID = kLoadErrorRuleID;
    r.Decision = kDeny;
    r.Reason = "local guard rules failed to load, so every action they guard is denied: " + loadError_->Text();
    return {r.Decision, std::move(r)};
  }
  std::shared_lock lock(mu_);
  for (const Rule& r : rules_) {
    if (r.matches(tool, actionType, description)) return {r.Decision, r};
  }
  return {Decision(kAllow), std::nullopt};
}

base::Result<void> Policy::AddRule(Rule rule) {
  if (loadError_) {
    return base::Fail(base::Wrap("add pellix rule: the rule file failed to load; fix it first", *loadError_));
  }
  auto decision = NormalizeDecision(rule.Decision);
  if (!decision) return base::Fail(base::Wrap("add pellix rule", UnknownDecision(rule)));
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
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const stdfs::path ws = base::fs::ParentOfElement(path_, ".talmo");
  if (auto made = base::fs::MkdirAllUnder(ws, path_.parent_path().empty() ? stdfs::path(".") : path_.parent_path(), 0700);
      !made) {
    return base::Fail(base::Wrap("create pellix policy directory", std::move(made).error()));
  }
  auto bytes = base::json::Encode(RuleFile{rules_}, "  ");
  if (!bytes) return base::Fail(base::Wrap("encode pellix policy", std::move(bytes).error()));
  // Replaced whole through a temporary file in the same directory, so a reader never sees half a
  // rule list.
  if (auto written = base::fs::WriteFileAtomicUnder(ws, path_, *bytes, 0600); !written) {
    return base::Fail(base::Wrap("write pellix policy", std::move(written).error()));
  }
  return {};
}

base::Result<std::unique_ptr<Policy>> Load(const stdfs::path& path) {
  // A file there that cannot be used denies everything: a broken rule must not switch off the
  // others.
  auto unusable = [&](base::Error cause) {
    auto policy = std::make_unique<Policy>(path);
    policy->loadError_ = std::move(cause);
    return policy;
  };
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (!text) {
    if (!text.error().Is(base::ErrorKind::kNotFound)) {
      return unusable(base::Wrap("read pellix policy", std::move(text).error()));
    }
    auto file = base::json::Decode<RuleFile>(kDefaultDocument);
    if (!file) return base::Fail(base::Wrap("decode default pellix policy", std::move(file).error()));
    auto policy = std::make_unique<Policy>(path);
    policy->rules_ = std::move(file->Rules);
    TALMO_TRY(policy->save());
    return policy;
  }
  auto file = base::json::Decode<RuleFile>(*text);
  if (file) {
    if (auto checked = CheckDecisions(file->Rules); !checked) file = base::Fail(std::move(checked).error());
  }
  if (!file) return unusable(base::Wrap("decode pellix policy " + path.string(), std::move(file).error()));
  auto policy = std::make_unique<Policy>(path);
  policy->rules_ = std::move(file->Rules);
  return policy;
}

stdfs::path RuleFilePath(const stdfs::path& dir) { return dir / ".talmo" / "policy" / "local-guardrail.json"; }

}  // namespace talmo::pellixguard
