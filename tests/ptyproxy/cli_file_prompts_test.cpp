// File prompts recorded from the pinned releases (tests/fixtures/cli_file_prompts) with content
// holding each CLI's own header, option and permission words (a new file's and an edit's), a long
// directory, a long file name, blanks where a row of the path ends and opencode's paths holding
// an emoji it draws two columns wide (the cell it skips after one is no blank of the path), replayed through both
// guards. The oracle is the path the model asked to write: every
// request names it exactly (as the CLI shows it, relative to the repository or whole), or the
// prompt is refused or left to the user, never approvable; the content's words never lend it a
// path, and the plain path is asked as it is (a reader refusing everything fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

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

// The recorded bytes drawn through each guard, `judge` given the prompt each finds waiting at the end:
// `talmo pty run`'s screen fed as the bytes came, and the shell's agent slot reading its terminal.
void ReplayThroughBothGuards(const ptydetect::Adapter& adapter, const std::string& raw, int cols, int rows,
                             const std::function<void(const std::optional<ptydetect::PromptAction>&)>& judge) {
  {
    SCOPED_TRACE("pty run");
    PromptScreen screen(adapter, cols, rows);
    for (size_t at = 0; at < raw.size(); at += 4096) screen.Draw(std::string_view(raw).substr(at, 4096));
    judge(screen.Next(base::SysTime{}, false));
  }
  {
    SCOPED_TRACE("shell slot");
    vteterm::VirtualTerminal term(cols, rows);
    term.Write(raw);
    judge(ptydetect::WaitingPrompt(adapter, ptydetect::TerminalScreen(term)));
  }
}

// The prompts each CLI draws so that its path can be read whole (in one or a few readings).
const std::set<std::string> kAsked = {
    "claude/header-words",   "claude/edit-header-words", "claude/long-dir",   "claude/long-name",
    "claude/blank-edge",     "claude/blanks-edge",       "claude/blank-mid",  "codex/header-words",
    "codex/edit-header-words", "codex/long-dir", "codex/long-name", "codex/blank-edge", "codex/blanks-edge",
    "opencode/header-words", "opencode/edit-header-words", "opencode/long-dir", "opencode/long-name",
    "opencode/blank-edge",   "opencode/blanks-edge",     "opencode/blank-mid", "opencode-emoji/heart",
    "opencode-emoji/heart-vs16", "opencode-emoji/double-bang", "opencode-emoji/heart-edge-w-2",
    "opencode-emoji/heart-edge-w-1"};
// Of those, the ones whose every row end the drawing settles: claude's question names the file
// again wrapped elsewhere.
const std::set<std::string> kExact = {"claude/header-words", "claude/edit-header-words", "claude/long-name",
                                      "claude/blank-edge",   "claude/blanks-edge",       "claude/blank-mid",
                                      "codex/header-words",
                                      "codex/edit-header-words", "opencode/header-words", "opencode/edit-header-words",
                                      "opencode/long-dir", "opencode-emoji/heart", "opencode-emoji/heart-vs16",
                                      "opencode-emoji/double-bang"};

