#include "ptydetect/adapter.h"

#include <gtest/gtest.h>

namespace talmo::ptydetect {
namespace {

TEST(AdapterFor, Names) {
  auto a = AdapterFor(" Claude ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name(), "claude");
  for (const char* n : {"codex", "OPENCODE"}) EXPECT_TRUE(AdapterFor(n)) << n;
  for (const char* n : {"claude-code", "cursor", ""}) EXPECT_FALSE(AdapterFor(n)) << n;
}

struct Case {
  const char* tool;
  std::string text;
  std::string description;  // empty: no match
  std::string actionType;
  std::optional<std::string> command;
  bool unread = false;  // its line is the model's own words: left to the user, not judged
};

TEST(Match, Prompts) {
  const Case cases[] = {
      {"codex", "Run command: npm test\nAllow this? [y/N]", "Codex command approval prompt", "shell_exec", "npm test"},
      {"codex", "Run command: npm test\n  Approve (y/n)\nmore output after the prompt\n",
       "Codex command approval prompt", "shell_exec", "npm test"},
      {"codex", "The sandbox is requesting escalated permission (y/n)", "Codex sandbox escalation prompt",
       "sandbox_escalation", std::nullopt},
      {"codex", "Allow the agent to run this action? yes/no", "Codex generic action approval prompt",
       "tool_confirmation", std::nullopt},
      {"codex", "Run command: ls\nnothing to confirm here\n", "", "", std::nullopt},
      {"claude", "  Bash(rm -rf dist)  \n\n Do you want to proceed?\n ❯ 1. Yes\n   2. No\n",
       "Claude permission confirmation", "tool_confirmation", "Bash(rm -rf dist)"},
      {"claude", "Edit file\nALLOW THIS ACTION? [Y/N]", "Claude permission confirmation", "tool_confirmation",
       "Edit file"},
      {"claude", "   \nApprove? (y/n)", "Claude permission confirmation", "tool_confirmation", std::nullopt},
      {"claude", "Use the grep tool on src (y/n)", "Claude tool-use confirmation", "tool_confirmation",
       "Use the grep tool on src"},
      // The command is the rest of its line, never the one character a lazy capture reads.
      {"opencode", "Run shell: git push origin main (y/n)", "OpenCode command prompt", "shell_exec",
       "git push origin main"},
      {"opencode", "Run shell command: rm -rf victim [y/N]", "OpenCode command prompt", "shell_exec", "rm -rf victim"},
      // The command's own "command:" and a leading colon are the command's, not the prompt's head.
      {"opencode", "Run shell command: rm -rf victim; echo command: ok [y/N]", "OpenCode command prompt", "shell_exec",
       "rm -rf victim; echo command: ok"},
      {"opencode", "Run shell command: :& rm -rf victim [y/N]", "OpenCode command prompt", "shell_exec",
       ":& rm -rf victim"},
      {"opencode", "Execute shell ls -la (y/n)", "OpenCode command prompt", "shell_exec", "ls -la"},
      // Releases that head the prompt with the model's description, or draw claude's box without
      // its rules: the line the older patterns read is the model's, never the command.
      {"opencode",
       "  ┃  △ Permission required\n  ┃    # Remove the victim directory\n  ┃\n  ┃  $ rm -rf victim\n  ┃\n"
       "  ┃   Allow once   Allow always   Reject",
       "OpenCode permission", "tool_confirmation", std::nullopt, true},
      {"claude",
       " Bash command\n\n   rm -rf victim\n   Remove the victim directory\n\n Do you want to proceed?\n ❯ 1. Yes\n",
       "Claude permission confirmation", "tool_confirmation", std::nullopt, true},
      {"opencode", "Please confirm the edit [y/N]", "OpenCode confirmation prompt", "tool_confirmation",
       std::nullopt},
      {"opencode", "nothing here", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = AdapterFor(c.tool);
    ASSERT_TRUE(a);
    auto m = a->Match(c.text);
    if (c.description.empty()) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Description, c.description) << c.text;
    EXPECT_EQ(m->ActionType, c.actionType) << c.text;
    EXPECT_EQ(m->Context.at("tool"), c.tool);
    EXPECT_EQ(m->Context.at("raw_tail"), c.text);
    EXPECT_EQ(!m->Unread.empty(), c.unread) << c.text;
    if (c.unread) {
      EXPECT_EQ(m->YesKeys, "") << c.text;
    }
    auto it = m->Context.find("command");
    if (c.command) {
      ASSERT_NE(it, m->Context.end()) << c.text;
      EXPECT_EQ(it->second, *c.command);
    } else {
      EXPECT_EQ(it, m->Context.end()) << c.text;
    }
  }
}

// A prompt line longer than its pattern's bounds: the capture stops short of the hint, and the
// rest of the line (here the part that removes the victim) would go unasked. Refused, no command.
TEST(Match, ACommandLongerThanThePatternReadsIsRefused) {
  const std::string text = "Execute command: echo " + std::string(130, 'a') + "; rm -rf victim (y/n)";
  auto m = AdapterFor("claude")->Match(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Description, "Claude tool-use confirmation");
  EXPECT_FALSE(m->Context.contains("command")) << m->Context.at("command");
  EXPECT_NE(m->Refusal, "");
  EXPECT_EQ(m->YesKeys, "");
}

TEST(Match, RawTailIsTheLast400Bytes) {
  std::string text = std::string(1000, 'x') + "\nPlease confirm [y/N]";
  auto m = AdapterFor("opencode")->Match(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Context.at("raw_tail"), text.substr(text.size() - 400));
  EXPECT_EQ(m->End, text.size());
  EXPECT_EQ(AdapterFor("opencode")->Match("confirm? [y/N] and more")->End, 14u);
}

// The tail starts where a character starts, so the request can carry it: claude's rules take three
// bytes a column, an emoji four; the 400th byte from the end may fall inside either.
TEST(RawTail, CutWhereACharacterStarts) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string rule = "\u254C", thumb = "\U0001F44D";
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(1000, 'x'), std::string(400, 'x')},
      {"short \u254C", "short \u254C"},
      {std::string(399, 'x') + rule, std::string(397, 'x') + rule},
      // 600 bytes of rules: the cut falls on a rule's last byte, on its first, on its second.
      {times(rule, 200), times(rule, 133)},
      {times(rule, 200) + "y", times(rule, 133) + "y"},
      {times(rule, 200) + "yy", times(rule, 132) + "yy"},
      {times(thumb, 150), times(thumb, 100)},
      {times(thumb, 150) + "z", times(thumb, 99) + "z"},
  };
  for (const auto& c : cases) {
    const std::string got = RawTail(c.text);
    EXPECT_EQ(got, c.want) << c.text.size();
    EXPECT_TRUE(c.text.ends_with(got));
  }
}

TEST(Match, RepetitionsCountCharacters) {
  // 100 three-byte characters between the verb and the hint: 300 bytes but within {0,120}.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "€";
  EXPECT_TRUE(AdapterFor("opencode")->Match("confirm " + wide + " [y/N]"));
  EXPECT_FALSE(AdapterFor("opencode")->Match("confirm " + std::string(130, 'a') + " [y/N]"));
}

}  // namespace
}  // namespace talmo::ptydetect
