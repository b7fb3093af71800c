#include "pellixguard/policy.h"

#include <re2/re2.h>

#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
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

// The record of one rule file's digest in the user's state; small, a larger one is not ours.
constexpr size_t kDigestRecordLimit = 16 * 1024;
constexpr std::string_view kDigestSchema = "talmo.local-guardrail-digest.v1";

struct DigestRecord {
  std::string SchemaVersion;
  std::string Path;
  std::string SHA256;
};

template <class IO>
void mapping(IO& io, DigestRecord& r) {
  io.record("local guard rules digest");
  io.member("schema_version", r.SchemaVersion);
  io.member("path", r.Path);
  io.member("sha256", r.SHA256);
}

// The repository a rule file belongs to: the directory holding its ".talmo", or for a file in
// no ".talmo" its own directory. Nothing below it is reached through a link.
stdfs::path Repository(const stdfs::path& ruleFile) {
  stdfs::path repo = base::fs::ParentOfElement(ruleFile, ".talmo");
  if (!repo.empty()) return repo;
  auto abs = base::fs::AbsPath(ruleFile.string());
  return abs ? stdfs::path(*abs).parent_path() : ruleFile.parent_path();
}

// The rule file's record key: its repository and its path inside, so a link in the repository
// cannot lend it the record of rules the user saved elsewhere.
std::string PathKey(const stdfs::path& ruleFile) {
  return base::fs::RepositoryRecordKey(Repository(ruleFile), ruleFile);
}

std::string Digest(std::string_view content) {
  return "sha256:" + base::encoding::HexEncode(base::crypto::Sha256Sum(content));
}

base::Result<stdfs::path> DigestRecordPath(const stdfs::path& ruleFile) {
  auto dir = base::fs::UserStateDir();
  if (!dir) return base::Fail(base::Wrap("local guard rules state", dir.error()));
  return *dir / "talmo" / "local-guardrail" / (base::encoding::HexEncode(base::crypto::Sha256Sum(PathKey(ruleFile))) + ".json");
}

// The digest recorded for the rule file, or nullopt when none is.
base::Result<std::optional<std::string>> RecordedDigest(const stdfs::path& ruleFile) {
  auto path = DigestRecordPath(ruleFile);
  if (!path) return base::Fail(path.error());
  auto text = base::fs::ReadFile(*path, kDigestRecordLimit);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return base::Fail(base::Wrap("read local guard rules digest", text.error()));
  }
  auto rec = base::json::Decode<DigestRecord>(*text);
  if (!rec || rec->SchemaVersion != kDigestSchema || rec->Path != PathKey(ruleFile)) {
    return base::Fail(base::Error("local guard rules digest " + path->string() + " is not a record of " +
                                      ruleFile.string(),
                                  base::ErrorKind::kInvalid));
  }
  return std::optional<std::string>(rec->SHA256);
}

// Why a rule file whose record the user's state holds is not used as it stands, and the way on,
// which is the user's own: the record lives outside the working tree, and without it the next
// load takes the file as it then is.
base::Error NotAsSaved(const stdfs::path& ruleFile, std::string_view what, std::string_view before,
                       std::string_view after) {
  auto record = DigestRecordPath(ruleFile);
  return base::Error("local guard rules " + ruleFile.string() + " " + std::string(what) + "; " + std::string(before) +
                         (record ? record->string() : std::string("its record in your state directory")) +
                         std::string(after),
                     base::ErrorKind::kPermission);
}

}  // namespace

base::Result<void> RecordSavedRules(const stdfs::path& ruleFile, std::string_view content) {
  auto path = DigestRecordPath(ruleFile);
  if (!path) return base::Fail(path.error());
  auto text = base::json::Encode(DigestRecord{std::string(kDigestSchema), PathKey(ruleFile), Digest(content)}, "  ");
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  if (auto written = base::fs::WriteFileAtomic(*path, *text, 0600); !written) {
    return base::Fail(base::Wrap("record local guard rules digest", std::move(written).error()));
  }
  return {};
}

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
  std::shared_lock lock(mu_);
  if (loadError_) {
    Rule r;
    r.ID = kLoadErrorRuleID;
    r.Decision = kDeny;
    r.Reason = "local guard rules failed to load, so every action they guard is denied: " + loadError_->Text();
    return {r.Decision, std::move(r)};
  }
  for (const Rule& r : rules_) {
    if (r.matches(tool, actionType, description)) return {r.Decision, r};
  }
  return {Decision(kAllow), std::nullopt};
}

