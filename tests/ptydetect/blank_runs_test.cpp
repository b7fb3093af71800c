// Runs of blanks and tabs where a CLI wraps a command's row: every CLI drops such a run (or leaves
// it unseen at the row's end), whatever its length, so the command that runs must be among the
// readings asked, counted as the shell counts them, or the prompt refused. Each screen is drawn
// here from a generated command by each CLI's wrap rule; the oracle is that command, its blanks
// merged by the small tokenizer below (not the reader's).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "support/shell_form.h"

namespace talmo::ptydetect {
namespace blank_runs {

using testsupport::promptprop::ShellForm;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first `cols` characters of a text whose characters each take one column.
std::string CutToColumns(std::string_view s, int cols) {
  size_t i = 0;
  for (int n = 0; i < s.size() && n < cols; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

enum class Cli { kClaude, kCodex, kOpencode };

// A line's tabs drawn as the CLI draws them: claude to the next multiple of 8 columns, opencode as
// two blanks, codex as nothing.
std::string DrawTabs(Cli cli, std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != '\t') {
      out += c;
    } else if (cli == Cli::kClaude) {
      out += std::string(8 - out.size() % 8, ' ');
    } else if (cli == Cli::kOpencode) {
      out += "  ";
    }
  }
  return out;
}

// A line wrapped into rows of `width` columns (ASCII): a word that does not fit starts the next
// row; the run of blanks before it is dropped whole, or, `carry`, starts that row.
std::vector<std::string> Wrap(std::string_view line, int width, bool carry) {
  std::vector<std::string> rows(1);
  size_t i = 0;
  while (i < line.size()) {
    size_t j = i;
    while (j < line.size() && line[j] == ' ') ++j;
    const std::string_view run = line.substr(i, j - i);
    size_t k = j;
    while (k < line.size() && line[k] != ' ') ++k;
    const std::string_view word = line.substr(j, k - j);
    std::string& row = rows.back();
    if (row.size() + run.size() + word.size() <= static_cast<size_t>(width) || row.empty()) {
      row += std::string(run) + std::string(word);
    } else {
      rows.push_back(carry ? std::string(run) + std::string(word) : std::string(word));
    }
    while (rows.back().size() > static_cast<size_t>(width)) {  // a word longer than a row, cut
      std::string rest = rows.back().substr(static_cast<size_t>(width));
      rows.back().resize(static_cast<size_t>(width));
      rows.push_back(rest);
    }
    i = k;
  }
  return rows;
}

// Rows as a screen `cols` wide whose cursor, hidden, waits on row `cursor`.
ScreenText Shown(std::vector<std::string> rows, int cursor, int cols) {
  ScreenText s(std::move(rows), cursor, 1);
  s.Width = cols;
  s.CursorHidden = true;
  return s;
}

// The CLI's command box for `command` on a screen `cols` wide, and the row its cursor waits on.
ScreenText Box(Cli cli, std::string_view command, int cols, bool carry) {
  std::vector<std::string> rows;
  int cursor = 0;
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    const size_t nl = command.find('\n', from);
    lines.push_back(DrawTabs(cli, command.substr(from, nl == std::string_view::npos ? nl : nl - from)));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  switch (cli) {
    case Cli::kClaude: {
      const std::string rule = Repeat("╌", cols);
      rows = {" Bash command", " Run it", rule};
      for (const auto& l : lines) {
        for (const auto& r : Wrap(l, cols - 4, carry)) rows.push_back(" │ " + r);
      }
      rows.push_back(rule);
      rows.push_back(" Do you want to proceed?");
      cursor = static_cast<int>(rows.size());
      for (const char* r : {" ❯ 1. Yes", "   2. No", "", " esc to cancel"}) rows.emplace_back(r);
      break;
    }
    case Cli::kCodex: {
      rows = {"  Would you like to run the following command?", "", "  Reason: needed", ""};
      for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& r : Wrap((i == 0 ? "$ " : "") + lines[i], cols - 4, false)) rows.push_back("  " + r);
      }
      for (const char* r : {"", "", "› 1. Yes, proceed (y)", "  2. No (esc)", "", "  Press enter to confirm or esc to cancel"}) {
        rows.emplace_back(r);
      }
      cursor = static_cast<int>(rows.size()) - 1;
      break;
    }
    case Cli::kOpencode: {
      rows = {"  ┃", "  ┃  △ Permission required", "  ┃    # Shell command", "  ┃"};
      for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& r : Wrap((i == 0 ? "$ " : "") + lines[i], cols - 10, false)) rows.push_back("  ┃  " + r);
      }
      rows.emplace_back("  ┃");
      rows.emplace_back("  ┃");
      const std::string buttons = "  ┃   Allow once   Allow always   Reject";
      const std::string hint = "ctrl+f fullscreen  ⇆ select  enter confirm";
      const int edge = cols - 5;
      const int room = edge - 40 - 42;  // the buttons and the hint take 40 and 42 columns
      // The hint right of the buttons, at the box's edge when it fits, else cut where the screen ends.
      rows.push_back(room >= 2 ? buttons + std::string(static_cast<size_t>(room), ' ') + hint
                               : CutToColumns(buttons + "  " + hint, cols));
      cursor = static_cast<int>(rows.size()) - 1;
      rows.emplace_back("  ┃");
      break;
    }
  }
  return Shown(std::move(rows), cursor, cols);
}

