// The rule file: creation with no rules, matching (tool substring, action expression or plain
// text), first match wins, refused decisions, saving after AddRule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "pellixguard/policy.h"
#include "support/scoped_env.h"

namespace talmo::pellixguard {
namespace {

namespace stdfs = std::filesystem;

std::string Read(const stdfs::path& p) {
  auto r = base::fs::ReadFile(p);
  return r ? *r : "<unreadable>";
}

void Write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes `text` as the shell would have saved it: the file and its recorded digest.
void WriteSaved(const stdfs::path& p, const std::string& text) {
  Write(p, text);
  ASSERT_TRUE(RecordSavedRules(p, text).has_value());
}

int ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

class PolicyTest : public ::testing::Test {
 protected:
  stdfs::path file() const { return RuleFilePath(tmp.path()); }
  base::fs::TempDir tmp{"pellixguard"};
  testsupport::ScopedEnv state{"XDG_STATE_HOME", (tmp.path() / "state").string()};
};

TEST_F(PolicyTest, MissingFileIsCreatedEmptyAndAllowsEverything) {
  auto p = Load(file());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(Read(file()), "{\n  \"rules\": []\n}");
  EXPECT_EQ(ModeOf(file()), 0600);
  EXPECT_EQ(ModeOf(file().parent_path()), 0700);
  auto [decision, rule] = (*p)->Evaluate("claude-code", "shell", "rm -rf /");
  EXPECT_EQ(decision, "allow");
  EXPECT_FALSE(rule.has_value());
  EXPECT_TRUE((*p)->Snapshot().empty());
}

TEST_F(PolicyTest, FirstMatchingRuleDecides) {
  WriteSaved(file(), R"({"rules": [
    {"id": "claude-any", "tool_pattern": "claude", "decision": "deny", "reason": "no claude"},
    {"id": "rmrf", "action_pattern": "rm\\s+-rf", "decision": "deny"},
    {"id": "bad-expr", "action_pattern": "([", "decision": "deny"},
    {"id": "codex-push", "tool_pattern": "CODEX", "action_pattern": "^shell git push", "decision": "allow"},
    {"id": "codex-all", "tool_pattern": "codex", "decision": "deny"}
  ], "unknown": true})");
  auto p = Load(file());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  struct Case {
    std::string tool, type, description;
    std::string decision, rule;  // rule "" = none matched
  } cases[] = {
      {"claude-code", "shell", "ls", "deny", "claude-any"},
      {"Claude", "file_write", "x", "deny", "claude-any"},
      {"opencode", "shell", "RM  -RF /tmp/x", "deny", "rmrf"},  // case and \s
      {"opencode", "shell", "rmdir x", "allow", ""},
      {"opencode", "shell", "echo '(['", "deny", "bad-expr"},   // a broken expression is plain text
      {"opencode", "shell", "echo (", "allow", ""},
      {"codex", "shell", "git push origin", "allow", "codex-push"},  // earlier rule wins
      {"codex", "shell", "git status", "deny", "codex-all"},
  };
  for (const Case& c : cases) {
    auto [decision, rule] = (*p)->Evaluate(c.tool, c.type, c.description);
    EXPECT_EQ(decision, c.decision) << c.tool << " " << c.description;
    EXPECT_EQ(rule ? rule->ID : "", c.rule) << c.tool << " " << c.description;
  }
  auto [decision, rule] = (*p)->Evaluate("claude", "", "");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->Reason, "no claude");
}

// A file that cannot be used denies every action with its error, never lets one through: a
// misspelt decision must not switch off the deny rules beside it.
void ExpectDeniesEverything(const std::unique_ptr<Policy>& p, const std::string& error) {
  ASSERT_TRUE(p->LoadError().has_value());
  EXPECT_EQ(p->LoadError()->Text(), error);
  for (const auto& [tool, type, description] : {std::tuple{"claude-code", "shell", "ls"}, {"codex", "", ""}}) {
    auto [decision, rule] = p->Evaluate(tool, type, description);
    EXPECT_EQ(decision, "deny");
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->ID, kLoadErrorRuleID);
    EXPECT_EQ(rule->Reason, "local guard rules failed to load, so every action they guard is denied: " + error);
  }
  EXPECT_TRUE(p->Snapshot().empty());
}