base::Result<void> Policy::AddRule(Rule rule) {
  auto decision = NormalizeDecision(rule.Decision);
  std::unique_lock lock(mu_);
  if (loadError_) {
    return base::Fail(base::Wrap("add pellix rule: the rule file failed to load; fix it first", *loadError_));
  }
  if (!decision) return base::Fail(base::Wrap("add pellix rule", UnknownDecision(rule)));
  rule.Decision = std::move(*decision);
  rules_.push_back(std::move(rule));
  return save();
}

base::Result<void> Policy::SaveRules(std::vector<Rule> rules) {
  if (auto checked = CheckDecisions(rules); !checked) {
    return base::Fail(base::Wrap("save pellix rules", std::move(checked).error()));
  }
  std::unique_lock lock(mu_);
  std::swap(rules_, rules);
  auto saved = save();
  if (!saved) {
    std::swap(rules_, rules);
    return saved;
  }
  loadError_.reset();
  return {};
}

std::optional<base::Error> Policy::LoadError() const {
  std::shared_lock lock(mu_);
  return loadError_;
}

std::vector<Rule> Policy::Snapshot() const {
  std::shared_lock lock(mu_);
  return rules_;
}

base::Result<void> Policy::save() const {
  // No link is followed from the repository down.
  const stdfs::path ws = Repository(path_);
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
  // What the shell saved is what the next load accepts.
  return RecordSavedRules(path_, *bytes);
}

std::unique_ptr<Policy> Policy::Unusable(stdfs::path path, base::Error cause) {
  auto policy = std::make_unique<Policy>(std::move(path));
  policy->loadError_ = std::move(cause);
  return policy;
}

base::Result<std::unique_ptr<Policy>> Load(const stdfs::path& path) {
  // A file there that cannot be used denies everything: a broken rule must not switch off the
  // others.
  auto unusable = [&](base::Error cause) { return Policy::Unusable(path, std::move(cause)); };
  // The file is in the working tree, which the guarded agents can write: once the user's shell
  // has saved it, it counts only as saved, which the user's own state records. It is read without
  // following a link anywhere below the repository, so a link cannot stand in for it.
  auto recorded = RecordedDigest(path);
  auto text = base::fs::ReadFileUnder(Repository(path), path, base::fs::kConfigFileLimit);
  if (!text) {
    if (!text.error().Is(base::ErrorKind::kNotFound)) {
      return unusable(base::Wrap("read pellix policy", std::move(text).error()));
    }
    if (!recorded) return unusable(std::move(recorded).error());
    if (*recorded) {
      return unusable(NotAsSaved(path, "that the shell saved is gone", "put it back as saved, or remove ",
                                 " to start again from no local rules"));
    }
    auto file = base::json::Decode<RuleFile>(kDefaultDocument);
    if (!file) return base::Fail(base::Wrap("decode default pellix policy", std::move(file).error()));
    auto policy = std::make_unique<Policy>(path);
    policy->rules_ = std::move(file->Rules);
    TALMO_TRY(policy->save());
    return policy;
  }
  if (!recorded) return unusable(std::move(recorded).error());
  if (*recorded && **recorded != Digest(*text)) {
    return unusable(NotAsSaved(path, "were changed outside the shell (edited or reordered since it saved them)",
                               "check the file and remove ",
                               " to use it as it stands, or remove both to start again from no local rules"));
  }
  auto file = base::json::Decode<RuleFile>(*text);
  if (file) {
    if (auto checked = CheckDecisions(file->Rules); !checked) file = base::Fail(std::move(checked).error());
  }
  if (!file) return unusable(base::Wrap("decode pellix policy " + path.string(), std::move(file).error()));
  // A file without a record, kept from a version that recorded none (or placed there), is taken as
  // it stands: a local rule can only deny, every other verdict goes on to the other checks, so it
  // guards no less than no rules would. Recorded now, later changes to it are seen.
  if (!*recorded) {
    if (auto kept = RecordSavedRules(path, *text); !kept) return unusable(std::move(kept).error());
  }
  auto policy = std::make_unique<Policy>(path);
  policy->rules_ = std::move(file->Rules);
  return policy;
}

stdfs::path RuleFilePath(const stdfs::path& dir) { return dir / ".talmo" / "policy" / "local-guardrail.json"; }

}  // namespace talmo::pellixguard
