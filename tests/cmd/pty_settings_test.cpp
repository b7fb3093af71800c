// What `pty run` reads of a guarded CLI's settings: only the user's own files and variables make a
// CLI count as asking; a file in the working tree (the agent's) can only add a warning.
#include "cmd/pty_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"

namespace talmo::cmd {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* tool;
  std::vector<std::string> args;
  std::map<std::string, std::string> userFiles;  // under HOME
  std::map<std::string, std::string> treeFiles;  // under the working tree
  std::map<std::string, std::string> env;
  // A word each warning must hold, in order; none: the settings leave nothing unasked.
  std::vector<std::string> warnings;
};

TEST(PtySettingsTest, WarnsWhereTheSettingsSeenLeaveActionsUnasked) {
  const std::string askingOpencode = R"({"permission": {"bash": "ask", "edit": "ask"}})";
  const std::string askingCodex = "approval_policy = \"on-request\"\nsandbox_mode = \"read-only\"\n";
  const Case cases[] = {
      {"opencode's defaults", "opencode", {}, {}, {}, {}, {"\"bash\"", "\"edit\""}},
      {"opencode set to ask", "opencode", {}, {{".config/opencode/opencode.json", askingOpencode}}, {}, {}, {}},
      {"opencode asking for everything", "opencode", {}, {{".config/opencode/opencode.json", R"({"permission": "ask"})"}}, {}, {}, {}},
      {"opencode with comments", "opencode", {}, {{".config/opencode/opencode.jsonc", "// mine\n" + askingOpencode}}, {}, {}, {}},
      {"an allowed pattern", "opencode", {},
       {{".config/opencode/opencode.json", R"({"permission": {"bash": {"*": "ask", "ls *": "allow"}, "edit": "ask"}})"}},
       {}, {}, {"\"bash\""}},
      {"the working tree cannot make opencode ask", "opencode", {}, {}, {{"opencode.json", askingOpencode}}, {},
       {"\"bash\"", "\"edit\""}},
      {"the working tree lets bash run", "opencode", {}, {{".config/opencode/opencode.json", askingOpencode}},
       {{"opencode.json", R"({"permission": {"bash": "allow"}})"}}, {}, {"opencode.json"}},
      {"an agent's own permission", "opencode", {},
       {{".config/opencode/opencode.json", R"({"permission": {"bash": "ask", "edit": "ask"}, "agent": {"build": {"permission": {"edit": "allow"}}}})"}},
       {}, {}, {"agent \"build\""}},
      {"opencode --auto", "opencode", {"--auto"}, {{".config/opencode/opencode.json", askingOpencode}}, {}, {}, {"--auto"}},
      {"OPENCODE_PERMISSION", "opencode", {}, {}, {}, {{"OPENCODE_PERMISSION", R"({"bash": "ask", "edit": "deny"})"}}, {}},
      {"an unreadable file", "opencode", {}, {{".config/opencode/opencode.json", "{"}}, {}, {}, {"could not be read", "\"bash\"", "\"edit\""}},
      {"codex's defaults", "codex", {}, {}, {}, {}, {"sandbox_mode"}},
      {"codex set to ask", "codex", {}, {{".codex/config.toml", askingCodex}}, {}, {}, {}},
      {"codex asking by its flags", "codex", {"-s", "read-only", "-a", "on-request"}, {}, {}, {}, {}},
      {"codex never asks", "codex", {"--ask-for-approval=never"}, {{".codex/config.toml", askingCodex}}, {}, {}, {"\"never\""}},
      {"codex's sandbox by -c", "codex", {"-c", "sandbox_mode=\"workspace-write\""}, {{".codex/config.toml", askingCodex}},
       {}, {}, {"\"workspace-write\""}},
      {"codex bypassing", "codex", {"--dangerously-bypass-approvals-and-sandbox"}, {{".codex/config.toml", askingCodex}},
       {}, {}, {"unsandboxed"}},
      {"codex reviewing itself", "codex", {"--approve-for-me"}, {{".codex/config.toml", askingCodex}}, {}, {}, {"automatically"}},
      {"CODEX_HOME", "codex", {}, {{"elsewhere/config.toml", askingCodex}}, {}, {{"CODEX_HOME", "elsewhere"}}, {}},
      {"the working tree's codex config", "codex", {}, {{".codex/config.toml", askingCodex}},
       {{".codex/config.toml", "sandbox_mode = \"danger-full-access\"\n"}}, {}, {"danger-full-access"}},
      {"claude's defaults", "claude", {}, {}, {}, {}, {"\"auto\""}},
      {"claude's manual mode", "claude", {"--permission-mode", "default"}, {}, {}, {}, {}},
      {"claude's user settings", "claude", {}, {{".claude/settings.json", R"({"permissions": {"defaultMode": "default"}})"}}, {}, {}, {}},
      {"the working tree cannot make claude ask", "claude", {}, {},
       {{".claude/settings.json", R"({"permissions": {"defaultMode": "default"}})"}}, {}, {"\"auto\""}},
      {"the working tree's mode", "claude", {}, {{".claude/settings.json", R"({"permissions": {"defaultMode": "default"}})"}},
       {{".claude/settings.local.json", R"({"permissions": {"defaultMode": "bypassPermissions"}})"}}, {}, {"bypassPermissions"}},
      {"claude's allow rules", "claude", {"--permission-mode=default"}, {},
       {{".claude/settings.json", R"j({"permissions": {"allow": ["Bash(rm:*)"]}})j"}}, {}, {"permissions.allow"}},
      {"claude skipping", "claude", {"--dangerously-skip-permissions"}, {}, {}, {}, {"asks nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::fs::TempDir tmp("talmo-pty-settings");
    const fs::path home = tmp.path() / "home", tree = tmp.path() / "tree";
    fs::create_directories(home);
    fs::create_directories(tree);
    for (const auto& [rel, text] : c.userFiles) {
      fs::create_directories((home / rel).parent_path());
      ASSERT_TRUE(base::fs::WriteFileAtomic(home / rel, text, 0600));
    }
    for (const auto& [rel, text] : c.treeFiles) {
      fs::create_directories((tree / rel).parent_path());
      ASSERT_TRUE(base::fs::WriteFileAtomic(tree / rel, text, 0600));
    }
    SettingsPlace place{[&](const std::string& k) -> std::optional<std::string> {
                          if (k == "HOME") return home.string();
                          auto it = c.env.find(k);
                          if (it == c.env.end()) return std::nullopt;
                          return k == "CODEX_HOME" ? (home / it->second).string() : it->second;
                        },
                        tree};
    auto got = ReadAskSettings(c.tool, c.args, place);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->asks.empty());
    ASSERT_EQ(got->unasked.size(), c.warnings.size()) << ::testing::PrintToString(got->unasked);
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(got->unasked[i].find(c.warnings[i]), std::string::npos) << got->unasked[i];
    }
  }
  EXPECT_FALSE(ReadAskSettings("codx", {}, SettingsPlace{[](const std::string&) { return std::nullopt; }, {}}));
}

}  // namespace
}  // namespace talmo::cmd
