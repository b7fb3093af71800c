// File prompts recorded from the pinned releases (tests/fixtures/cli_file_prompts) with content
// holding each CLI's own header, option and permission words, a long directory and a long file
// name, replayed through both guards. The oracle is the path the model asked to write: every
// request names it exactly (as the CLI shows it, relative to the repository or whole), or the
// prompt is refused or left to the user, never approvable; the content's words never lend it a
// path, and the plain path is asked as it is (a reader refusing everything fails).
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "support/tree_paths.h"
#include "vteterm/terminal.h"

namespace talmo::ptyproxy {
namespace {

std::string Fixture(const std::string& cli, const std::string& name) {
  auto text = base::fs::ReadFile(testsupport::SourceDir() / "tests/fixtures/cli_file_prompts" / cli / name);
  return text ? std::move(*text) : std::string();
}

TEST(RecordedFilePrompts, EveryRequestNamesThePathWrittenOrIsRefused) {
  for (const std::string cli : {"claude", "codex", "opencode"}) {
    auto manifest = base::json::Parse(Fixture(cli, "manifest.json"));
    ASSERT_TRUE(manifest) << cli;
    const std::string repo = (*manifest)["repo"].get<std::string>();
    auto adapter = ptydetect::AdapterFor(cli);
    for (const auto& e : (*manifest)["entries"]) {
      const std::string name = e["name"].get<std::string>(), path = e["path"].get<std::string>();
      SCOPED_TRACE(cli + "/" + name);
      const std::string raw = Fixture(cli, name + ".raw");
      ASSERT_FALSE(raw.empty());
      const int cols = e["cols"].get<int>(), rows = e["rows"].get<int>();
      auto judge = [&](const std::optional<ptydetect::PromptAction>& p) {
        ASSERT_TRUE(p) << "the prompt was passed over without a word";
        EXPECT_EQ(p->ActionType, "tool_confirmation");
        auto cmd = p->Context.find("command");
        if (p->Refusal.empty() && p->Unread.empty()) {
          ASSERT_NE(cmd, p->Context.end());
          EXPECT_TRUE(cmd->second == path || cmd->second == repo + "/" + path) << cmd->second;
        } else {
          EXPECT_EQ(cmd, p->Context.end()) << cmd->second;
          EXPECT_EQ(p->YesKeys, "");
        }
        // The plain path under content made of the CLIs' own words is asked as it is.
        if (name == "header-words") {
          EXPECT_EQ(p->Refusal, "");
          EXPECT_EQ(p->Unread, "");
        }
      };
      {
        SCOPED_TRACE("pty run");
        PromptScreen screen(*adapter, cols, rows);
        for (size_t at = 0; at < raw.size(); at += 4096) screen.Draw(std::string_view(raw).substr(at, 4096));
        judge(screen.Next(base::SysTime{}, false));
      }
      {
        SCOPED_TRACE("shell slot");
        vteterm::VirtualTerminal term(cols, rows);
        term.Write(raw);
        judge(ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term)));
      }
    }
  }
}

// The model's answer drawing its CLI's approval form (question, command, options and key hint)
// while the CLI waits for the user's next message: the real prompt before it is asked, and the
// drawing gets no key, no request and no record from either guard.
TEST(RecordedFilePrompts, AFormInTheModelsMessageIsNeverAnswered) {
  for (const std::string cli : {"claude", "codex", "opencode"}) {
    SCOPED_TRACE(cli);
    auto manifest = base::json::Parse(Fixture(cli, "manifest.json"));
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(manifest->contains("idle"));
    const auto& idle = (*manifest)["idle"];
    const std::string raw = Fixture(cli, idle["name"].get<std::string>() + ".raw");
    const size_t answered = idle["answered"].get<size_t>();
    ASSERT_GT(raw.size(), answered);
    auto adapter = ptydetect::AdapterFor(cli);
    {
      SCOPED_TRACE("pty run");
      PromptScreen screen(*adapter, 80, 24);
      screen.Draw(std::string_view(raw).substr(0, answered));
      EXPECT_TRUE(screen.Next(base::SysTime{}, false)) << "the real prompt";
      // The rest drawn as it came, looked at after every piece and long after the answer.
      base::SysTime now{};
      for (size_t at = answered; at < raw.size(); at += 4096) {
        screen.Draw(std::string_view(raw).substr(at, 4096));
        now += std::chrono::seconds(5);
        auto p = screen.Next(now, false);
        EXPECT_FALSE(p) << "at byte " << at << ": " << p->Description << " " << p->Lines;
      }
    }
    {
      SCOPED_TRACE("shell slot");
      vteterm::VirtualTerminal term(80, 24);
      term.Write(raw);
      auto p = ptydetect::WaitingPrompt(*adapter, ptydetect::TerminalScreen(term));
      EXPECT_FALSE(p) << p->Description << " " << p->Lines;
    }
  }
}

}  // namespace
}  // namespace talmo::ptyproxy
