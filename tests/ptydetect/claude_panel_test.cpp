// claude on a wide screen draws a panel of the files a session changed right of its conversation,
// once one changed: its forms stand left of the panel's bar. Recorded at 150, 200 and 240 columns
// (tests/fixtures/cli_recordings/claude-2.1.348-panel); the oracle is what the model asked for.
// (Both guards replay the whole sessions in tests/ptyproxy/cli_recordings_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "support/cli_prompt_fixture.h"
#include "vteterm/terminal.h"

namespace talmo::ptydetect {
namespace {

// The conversation's width beside the panel, as the recordings show it.
int ConversationWidth(int cols) { return cols == 150 ? 83 : cols == 200 ? 110 : 150; }

TEST(ClaudePanel, TheFormBesideThePanelIsReadAtTheConversationsWidth) {
  auto sessions = testsupport::LoadCliRecordings("claude-2.1.348-panel");
  ASSERT_TRUE(sessions) << sessions.error().Text();
  auto adapter = AdapterFor("claude");
  ASSERT_TRUE(adapter);
  for (const auto& s : *sessions) {
    for (size_t k = 0; k < s.prompts.size(); ++k) {
      const auto& p = s.prompts[k];
      SCOPED_TRACE(s.size + "/" + p.name);
      vteterm::VirtualTerminal term(s.cols, s.rows);
      term.Write(std::string_view(s.raw).substr(0, p.end));
      const ScreenText screen = TerminalScreen(term);
      // The first file is written before anything changed: no panel yet.
      EXPECT_EQ(screen.Width, k == 0 ? s.cols : ConversationWidth(s.cols));
      const auto w = WaitingPrompt(*adapter, screen);
      ASSERT_TRUE(w) << "the prompt was passed over";
      EXPECT_EQ(w->Refusal, "");
      EXPECT_EQ(w->Unread, "");
      const auto cmd = w->Context.find("command");
      if (!w->Readings.empty()) {
        // A row cut at the box's edge, or ending where a run of blanks may have wrapped: every
        // reading is asked, the one sent among them.
        EXPECT_NE(std::find(w->Readings.begin(), w->Readings.end(), p.command), w->Readings.end());
        continue;
      }
      ASSERT_NE(cmd, w->Context.end());
      EXPECT_TRUE(cmd->second == p.command || cmd->second.ends_with("/repo/" + p.command)) << cmd->second;
    }
  }
}

// A bar missing from one row is no panel: the screen is read whole, and the form claude shows
// waiting still gets its line (never passed over in silence).
TEST(ClaudePanel, ABarMissingFromARowIsNoPanelAndTheFormStillGetsALine) {
  auto sessions = testsupport::LoadCliRecordings("claude-2.1.348-panel");
  ASSERT_TRUE(sessions) << sessions.error().Text();
  auto adapter = AdapterFor("claude");
  ASSERT_TRUE(adapter);
  const auto& s = (*sessions)[1];
  ASSERT_EQ(s.size, "200x50");
  for (size_t k = 1; k < s.prompts.size(); ++k) {
    const auto& p = s.prompts[k];
    SCOPED_TRACE(p.name);
    vteterm::VirtualTerminal term(s.cols, s.rows);
    term.Write(std::string_view(s.raw).substr(0, p.end));
    term.Write("\x1b[5;111Hx");  // row 4's bar cell
    const ScreenText screen = TerminalScreen(term);
    EXPECT_EQ(screen.Width, s.cols);
    const auto w = WaitingPrompt(*adapter, screen);
    EXPECT_TRUE(w) << p.name << ": the prompt was passed over";
    if (!w) continue;
    EXPECT_EQ(w->YesKeys, "");
    EXPECT_FALSE(w->Refusal.empty() && w->Unread.empty()) << w->Lines;
  }
}

}  // namespace
}  // namespace talmo::ptydetect