TEST(RecordedFilePrompts, EveryRequestNamesThePathWrittenOrIsRefused) {
  for (const std::string cli : {"claude", "codex", "opencode", "opencode-emoji"}) {
    auto manifest = base::json::Parse(Fixture(cli, "manifest.json"));
    ASSERT_TRUE(manifest) << cli;
    const std::string repo = (*manifest)["repo"].get<std::string>();
    auto adapter = ptydetect::AdapterFor((*manifest)["cli"].get<std::string>());
    for (const auto& e : (*manifest)["entries"]) {
      const std::string name = e["name"].get<std::string>(), path = e["path"].get<std::string>();
      SCOPED_TRACE(cli + "/" + name);
      const std::string raw = Fixture(cli, name + ".raw");
      ASSERT_FALSE(raw.empty());
      const int cols = e["cols"].get<int>(), rows = e["rows"].get<int>();
      auto named = [&](const std::string& asked) { return asked == path || asked == repo + "/" + path; };
      auto judge = [&](const std::optional<ptydetect::PromptAction>& p) {
        ASSERT_TRUE(p) << "the prompt was passed over without a word";
        EXPECT_EQ(p->ActionType, "tool_confirmation");
        auto cmd = p->Context.find("command");
        if (p->Refusal.empty() && p->Unread.empty()) {
          if (p->Readings.empty()) {
            ASSERT_NE(cmd, p->Context.end());
            EXPECT_TRUE(named(cmd->second)) << cmd->second;
          } else {
            // Every reading is asked: the path written must be one of them.
            EXPECT_EQ(cmd, p->Context.end());
            EXPECT_LE(p->Readings.size(), ptydetect::kMaxReadings);
            EXPECT_TRUE(std::any_of(p->Readings.begin(), p->Readings.end(), named)) << p->Readings.front();
          }
        } else {
          EXPECT_EQ(cmd, p->Context.end()) << cmd->second;
          EXPECT_TRUE(p->Readings.empty());
          EXPECT_EQ(p->YesKeys, "");
        }
        // What each CLI's drawing settles is asked, not refused: the plain path under content made
        // of the CLIs' own words, an edit's, and a long path whose rows end at the box's edge.
        if (kAsked.contains(cli + "/" + name)) {
          EXPECT_EQ(p->Refusal, "") << p->Lines;
          EXPECT_EQ(p->Unread, "") << p->Lines;
        }
        // Where the drawing settles the path whole, it is asked as the one path it is.
        if (kExact.contains(cli + "/" + name)) {
          EXPECT_TRUE(p->Readings.empty()) << p->Readings.size();
        }
      };
      ReplayThroughBothGuards(*adapter, raw, cols, rows, judge);
    }
  }
}

// codex's patches that delete or move a file, alone and beside an add or an update, recorded from
// 0.177.3 and 0.154.0 at 80x24 and 120x40 (codex-patches/): every file the patch was made from
// (an add's, an update's, a deleted file, a move's source and destination) is asked, each its own
// request, and nothing else; and every file the patch changed when it was answered yes in the
// recording is among them.
TEST(RecordedFilePrompts, EveryFileOfAPatchIsAsked) {
  auto manifest = base::json::Parse(Fixture("codex-patches", "manifest.json"));
  ASSERT_TRUE(manifest);
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& patch : (*manifest)["patches"]) {
    for (const auto& f : patch["files"]) files[patch["name"].get<std::string>()].push_back(f.get<std::string>());
  }
  auto adapter = ptydetect::AdapterFor("codex");
  size_t yesRuns = 0;
  for (const auto& e : (*manifest)["entries"]) {
    const std::string name = e["name"].get<std::string>(), repo = e["repo"].get<std::string>();
    SCOPED_TRACE(name);
    const auto& made = files.at(e["patch"].get<std::string>());
    std::set<std::string> want;
    for (const auto& f : made) want.insert(repo + "/" + f);
    if (e.contains("yes")) {
      // What codex changed when the patch was approved (git status --porcelain rows).
      ++yesRuns;
      ASSERT_FALSE(e["yes"]["changed"].empty());
      for (const auto& row : e["yes"]["changed"]) {
        const std::string changed = row.get<std::string>().substr(3);
        EXPECT_NE(std::find(made.begin(), made.end(), changed), made.end()) << changed;
      }
    }
    const std::string raw = Fixture("codex-patches", name + ".raw");
    ASSERT_FALSE(raw.empty());
    const int cols = e["cols"].get<int>(), rows = e["rows"].get<int>();
    auto judge = [&](const std::optional<ptydetect::PromptAction>& p) {
      ASSERT_TRUE(p) << "the prompt was passed over without a word";
      EXPECT_EQ(p->Refusal, "") << p->Lines;
      EXPECT_EQ(p->Unread, "") << p->Lines;
      std::set<std::string> asked(p->Readings.begin(), p->Readings.end());
      if (auto cmd = p->Context.find("command"); cmd != p->Context.end()) asked.insert(cmd->second);
      EXPECT_EQ(asked, want);
    };
    ReplayThroughBothGuards(*adapter, raw, cols, rows, judge);
  }
  EXPECT_GT(yesRuns, 0u);
}