const char* Name(Cli cli) { return cli == Cli::kClaude ? "claude" : cli == Cli::kCodex ? "codex" : "opencode"; }

// Empty when the prompt read for `command` asks about it (up to the shell's blanks; `exact`: as
// written) or is refused (`mayRefuse`), else what went wrong.
std::string Judged(Cli cli, const std::string& command, int cols, bool carry, bool mayRefuse, bool exact = false) {
  auto p = WaitingPrompt(*AdapterFor(Name(cli)), Box(cli, command, cols, carry));
  if (!p) return "no prompt read";
  if (!p->Refusal.empty() || !p->Unread.empty()) {
    if (!p->YesKeys.empty()) return "refused with a yes key";
    return mayRefuse ? "" : "refused: " + p->Refusal + p->Unread;
  }
  std::vector<std::string> asked = p->Readings;
  if (auto c = p->Context.find("command"); c != p->Context.end()) asked.push_back(c->second);
  if (asked.empty() || asked.size() > kMaxReadings) return "asked as " + std::to_string(asked.size()) + " commands";
  const std::string want = exact ? command : ShellForm(command);
  auto same = [&](const std::string& a) { return (exact ? a : ShellForm(a)) == want; };
  if (std::none_of(asked.begin(), asked.end(), same)) {
    std::string got;
    for (const auto& a : asked) got += "\n  [" + a + "]";
    return "not asked as [" + want + "]; asked:" + got;
  }
  return {};
}

// Runs of blanks and tabs outside quotes, at every column near each CLI's wrap edge: asked as the
// command (one blank for the run), never refused.
TEST(BlankRuns, OutsideQuotesAtTheWrapEdgeAreAskedAsOneBlank) {
  const char* runs[] = {" ", "  ", "   ", "     ", "\t", " \t", "\t  ", "        "};
  for (Cli cli : {Cli::kClaude, Cli::kCodex, Cli::kOpencode}) {
    for (int cols : {80, 100}) {
      // Columns of the first row before "rm": the edge, less the box's margins.
      const int edge = cli == Cli::kOpencode ? cols - 10 - 2 : cli == Cli::kCodex ? cols - 4 - 2 : cols - 4;
      for (const char* run : runs) {
        if (cli == Cli::kCodex && std::string_view(run).find('\t') != std::string_view::npos) continue;
        for (int at = edge - 10; at <= edge + 3; ++at) {
          const int fill = std::max(at - 5 - 3, 1);
          // claude draws a command of one line narrower than 81 columns alone: a tail keeps it wider.
          const std::string cmd = "echo " + Repeat("a", fill) + "; rm" + run + "-rf victim17; touch ran-17.txt" +
                                  (cli == Cli::kClaude ? " " + Repeat("b", 60) : "");
          for (bool carry : {false, true}) {
            if (carry && cli != Cli::kClaude) continue;
            SCOPED_TRACE(std::string(Name(cli)) + " " + std::to_string(cols) + " at " + std::to_string(at) + " [" +
                         run + "]" + (carry ? " carried" : ""));
            EXPECT_EQ(Judged(cli, cmd, cols, carry, false), "");
          }
        }
      }
    }
  }
}