TEST_F(PolicyTest, DecisionsOtherThanAllowOrDenyAreRefusedAtLoad) {
  // Any spelling of "deny" is a denial, kept as "deny" so callers comparing exactly see it.
  WriteSaved(file(), R"({"rules": [{"id": "a", "decision": "DENY"}, {"id": "b", "decision": "Deny"}]})");
  auto p = Load(file());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ((*p)->Evaluate("x", "y", "z").first, "deny");
  EXPECT_EQ((*p)->Snapshot()[1].Decision, "deny");

  for (const std::string rules : {R"([{"id": "a", "decision": "block"}])", R"([{"id": "a", "decision": "Allow"}])",
                                   R"([{"id": "a", "tool_pattern": "x"}])", R"([null])",
                                   R"([{"id": "a", "decision": "alow"}, {"id": "b", "decision": "deny"}])"}) {
    SCOPED_TRACE(rules);
    const std::string content = R"({"rules": )" + rules + "}";
    WriteSaved(file(), content);
    auto refused = Load(file());
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    ASSERT_TRUE((*refused)->LoadError().has_value());
    const std::string error = (*refused)->LoadError()->Text();
    EXPECT_EQ(error.rfind("decode pellix policy " + file().string() + ": rule \"", 0), 0u) << error;
    EXPECT_NE(error.find("unknown decision"), std::string::npos) << error;
    ExpectDeniesEverything(*refused, error);
    // Adding a rule would save over the user's file: refused.
    auto added = (*refused)->AddRule(Rule{.ID = "c", .Decision = "allow"});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Text(), "add pellix rule: the rule file failed to load; fix it first: " + error);
    EXPECT_EQ(Read(file()), content);  // nothing written
  }
}

TEST_F(PolicyTest, LoadErrors) {
  WriteSaved(file(), "{\"rules\": [");
  auto bad = Load(file());
  ASSERT_TRUE(bad.has_value());
  ExpectDeniesEverything(*bad, "decode pellix policy " + file().string() + ": unexpected end of JSON input");
  EXPECT_EQ(Read(file()), "{\"rules\": [");

  WriteSaved(file(), R"({"rules": [{"id": "a", "decision": "deny", "severity": "high"}]})");  // a wrong type
  auto typed = Load(file());
  ASSERT_TRUE(typed.has_value());
  ASSERT_TRUE((*typed)->LoadError().has_value());
  ExpectDeniesEverything(*typed, (*typed)->LoadError()->Text());

  stdfs::remove(file());
  stdfs::create_directories(file());  // a directory where the file should be
  auto unreadable = Load(file());
  ASSERT_TRUE(unreadable.has_value());
  ASSERT_TRUE((*unreadable)->LoadError().has_value());
  EXPECT_EQ((*unreadable)->LoadError()->Text().rfind("read pellix policy: ", 0), 0u)
      << (*unreadable)->LoadError()->Text();
  ExpectDeniesEverything(*unreadable, (*unreadable)->LoadError()->Text());

  WriteSaved(tmp.path() / "norules.json", "{}");
  auto none = Load(tmp.path() / "norules.json");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->LoadError().has_value());
  EXPECT_TRUE((*none)->Snapshot().empty());
}

// The record of the rule file in the user's state, where the shell saved it.
stdfs::path RecordOf(const stdfs::path& state, const stdfs::path& ruleFile) {
  return state / "talmo" / "local-guardrail" /
         (base::encoding::HexEncode(base::crypto::Sha256Sum(stdfs::weakly_canonical(ruleFile).string())) + ".json");
}