// Stand-ins for drawings the recordings do not hold, written with the bytes the recorded releases
// use (codex: its labels plain, a path bold; opencode: its box behind the bar): a path's rest under
// its row that reads as one of the CLI's own rows, or under an empty row, is never passed over by
// either guard: the prompt is refused, its path asked in no reading.
TEST(RecordedFilePrompts, APathsRestIsNeverPassedOver) {
  auto screen = [](const std::vector<std::string>& rows) {
    std::string raw = "\x1b[?25l\x1b[2J";
    for (size_t y = 0; y < rows.size(); ++y) raw += "\x1b[" + std::to_string(y + 1) + ";1H" + rows[y];
    return raw;
  };
  auto codex = [&](const std::vector<std::string>& files) {
    std::vector<std::string> rows = {"\u203a write notes", "", "  \x1b[1mWould you like to make the following edits?\x1b[22m",
                                     "", "  Description: \x1b[3mApply proposed file edits\x1b[23m"};
    rows.insert(rows.end(), files.begin(), files.end());
    rows.insert(rows.end(), {"", "", "\u203a 1. Yes, proceed (y)", "  2. Yes, and don't ask again for these files (a)",
                             "  3. No, and tell Codex what to do differently (esc)", "",
                             "  Press enter to confirm or esc to cancel"});
    return screen(rows);
  };
  // `ln -s victim 'notesnnnnnnnnn 12 +'`: the path fills its row up to the blank before "12".
  const std::string link = "/repo/" + std::string(42, 'd') + "/notesnnnnnnnnn";
  auto bold = [](const std::string& t) { return "\x1b[1m" + t + "\x1b[22m"; };
  auto opencode = [&](const std::vector<std::string>& what) {
    std::vector<std::string> rows = {"  \u2503", "  \u2503  write notes", "  \u2503", "", "", "  \u2503",
                                     "  \u2503  \u25b3 Permission required"};
    for (const auto& r : what) rows.push_back("  \u2503    " + r);
    rows.insert(rows.end(), {"  \u2503", "  \u2503  1 + x", "  \u2503",
                             "  \u2503   Allow once   Allow always   Reject  ctrl+f fullscreen  \u21c6 select  enter con",
                             "  \u2503"});
    return screen(rows);
  };
  struct Case {
    const char* name;
    const char* cli;
    std::string raw;
    std::set<std::string> asked;  // empty: refused
  } cases[] = {
      {"codex: two files, each label codex's", "codex",
       codex({"  Destination: " + bold("/repo/notes.txt"), "  Destination: " + bold("/repo/victim/keep.txt")}),
       {"/repo/notes.txt", "/repo/victim/keep.txt"}},
      {"codex: the rest reads as a diff row", "codex", codex({"  Destination: " + bold(link), "  " + bold("12 +")}), {}},
      {"codex: the rest reads as a reason", "codex",
       codex({"  Destination: " + bold(link), "  " + bold("Reason: tidy")}), {}},
      {"codex: the rest reads as the next file's label", "codex",
       codex({"  Destination: " + bold(link), "  " + bold("Destination: /repo/notes.txt")}), {}},
      {"opencode: a path holding a long run of blanks", "opencode",
       opencode({"\u2192 Edit notes", "", "  /../victim/pwned.txt"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = ptydetect::AdapterFor(c.cli);
    ReplayThroughBothGuards(*adapter, c.raw, 80, 24, [&](const std::optional<ptydetect::PromptAction>& p) {
      ASSERT_TRUE(p) << "the prompt was passed over without a word";
      std::set<std::string> asked(p->Readings.begin(), p->Readings.end());
      if (auto cmd = p->Context.find("command"); cmd != p->Context.end()) asked.insert(cmd->second);
      EXPECT_EQ(asked, c.asked);
      if (c.asked.empty()) {
        EXPECT_NE(p->Refusal, "") << p->Unread;
        EXPECT_EQ(p->YesKeys, "");
      } else {
        EXPECT_EQ(p->Refusal, "");
        EXPECT_EQ(p->Unread, "");
      }
    });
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