// Inside quotes, in a here-doc's body and after a backslash the shell counts blanks: a run at the
// wrap is refused, never asked with another count; runs the rows show are asked as they stand.
TEST(BlankRuns, WhereTheShellCountsThemTheyAreReadExactlyOrRefused) {
  const char* runs[] = {" ", "   ", "\t", " \t"};
  for (Cli cli : {Cli::kClaude, Cli::kCodex, Cli::kOpencode}) {
    const int cols = 80;
    const int edge = cli == Cli::kOpencode ? cols - 10 - 2 : cli == Cli::kCodex ? cols - 4 - 2 : cols - 4;
    for (const char* run : runs) {
      if (cli == Cli::kCodex && std::string_view(run).find('\t') != std::string_view::npos) continue;
      for (int at = edge - 8; at <= edge + 2; ++at) {
        const int fill = std::max(at - 8, 1);
        const std::string tail = cli == Cli::kClaude ? " " + Repeat("b", 60) : "";
        const std::string quoted = "echo '" + Repeat("a", fill) + "rm" + run + "-rf x' && touch ok" + tail;
        const std::string escaped = "echo " + Repeat("a", fill) + "rm\\" + run + "-rf && touch ok" + tail;
        const std::string heredoc = "cat <<EOF\n" + Repeat("a", fill + 5) + "rm" + run + "-rf x" + tail + "\nEOF";
        for (const auto& cmd : {quoted, escaped, heredoc}) {
          SCOPED_TRACE(std::string(Name(cli)) + " at " + std::to_string(at) + " [" + cmd + "]");
          EXPECT_EQ(Judged(cli, cmd, cols, false, true, true), "");
        }
      }
    }
  }
}

// A line end after a control operator continues the command as a blank does: a row ending there
// is asked once. Where the last character only looks like one (escaped, a redirection's), the
// line end and the blank run are both asked. (opencode breaks a word after ";": the row end
// there is read as nothing too, a third reading.)
TEST(BlankRuns, ALineEndAfterAControlOperatorIsOneSeparator) {
  struct Case {
    std::string command;
    size_t asked, opencodeAsked;
  };
  const Case cases[] = {
      {"make build &&\nmake test", 1, 1},
      {"make build ||\necho failed", 1, 1},
      {"make build 2>&1 |\ntee build.log", 1, 1},
      {"make build;\nmake test", 1, 2},
      {"make serve &\nsleep 1", 1, 1},
      {"find . -name '*.o' -exec rm {} \\;\nrm -rf victim", 2, 3},
      {"echo 'built;'\nrm -rf victim", 2, 2},
  };
  for (Cli cli : {Cli::kClaude, Cli::kCodex, Cli::kOpencode}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(cli)) + " [" + c.command + "]");
      EXPECT_EQ(Judged(cli, c.command, 100, false, false), "");
      auto p = WaitingPrompt(*AdapterFor(Name(cli)), Box(cli, c.command, 100, false));
      ASSERT_TRUE(p);
      EXPECT_EQ(std::max<size_t>(p->Readings.size(), 1), cli == Cli::kOpencode ? c.opencodeAsked : c.asked);
    }
  }
}

