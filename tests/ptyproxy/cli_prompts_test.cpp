// The approval prompts recorded from the coding CLIs' pinned releases, replayed byte for byte into
// both guards: pty run's handler (the raw output and its copy of the screen) and the shell's check
// of a slot's screen. Each is read with its command, as a shell command or a file edit, and carries
// the keys the CLI was seen to take as its plain one-time yes and as no.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "support/cli_prompt_fixture.h"
#include "vteterm/terminal.h"

namespace talmo::ptyproxy {
namespace {

// Keys each CLI took as the plain one-time yes when it was recorded by hand as well (its first
// option's number, which picks it whatever row is highlighted).
const std::map<std::string, std::set<std::string>> kAlsoYes = {{"claude", {"1"}}, {"codex", {"1", "y"}}, {"opencode", {"\r"}}};

void ExpectRead(const testsupport::CliPromptFixture& f, const std::optional<ptydetect::PromptAction>& p) {
  ASSERT_TRUE(p) << "not found";
  EXPECT_EQ(p->Refusal, "");
  EXPECT_EQ(p->ActionType, f.action == "shell" ? "shell_exec" : "tool_confirmation") << p->Description;
  ASSERT_TRUE(p->Context.contains("command")) << p->Description;
  // The command's own line first; what a CLI draws beside it (opencode's status at the right of a
  // wide screen) may follow, as more is never less than the prompt shows.
  const std::string& cmd = p->Context.at("command");
  if (f.action == "shell") {
    EXPECT_EQ(cmd.substr(0, cmd.find('\n')), f.command) << cmd;
  } else {
    EXPECT_NE(cmd.find(f.command), std::string::npos) << cmd;
  }
  EXPECT_TRUE(p->Menu);
  std::set<std::string> yes = kAlsoYes.at(f.cli), no;
  for (const auto& a : f.answers) {
    std::string keys;
    for (const auto& k : a.keys) keys += testsupport::KeyBytes(k);
    (a.outcome == "ran" || a.outcome == "written" ? yes : no).insert(keys);
  }
  EXPECT_TRUE(yes.contains(p->YesKeys)) << p->YesKeys;
  EXPECT_TRUE(no.contains(p->NoKeys)) << p->NoKeys;
  EXPECT_EQ(p->NoKeys, "\x1b");
}

TEST(RecordedPrompts, ReadWithTheirCommandByBothGuards) {
  for (const auto& cli : testsupport::CliPromptFixtureClis()) {
    auto fixtures = testsupport::LoadCliPromptFixtures(cli);
    ASSERT_TRUE(fixtures) << fixtures.error().Text();
    auto adapter = ptydetect::AdapterFor(cli);
    ASSERT_TRUE(adapter);
    for (const auto& f : *fixtures) {
      SCOPED_TRACE(cli + "/" + f.name);
      {
        SCOPED_TRACE("pty run");
        PromptScreen screen(*adapter, f.cols, f.rows);
        for (size_t at = 0; at < f.raw.size(); at += 4096) screen.Draw(std::string_view(f.raw).substr(at, 4096));
        ExpectRead(f, screen.Next(base::SysTime{}, false));
      }
      {
        SCOPED_TRACE("shell slot");
        vteterm::VirtualTerminal term(f.cols, f.rows);
        term.Write(f.raw);
        ExpectRead(f, ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term)));
      }
    }
  }
}

}  // namespace
}  // namespace talmo::ptyproxy