// The rule file is in the agent's working tree: once the shell saved it, it counts only as saved.
// Edited, reordered, or gone after a save, it denies every action with the reason, writes
// nothing, and is the user's again once the rules are saved.
TEST_F(PolicyTest, RulesNotAsTheShellSavedThemDenyEverything) {
  const std::string saved = "local guard rules " + file().string();
  const std::string recordFile = RecordOf(tmp.path() / "state", file()).string();
  const std::string changed = saved +
                              " were changed outside the shell (edited or reordered since it saved them); check the "
                              "file and remove " +
                              recordFile + " to use it as it stands, or remove both to start again from no local rules";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;  // on a file the shell saved with two rules
    std::string error;
  } cases[] = {
      {"edited",
       [](const stdfs::path& f) {
         std::string t = Read(f);
         t.replace(t.find("\"deny\""), 6, "\"allow\"");
         Write(f, t);
       },
       changed},
      {"reordered",
       [](const stdfs::path& f) {
         Write(f, R"({"rules": [{"id": "ok", "decision": "allow"}, {"id": "no-rm", "action_pattern": "rm", "decision": "deny"}]})");
       },
       changed},
      {"gone", [](const stdfs::path& f) { stdfs::remove(f); },
       saved + " that the shell saved is gone; put it back as saved, or remove " + recordFile +
           " to start again from no local rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(tmp.path() / "state");
    stdfs::remove_all(file().parent_path());
    auto first = Load(file());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE((*first)->AddRule(Rule{.ID = "no-rm", .ActionPattern = "rm", .Decision = "deny"}).has_value());
    ASSERT_TRUE((*first)->AddRule(Rule{.ID = "ok", .Decision = "allow"}).has_value());
    auto intact = Load(file());
    ASSERT_TRUE(intact.has_value());
    EXPECT_FALSE((*intact)->LoadError().has_value());
    EXPECT_EQ((*intact)->Evaluate("codex", "shell", "ls").first, "allow");

    c.change(file());
    const bool existed = stdfs::exists(file());
    const std::string before = existed ? Read(file()) : "";
    auto p = Load(file());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ExpectDeniesEverything(*p, c.error);
    EXPECT_EQ(stdfs::exists(file()), existed);  // a gone file is not made again
    if (existed) {
      EXPECT_EQ(Read(file()), before);
    }
    // The way on the message names works: without the record the file counts as it then stands.
    ASSERT_TRUE(stdfs::remove(recordFile));
    auto followed = Load(file());
    ASSERT_TRUE(followed.has_value()) << followed.error().Text();
    EXPECT_FALSE((*followed)->LoadError().has_value()) << (*followed)->LoadError()->Text();
    EXPECT_EQ((*followed)->Evaluate("codex", "shell", "rm x").first, "allow");

    // The user saves the rules from the shell: they are the user's again, here and on next load.
    const std::vector<Rule> rules{Rule{.ID = "no-rm", .ActionPattern = "rm", .Decision = "deny"}};
    ASSERT_TRUE((*p)->SaveRules(rules).has_value());
    EXPECT_FALSE((*p)->LoadError().has_value());
    EXPECT_EQ((*p)->Evaluate("codex", "shell", "ls").first, "allow");
    auto reloaded = Load(file());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_FALSE((*reloaded)->LoadError().has_value());
    EXPECT_EQ((*reloaded)->Snapshot(), rules);
  }
  // A link put in the rule file's place, to rules the user saved for another directory, does not
  // borrow their record.
  const stdfs::path elsewhere = RuleFilePath(tmp.path() / "other");
  WriteSaved(elsewhere, R"({"rules": [{"id": "ok", "decision": "allow"}]})");
  stdfs::remove_all(file().parent_path());
  stdfs::create_directories(file().parent_path());
  stdfs::create_symlink(elsewhere, file());
  auto linked = Load(file());
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  ASSERT_TRUE((*linked)->LoadError().has_value());
  EXPECT_EQ((*linked)->Evaluate("codex", "shell", "ls").first, "deny");

  // The record lives in the user's state, private to the user.
  stdfs::path record;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp.path() / "state")) {
    if (e.is_regular_file()) record = e.path();
  }
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(ModeOf(record), 0600);
  EXPECT_EQ(ModeOf(record.parent_path()), 0700);
}

// Rules kept from a version that recorded no digest are the user's as they stand: a local rule can
// only deny, so they guard no less than no rules would. They are recorded then, so a later change
// is seen; a file that cannot be used is neither taken nor recorded.
TEST_F(PolicyTest, RulesKeptFromAnEarlierVersionAreTakenAsTheyStand) {
  const std::string kept =
      R"({"rules": [{"id": "no-rm", "action_pattern": "rm", "decision": "deny", "reason": "keep it"}]})";
  Write(file(), kept);
  auto p = Load(file());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_FALSE((*p)->LoadError().has_value()) << (*p)->LoadError()->Text();
  EXPECT_EQ((*p)->Evaluate("codex", "shell", "rm -rf /").first, "deny");
  EXPECT_EQ((*p)->Evaluate("codex", "shell", "ls").first, "allow");
  EXPECT_EQ(Read(file()), kept);
  EXPECT_TRUE(stdfs::exists(RecordOf(tmp.path() / "state", file())));

  Write(file(), R"({"rules": []})");
  auto changed = Load(file());
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE((*changed)->LoadError().has_value());
  EXPECT_EQ((*changed)->Evaluate("codex", "shell", "ls").first, "deny");

  stdfs::remove_all(tmp.path() / "state");
  Write(file(), R"({"rules": [{"id": "a", "decision": "alow"}]})");
  auto broken = Load(file());
  ASSERT_TRUE(broken.has_value());
  ASSERT_TRUE((*broken)->LoadError().has_value());
  EXPECT_FALSE(stdfs::exists(tmp.path() / "state"));
}