// Cases the rule settles one way, each drawn as the CLI drew it when recorded.
TEST(BlankRuns, RowsTheReadersAccountFor) {
  auto opencode = [](std::vector<std::string> command, int cols) {
    std::vector<std::string> rows = {"  ┃", "  ┃  △ Permission required", "  ┃    # Shell command", "  ┃"};
    for (auto& r : command) rows.push_back(r.empty() ? "  ┃" : "  ┃  " + r);
    rows.emplace_back("  ┃");
    rows.emplace_back("  ┃");
    rows.push_back("  ┃   Allow once   Allow always   Reject  ctrl+f fullscreen  ⇆ select  enter con");
    const int cursor = static_cast<int>(rows.size()) - 1;
    rows.emplace_back("  ┃");
    ScreenText s(rows, cursor, 5);
    s.Width = cols;
    s.CursorHidden = true;
    return s;
  };
  const auto oc = AdapterFor("opencode");
  {
    SCOPED_TRACE("opencode: a first line and six empty rows fill the seven rows it shows");
    auto p = WaitingPrompt(*oc, opencode({"$ touch ran-nl.txt", "", "", "", "", "", ""}, 80));
    ASSERT_TRUE(p);
    EXPECT_NE(p->Refusal.find("fills the rows"), std::string::npos) << p->Refusal;
  }
  {
    SCOPED_TRACE("opencode: a long path broken after a slash is also read whole");
    const std::string a = "$ mkdir -p ran-" + Repeat("a", 40) + "/abcd/abcd/", b = "abcd/abcd/x";
    auto p = WaitingPrompt(*oc, opencode({a, b}, 80));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Refusal, "");
    EXPECT_NE(std::find(p->Readings.begin(), p->Readings.end(), a.substr(2) + b), p->Readings.end());
  }
  {
    SCOPED_TRACE("opencode: a row under the buttons that is not opencode's");
    auto s = opencode({"$ rm -rf victim"}, 80);
    std::vector<std::string> rows;
    for (int y = 0; y < s.Height(); ++y) rows.push_back(s.Row(y));
    rows.emplace_back("x");
    ScreenText t(rows, s.CursorRow, 5);
    t.Width = 80;
    t.CursorHidden = true;
    auto p = WaitingPrompt(*oc, t);
    ASSERT_TRUE(p);
    EXPECT_NE(p->Unread, "");
    EXPECT_EQ(p->YesKeys, "");
  }
  {
    SCOPED_TRACE("claude: a character newer than the width table");
    std::vector<std::string> rows = {" Bash command", " Run it", Repeat("╌", 80), " touch ran-w\U0001FAE9\U0001FAE9.txt",
                                     Repeat("╌", 80), " Do you want to proceed?", " ❯ 1. Yes", "   2. No", "",
                                     " esc to cancel"};
    auto p = WaitingPrompt(*AdapterFor("claude"), Shown(rows, 6, 80));
    ASSERT_TRUE(p);
    EXPECT_NE(p->Refusal.find("U+1FAE9"), std::string::npos) << p->Refusal;
  }
  {
    // codex draws only its description, the files' rows and blank rows there (recorded): a reason,
    // a diff row or a blank row between two files may each be a path's rest.
    SCOPED_TRACE("codex: a patch's files among rows codex does not draw there");
    std::vector<std::string> rows = {"", "  Would you like to make the following edits?", "", "  Reason: tidy", "",
                                     "  Destination: victim/pwned.txt", "", "  1 +x", "",
                                     "  Destination: notes.txt", "", "", "› 1. Yes, proceed (y)", "  2. No (esc)", "",
                                     "  Press enter to confirm or esc to cancel"};
    auto p = WaitingPrompt(*AdapterFor("codex"), Shown(rows, 15, 80));
    ASSERT_TRUE(p);
    EXPECT_NE(p->Refusal, "");
    EXPECT_TRUE(p->Readings.empty());
    EXPECT_FALSE(p->Context.contains("command"));
  }
}

}  // namespace blank_runs
}  // namespace talmo::ptydetect
