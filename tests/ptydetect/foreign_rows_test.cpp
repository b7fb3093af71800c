// Rows claude's and codex's forms do not draw: each recorded prompt of the pinned releases
// (tests/fixtures/cli_recordings), replayed to where it waited, then a line written under its key
// hint (the screen scrolled, as another program's output leaves it) or over a blank row of the
// form. Nothing added, the prompt is read as recorded; with the line, it is left to the user with
// a line (or stays refused), never approvable and never passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ptydetect/adapter.h"
#include "ptydetect/forms.h"
#include "ptydetect/screen.h"
#include "support/cli_prompt_fixture.h"
#include "vteterm/terminal.h"

namespace talmo::ptydetect {
namespace {

constexpr std::string_view kForeign = "npm warn deprecated inflight@1.0.6: leaks memory";

bool Blank(const std::string& row) { return row.find_first_not_of(' ') == std::string::npos; }

bool Starts(const std::string& row, std::string_view with) { return row.starts_with(with); }

// Where a row is added, found in the recorded rows (the oracle is the recording, not the reader):
// -1 when this prompt's screen has no such row.
struct Where {
  const char* name;
  bool under;  // under the key hint (the screen scrolls); else over the blank row found
  int (*row)(const std::vector<std::string>& screen, const std::string& cli);
};

int HintRow(const std::vector<std::string>& screen) {
  for (int y = static_cast<int>(screen.size()) - 1; y >= 0; --y) {
    if (screen[static_cast<size_t>(y)].find("esc to cancel") != std::string::npos) return y;
  }
  return -1;
}

// The blank row right above the key hint, under the options.
int AboveHint(const std::vector<std::string>& screen, const std::string&) {
  const int hint = HintRow(screen);
  return hint > 0 && Blank(screen[static_cast<size_t>(hint - 1)]) ? hint - 1 : -1;
}

// claude: a blank row between the box's closing rule and its question; codex: the blank row under
// its header.
int InsideForm(const std::vector<std::string>& screen, const std::string& cli) {
  const int hint = HintRow(screen);
  for (int y = hint - 1; y > 0; --y) {
    const std::string& r = screen[static_cast<size_t>(y)];
    if (cli == "claude" && Starts(r, " Do you want to ")) {
      const std::string& above = screen[static_cast<size_t>(y - 1)];
      return Blank(above) && y >= 2 && Starts(screen[static_cast<size_t>(y - 2)], "╌╌╌╌") ? y - 1 : -1;
    }
    if (cli == "codex" && Starts(r, "  Would you like to ")) {
      return Blank(screen[static_cast<size_t>(y + 1)]) ? y + 1 : -1;
    }
  }
  return -1;
}

int Under(const std::vector<std::string>&, const std::string&) { return 0; }

// Whether the form's first row (claude's rule, codex's header) is within a row of the screen's top:
// scrolled by one row, the form may begin above what is kept, and is refused for that.
bool FormFromTheTop(const std::vector<std::string>& screen, const std::string& cli) {
  for (int y = HintRow(screen); y >= 0; --y) {
    const std::string& r = screen[static_cast<size_t>(y)];
    if (cli == "claude" ? Starts(r, "────────") : Starts(r, "  Would you like to ")) return y <= 1;
  }
  return true;
}

TEST(ForeignRows, ARowTheCliDoesNotDrawLeavesTheRecordedPromptToTheUser) {
  const Where wheres[] = {
      {"a line under the key hint", true, Under},
      {"a line over the blank row above the key hint", false, AboveHint},
      {"a line over a blank row inside the form", false, InsideForm},
  };
  for (const char* set : {"claude-2.1.348", "claude-2.1.348-sizes", "claude-2.1.348-panel", "codex-0.177.3",
                          "codex-0.177.3-sizes", "codex-0.177.3-width50"}) {
    auto sessions = testsupport::LoadCliRecordings(set);
    ASSERT_TRUE(sessions) << sessions.error().Text();
    int added = 0;
    for (const auto& s : *sessions) {
      if (s.resize) continue;  // the replay tests follow a resize
      auto adapter = AdapterFor(s.cli);
      ASSERT_TRUE(adapter);
      vteterm::VirtualTerminal term(s.cols, s.rows);
      size_t written = 0;
      for (const auto& p : s.prompts) {
        if (!p.shown) continue;
        SCOPED_TRACE(fmt::format("{}/{}/{}", set, s.size, p.name));
        term.Write(std::string_view(s.raw).substr(written, p.end - written));
        written = p.end;
        const auto plain = WaitingPrompt(*adapter, TerminalScreen(term));
        ASSERT_TRUE(plain) << "the recorded prompt was passed over";
        // A command of plain characters is read as sent (the CLIs draw a tab or an invisible
        // character otherwise: the replay tests follow those).
        const bool plainText = std::all_of(p.command.begin(), p.command.end(), [](char c) { return (c >= ' ' && c < 0x7f) || c == '\n'; });
        const auto cmd = plain->Context.find("command");
        if (cmd != plain->Context.end() && plainText) {
          EXPECT_TRUE(cmd->second == p.command || (!p.tool.empty() && cmd->second.ends_with("/repo/" + p.command)))
              << cmd->second;
        }
        for (const auto& where : wheres) {
          SCOPED_TRACE(where.name);
          const int row = where.row(p.screen, s.cli);
          if (row < 0) continue;
          vteterm::VirtualTerminal t = term;
          // The cursor put back where the CLI left it (one row up once the screen scrolled).
          if (where.under) {
            t.Write(fmt::format("\x1b" "7\x1b[{};1H\n{}\x1b" "8\x1b[A", s.rows, kForeign));
          } else {
            t.Write(fmt::format("\x1b" "7\x1b[{};1H{}\x1b" "8", row + 1, kForeign));
          }
          ++added;
          const auto w = WaitingPrompt(*adapter, TerminalScreen(t));
          ASSERT_TRUE(w) << "the prompt was passed over in silence";
          EXPECT_FALSE(w->Context.contains("command")) << w->Context.at("command");
          EXPECT_TRUE(w->Readings.empty());
          EXPECT_EQ(w->YesKeys, "");
          // Beside claude's panel, the screen scrolled, the panel's close mark is gone: the rows are
          // read whole, panel and all, and the form is left (or refused) for what that reads.
          const bool panel = std::string_view(set).ends_with("-panel") && where.under;
          const bool cut = where.under && FormFromTheTop(p.screen, s.cli);
          if (s.cli == "codex" && !where.under) {
            // codex draws only in synchronized frames: a line written into its form outside one is
            // not its drawing, and refuses the prompt.
            EXPECT_NE(w->Refusal.find("outside this CLI's frames"), std::string::npos) << w->Refusal << w->Unread;
          } else if (plain->Refusal.empty() && plain->Unread.empty() && !panel && !cut) {
            EXPECT_EQ(w->Unread, where.under ? forms::kRowsUnderForm : forms::kRowInForm) << w->Refusal;
          } else {
            EXPECT_FALSE(w->Refusal.empty() && w->Unread.empty());
          }
        }
      }
    }
    EXPECT_GT(added, 0) << set;
  }
}

// The form drawn in the model's message, claude's or codex's composer under it: no prompt, however
// foreign the rows between. Without the composer the same rows are the form waiting with a line
// under it, left to the user (a form the readers do not know stays left for that).
TEST(ForeignRows, AFormAboveTheCLIsComposerIsNoPrompt) {
  struct Case {
    const char* name;
    const char* cli;
    std::vector<std::string> rows;
    int cursor;
    bool known;  // a form the readers know: left for the rows under it (else for the form itself)
  };
  std::string rule, dashed;
  for (int i = 0; i < 80; ++i) rule += "─", dashed += "╌";
  const Case cases[] = {
      {"claude bash", "claude",
       {rule, " Bash command", " Remove victim", dashed, " rm -rf victim", dashed, " Do you want to proceed?",
        " ❯ 1. Yes", "   2. No", "", " tab to amend · esc to cancel", std::string(kForeign), rule, "❯ ", rule},
       7, true},
      {"claude form not known", "claude",
       {rule, " Fetch", "   rm -rf victim", "", " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "",
        " esc to cancel", std::string(kForeign), rule, "❯ ", rule},
       5, false},
      {"claude form no pattern reads", "claude",
       {rule, " Fetch", "   https://example.com/x", "", " Do you want to allow Claude to fetch this content?",
        " ❯ 1. Yes", "   2. No", "", " esc to cancel", std::string(kForeign), rule, "❯ ", rule},
       5, false},
      {"codex shell", "codex",
       {"  Would you like to run the following command?", "", "  $ rm -rf victim", "", "› 1. Yes, proceed (y)",
        "  2. No (esc)", "", "  Press enter to confirm or esc to cancel", std::string(kForeign), rule,
        "› Ask Codex to do anything", rule},
       7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows = c.rows;
    ScreenText s(rows, c.cursor, 1);
    s.Width = 80;
    s.CursorHidden = true;
    EXPECT_FALSE(WaitingPrompt(*AdapterFor(c.cli), s));
    rows.resize(rows.size() - 3);
    ScreenText bare(rows, c.cursor, 1);
    bare.Width = 80;
    bare.CursorHidden = true;
    const auto w = WaitingPrompt(*AdapterFor(c.cli), bare);
    ASSERT_TRUE(w);
    if (c.known) {
      EXPECT_EQ(w->Unread, forms::kRowsUnderForm);
    } else {
      EXPECT_NE(w->Unread, "");
    }
    EXPECT_FALSE(w->Context.contains("command")) << w->Context.at("command");
    EXPECT_EQ(w->YesKeys, "");
  }
}

}  // namespace
}  // namespace talmo::ptydetect
