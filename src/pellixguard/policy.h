// Local guard rules: an ordered list of rules kept in the repository's
// ".talmo/policy/local-guardrail.json", matched against the actions a supervised coding CLI asks
// to confirm. The first matching rule decides; no rule matching means "allow". A rule file that
// cannot be read or decoded, or is not as the user's shell last saved it, guards everything
// rather than nothing: its policy denies every action, with the load error as the reason. A
// Policy may serve evaluators on several threads: reads share its lock, AddRule holds it while
// the file is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::pellixguard {

// The two decisions a rule may carry. Callers treat exactly kDeny as a local denial; every
// other value lets the action go on to their other checks.
using Decision = std::string;
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";

// One rule of the file; members in this order, the optional ones left out when empty.
struct Rule {
  std::string ID;             // "id"
  std::string ToolPattern;    // "tool_pattern": case-insensitive substring of the tool name
  std::string ActionPattern;  // "action_pattern": case-insensitive RE2 expression, else substring
  std::string Decision;       // "decision": "allow" or "deny"
  std::string Reason;         // "reason"
  std::string Steer;          // "steer": text typed into the child CLI by Evaluator::Handle
  bool EmitErrorNode = false;  // "emit_error_node"
  int64_t Severity = 0;        // "severity"

  // True when the rule applies to the action: the tool name contains the tool pattern (ignoring
  // case), and the action pattern (ignoring case) is found in "<action type> <description>". An
  // action pattern that is not a valid expression is looked for as plain text.
  bool matches(std::string_view tool, std::string_view actionType, std::string_view description) const;

  bool operator==(const Rule&) const = default;
};

template <class IO>
void mapping(IO& io, Rule& r) {
  namespace json = base::json;
  io.record("Rule");
  io.member("id", r.ID);
  io.member("tool_pattern", r.ToolPattern, json::omit_empty);
  io.member("action_pattern", r.ActionPattern, json::omit_empty);
  io.member("decision", r.Decision);
  io.member("reason", r.Reason, json::omit_empty);
  io.member("steer", r.Steer, json::omit_empty);
  io.member("emit_error_node", r.EmitErrorNode, json::omit_empty);
  io.member("severity", r.Severity, json::omit_empty);
}

// The file's whole content: {"rules": [...]}; a file without "rules" has none.
struct RuleFile {
  std::vector<Rule> Rules;
};

template <class IO>
void mapping(IO& io, RuleFile& f) {
  io.record("Policy");
  io.member("rules", f.Rules);
}

// The decision when the rule's text is valid: exactly "allow", or "deny" in any case (kept as
// "deny"). Anything else is refused, so a misspelt denial never passes as an allowance.
std::optional<Decision> NormalizeDecision(std::string_view text);

class Policy {
 public:
  // An empty policy that saves to `path`.
  explicit Policy(std::filesystem::path path) : path_(std::move(path)) {}
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The first matching rule's decision and a copy of the rule; ("allow", none) when none matches.
  // A policy whose file failed to load gives ("deny", a rule with the id kLoadErrorRuleID whose
  // reason carries the load error) for every action.
  std::pair<Decision, std::optional<Rule>> Evaluate(std::string_view tool, std::string_view actionType,
                                                    std::string_view description) const;
  // Appends the rule and saves the file. A rule with an unknown decision is refused and nothing
  // changes; a failed save leaves the rule in the list. Refused while the file failed to load:
  // saving would replace the user's rules with this one.
  base::Result<void> AddRule(Rule rule);
  // Replaces the whole list and saves it: the user saving the rules from the shell. Rules with an
  // unknown decision are refused and nothing changes; a failed save keeps the old list. A policy
  // whose file failed to load is the user's again once this succeeds.
  base::Result<void> SaveRules(std::vector<Rule> rules);
  // A policy for `path` that denies every action with `cause` as its load error: rules that could
  // not be loaded at all guard everything rather than nothing.
  static std::unique_ptr<Policy> Unusable(std::filesystem::path path, base::Error cause);
  // Why the file failed to load, or none.
  std::optional<base::Error> LoadError() const;
  // A copy of the rules.
  std::vector<Rule> Snapshot() const;

 private:
  friend base::Result<std::unique_ptr<Policy>> Load(const std::filesystem::path& path);

  // Writes {"rules": [...]} indented by two blanks, without a final line break, mode 0600, in a
  // directory made with mode 0700, through a temporary file renamed over the target.
  base::Result<void> save() const;

  mutable std::shared_mutex mu_;
  std::filesystem::path path_;
  std::vector<Rule> rules_;
  std::optional<base::Error> loadError_;  // set by Load, cleared by SaveRules
};

// The id of the rule a policy whose file failed to load denies with.
inline constexpr std::string_view kLoadErrorRuleID = "local-guardrail-unloadable";

// Reads the rule file without following a link anywhere below its repository (the directory
// holding its ".talmo"); a missing file is created with no rules (and recorded). The file lies in
// the working tree, so once the shell saved it, it counts only as saved: a file whose digest
// differs from the one recorded in the user's state, and a recorded file that is gone, give a
// policy that denies every action with that reason as its LoadError, as does a file that cannot
// be read ("read pellix policy: %w": a link on its path among the causes) or decoded ("decode
// pellix policy %s: %w": malformed JSON, a wrong type, a rule whose decision is refused); nothing
// is written then. A usable file with no record (kept from a version that recorded none) is taken
// as it stands and recorded. Errors: "decode default pellix policy: %w", and the save's errors
// when a missing file cannot be created (callers deny then too: see Policy::Unusable).
base::Result<std::unique_ptr<Policy>> Load(const std::filesystem::path& path);

// Records `content` as the rule file's saved form in the user's state
// ($XDG_STATE_HOME/talmo/local-guardrail/, directory 0700, file 0600), keyed by the file's
// repository and its path inside (base::fs::RepositoryRecordKey); every save does.
base::Result<void> RecordSavedRules(const std::filesystem::path& ruleFile, std::string_view content);

// <dir>/.talmo/policy/local-guardrail.json
std::filesystem::path RuleFilePath(const std::filesystem::path& dir);

}  // namespace talmo::pellixguard