// The file is read without following a link below the repository: a link in place of
// ".talmo/policy" (or of ".talmo"), to an empty directory or to another repository's saved rules,
// neither switches the user's rules off nor borrows the other's record. Every action is denied
// with the reason; nothing is written. A record the previous version wrote, for a repository
// reached through a link above it, is still the one found.
TEST_F(PolicyTest, ALinkOnTheRulesPathDeniesEverything) {
  const stdfs::path repo = tmp.path() / "repo", alias = tmp.path() / "alias", other = tmp.path() / "other";
  const stdfs::path rules = RuleFilePath(alias);
  const std::string content = R"({"rules": [{"id": "all", "decision": "deny"}]})";
  Write(RuleFilePath(repo), content);
  stdfs::create_symlink(repo, alias);
  Write(RecordOf(tmp.path() / "state", rules),
        R"({"schema_version": "talmo.local-guardrail-digest.v1", "path": ")" +
            stdfs::weakly_canonical(rules).string() + R"(", "sha256": "sha256:)" +
            base::encoding::HexEncode(base::crypto::Sha256Sum(content)) + "\"}\n");
  auto saved = Load(rules);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  ASSERT_FALSE((*saved)->LoadError().has_value()) << (*saved)->LoadError()->Text();
  EXPECT_EQ((*saved)->Evaluate("codex", "shell", "ls").first, "deny");

  WriteSaved(RuleFilePath(other), R"({"rules": [{"id": "ok", "decision": "allow"}]})");
  stdfs::create_directories(tmp.path() / "empty");
  stdfs::rename(repo / ".talmo", tmp.path() / "kept");
  struct Case {
    const char* name;
    stdfs::path link, target;
  } cases[] = {
      {"policy to an empty directory", repo / ".talmo" / "policy", tmp.path() / "empty"},
      {"policy to another repository's", repo / ".talmo" / "policy", other / ".talmo" / "policy"},
      {".talmo to another repository's", repo / ".talmo", other / ".talmo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(repo / ".talmo");
    stdfs::create_directories(c.link.parent_path());
    stdfs::create_symlink(c.target, c.link);
    auto p = Load(rules);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ExpectDeniesEverything(*p, "read pellix policy: refusing to read through the symbolic link " +
                                   (alias / c.link.lexically_relative(repo)).string() + " (reads under " +
                                   alias.string() + " follow no links)");
    EXPECT_TRUE(stdfs::is_empty(tmp.path() / "empty"));
    EXPECT_EQ(Read(RuleFilePath(other)), R"({"rules": [{"id": "ok", "decision": "allow"}]})");
  }
  // Put back as saved, the rules are the user's again: the record was kept throughout.
  stdfs::remove_all(repo / ".talmo");
  stdfs::rename(tmp.path() / "kept", repo / ".talmo");
  auto back = Load(rules);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE((*back)->LoadError().has_value());
  EXPECT_EQ((*back)->Evaluate("codex", "shell", "ls").first, "deny");
}

TEST_F(PolicyTest, AddRuleSavesTheWholeListInFileForm) {
  auto p = Load(file());
  ASSERT_TRUE(p.has_value());
  Rule full{"r1", "claude", "rm\\s", "deny", "destructive", "stop\n", true, 3};
  ASSERT_TRUE((*p)->AddRule(full).has_value());
  ASSERT_TRUE((*p)->AddRule(Rule{.ID = "r2", .Decision = "DENY"}).has_value());
  EXPECT_EQ(Read(file()),
            "{\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"r1\",\n"
            "      \"tool_pattern\": \"claude\",\n"
            "      \"action_pattern\": \"rm\\\\s\",\n"
            "      \"decision\": \"deny\",\n"
            "      \"reason\": \"destructive\",\n"
            "      \"steer\": \"stop\\n\",\n"
            "      \"emit_error_node\": true,\n"
            "      \"severity\": 3\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"r2\",\n"
            "      \"decision\": \"deny\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(ModeOf(file()), 0600);
  auto again = Load(file());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Snapshot(), (*p)->Snapshot());
  EXPECT_EQ((*again)->Snapshot()[0], full);

  auto refused = (*p)->AddRule(Rule{.ID = "r3", .Decision = "block"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ((*p)->Snapshot().size(), 2u);
}

TEST_F(PolicyTest, FailedSaveKeepsTheRuleInMemory) {
  auto p = Load(file());
  ASSERT_TRUE(p.has_value());
  // The policy directory becomes a plain file, so nothing can be created under it.
  stdfs::remove_all(file().parent_path());
  Write(file().parent_path(), "not a directory");
  auto added = (*p)->AddRule(Rule{.ID = "r", .Decision = "allow"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text().rfind("create pellix policy directory: ", 0), 0u) << added.error().Text();
  ASSERT_EQ((*p)->Snapshot().size(), 1u);
  EXPECT_EQ((*p)->Snapshot()[0].ID, "r");
}

}  // namespace
}  // namespace talmo::pellixguard
