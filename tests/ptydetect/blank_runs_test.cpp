// Runs of blanks and tabs where a CLI wraps a command's row: every CLI drops such a run (or leaves
// it unseen at the row's end), whatever its length, so the command that runs must be among the
// readings asked, counted as the shell counts them, or the prompt refused. Each screen is drawn
// here from a generated command by each CLI's wrap rule; the oracle is that command as bash reads
// it (support/bash_oracle.h: a reading is the command when bash prints the same function body
// for both).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "base/term.h"
#include "support/alphabets.h"
#include "support/bash_oracle.h"

namespace talmo::ptydetect {
namespace blank_runs {

using testsupport::SameToShell;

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
      out += std::string(static_cast<size_t>(8 - base::term::StringWidth(out) % 8), ' ');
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

// A command's lines as the CLI draws them in its box: its tabs drawn, each line wrapped into rows.
std::vector<std::vector<std::string>> Lines(Cli cli, std::string_view command) {
  std::vector<std::vector<std::string>> lines;
  for (size_t from = 0;;) {
    const size_t nl = command.find('\n', from);
    lines.push_back({DrawTabs(cli, command.substr(from, nl == std::string_view::npos ? nl : nl - from))});
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

// The CLI's command box holding the command rows `cmdRows` (the first one's "$ " for codex and
// opencode included) on a screen `cols` wide, and the row its cursor waits on.
ScreenText BoxOf(Cli cli, std::vector<std::string> cmdRows, int cols) {
  // A screen shows no blank at a row's end.
  for (auto& r : cmdRows) {
    while (!r.empty() && r.back() == ' ') r.pop_back();
  }
  std::vector<std::string> rows;
  int cursor = 0;
  switch (cli) {
    case Cli::kClaude: {
      const std::string rule = Repeat("╌", cols);
      rows = {" Bash command", " Run it", rule};
      for (const auto& r : cmdRows) rows.push_back(" │ " + r);
      rows.push_back(rule);
      rows.push_back(" Do you want to proceed?");
      cursor = static_cast<int>(rows.size());
      for (const char* r : {" ❯ 1. Yes", "   2. No", "", " esc to cancel"}) rows.emplace_back(r);
      break;
    }
    case Cli::kCodex: {
      rows = {"  Would you like to run the following command?", "", "  Reason: needed", ""};
      for (const auto& r : cmdRows) rows.push_back("  " + r);
      for (const char* r : {"", "", "› 1. Yes, proceed (y)", "  2. No (esc)", "", "  Press enter to confirm or esc to cancel"}) {
        rows.emplace_back(r);
      }
      cursor = static_cast<int>(rows.size()) - 1;
      break;
    }
    case Cli::kOpencode: {
      rows = {"  ┃", "  ┃  △ Permission required", "  ┃    # Shell command", "  ┃"};
      for (const auto& r : cmdRows) rows.push_back(r.empty() ? "  ┃" : "  ┃  " + r);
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

// The CLI's command box for `command` on a screen `cols` wide, each line wrapped as the CLI wraps
// it (claude carrying the blanks at a wrap to the next row when `carry`).
ScreenText Box(Cli cli, std::string_view command, int cols, bool carry) {
  const int width = cli == Cli::kOpencode ? cols - 10 : cols - 4;
  std::vector<std::string> rows;
  const auto lines = Lines(cli, command);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = cli != Cli::kClaude && i == 0 ? "$ " : "";
    for (const auto& r : Wrap(prefix + lines[i][0], width, carry && cli == Cli::kClaude)) rows.push_back(r);
  }
  return BoxOf(cli, rows, cols);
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
  auto same = [&](const std::string& a) { return exact ? a == command : SameToShell(command, a); };
  if (std::none_of(asked.begin(), asked.end(), same)) {
    std::string got;
    for (const auto& a : asked) got += "\n  [" + a + "]";
    return "not asked as [" + command + "]; asked:" + got;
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

// The command as the screen shows it and a request carries it: blanks and tabs at a line's end
// are not drawn, and those before its first character and the line ends after its last are not
// carried.
std::string AsShown(std::string_view command) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t nl = command.find('\n', from);
    std::string_view line = command.substr(from, nl == std::string_view::npos ? nl : nl - from);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  out.erase(0, out.find_first_not_of(" \t"));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One drawing of a command: its rows in the CLI's box (a row end where a run of blanks was
// dropped, or carried to the next row), and what the reader made of it.
struct Drawing {
  Cli cli;
  std::string command;  // as shown
  std::string layout;
  std::vector<std::string> asked;  // empty: refused (or not read)
  std::string refusal;
};

// The drawings of `command` for a CLI: every line on a row of its own, and each run of blanks
// (between two characters of a line; at most `wraps` of them, spread over the command) a row
// end, the run dropped, or for claude carried to the next row. claude draws a command of one
// line alone when it fits (another reader's case): a line "true" is added to such a command.
std::vector<Drawing> DrawnAt(Cli cli, std::string command, int cols, size_t wraps = 1000) {
  if (cli == Cli::kClaude && command.find('\n') == std::string::npos) command += "\ntrue";
  std::vector<Drawing> out;
  const auto lines = Lines(cli, command);
  auto read = [&](const std::vector<std::string>& rows, std::string layout) {
    Drawing d{cli, AsShown(command), std::move(layout), {}, {}};
    auto p = WaitingPrompt(*AdapterFor(Name(cli)), BoxOf(cli, rows, cols));
    if (!p) {
      d.refusal = "no prompt read";
    } else if (!p->Refusal.empty() || !p->Unread.empty()) {
      d.refusal = p->Refusal + p->Unread;
      if (!p->YesKeys.empty()) d.refusal = "";  // a refused prompt with a yes key: judged as asked nothing
    } else {
      d.asked = p->Readings;
      if (auto c = p->Context.find("command"); c != p->Context.end()) d.asked.push_back(c->second);
    }
    out.push_back(std::move(d));
  };
  auto rowsOf = [&](size_t splitLine, size_t at, size_t end, bool carry) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string line = (cli != Cli::kClaude && i == 0 ? "$ " : "") + lines[i][0];
      if (i != splitLine) {
        rows.push_back(line);
        continue;
      }
      rows.push_back(line.substr(0, at));
      rows.push_back(line.substr(carry ? at : end));
    }
    return rows;
  };
  read(rowsOf(lines.size(), 0, 0, false), "unwrapped");
  struct Run {
    size_t line, at, end;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = (cli != Cli::kClaude && i == 0 ? "$ " : "") + lines[i][0];
    for (size_t at = 1; at < line.size(); ++at) {
      if (line[at] != ' ' || line[at - 1] == ' ') continue;
      size_t end = at;
      while (end < line.size() && line[end] == ' ') ++end;
      if (end < line.size()) runs.push_back({i, at, end});
    }
  }
  const size_t n = std::min(runs.size(), wraps);
  for (size_t k = 0; k < n; ++k) {
    const Run& r = runs[n == runs.size() ? k : k * runs.size() / n];
    const std::string where = " at byte " + std::to_string(r.at) + " of line " + std::to_string(r.line);
    read(rowsOf(r.line, r.at, r.end, false), "wrapped" + where);
    if (cli == Cli::kClaude) read(rowsOf(r.line, r.at, r.end, true), "carried" + where);
  }
  return out;
}

// What is wrong with a drawing's requests: empty when it is refused or one reading is the command
// as bash reads it.
std::string Fault(const Drawing& d) {
  if (d.asked.empty()) return {};
  if (d.asked.size() > kMaxReadings) return "asked as " + std::to_string(d.asked.size()) + " commands";
  if (std::any_of(d.asked.begin(), d.asked.end(), [&](const std::string& a) { return SameToShell(d.command, a); })) {
    return {};
  }
  std::string got;
  for (const auto& a : d.asked) got += "\n  [" + a + "]";
  return std::string(Name(d.cli)) + " " + d.layout + ": not asked as [" + d.command + "]; asked:" + got;
}

// Every drawing's readings put to bash at once (one bash for all), then judged.
void ExpectEachAskedAsBashReadsIt(const std::vector<Drawing>& drawings) {
  std::vector<std::string> all;
  for (const auto& d : drawings) {
    all.push_back(d.command);
    all.insert(all.end(), d.asked.begin(), d.asked.end());
  }
  (void)testsupport::BashForms(all);
  for (const auto& d : drawings) EXPECT_EQ(Fault(d), "");
}

// Where the walk that merges blanks once read quotes otherwise than bash (a quote nested in
// `${...}`, an escaped `$` before a quote, a `#` after `)`, a quoted here-doc delimiter holding
// blanks, arithmetic's `<<`, a line end after `;` inside `${...}`, a line continued by a
// backslash, an array subscript): wrapped at each run of blanks, every CLI asks the command as
// bash reads it or refuses, and drawn whole on one row codex asks it (every blank kept where the
// walk is not sure).
TEST(BlankRuns, QuotesAreReadAsBashReadsThem) {
  const std::string cases[] = {
      "touch \"${x:-\"ran-n     b.txt\"}\"",
      "touch \\$'x\\' 'ran-s     b.txt'",
      "touch $$'x\\' 'ran-d     b.txt'",
      "(true)# 'a\ntouch 'ran-c     b.txt'",
      "echo $(true)#' 'x\ntouch 'ran-e     b.txt'",
      "cat <<'E O F'\nx\nE O F\ntouch ran-h     b.txt\nE O F",
      "cat <<-EOF\n  EOF\ntouch ran-t     b.txt\nEOF",
      "echo $((1<<2)) ; touch ran-a     b.txt",
      "((x = 1<<2)); touch 'ran-p     b.txt'",
      "echo ${x:-a;\nb} && touch ran-x     b.txt",
      "echo ${x/a     b/c} done",
      "echo a\\\n     b && touch 'ran-l     b.txt'",
      "echo a\\ #b 'ran-w     b.txt'",
      "echo \\;#b 'ran-q     b.txt'",
      "[[ \"a b\" =~ (a     b) ]] && touch ok",
      "echo `echo a     b` 'ran-k     b.txt'",
      "echo \"$(echo \"a     b\")\" 'ran-m     b.txt'",
      // Found by the generator below: a name then "[" reads its subscript's blanks as the word's.
      "Y[[    V ]]",
      "a[1     + 2]=x touch ran-y.txt",
  };
  std::vector<Drawing> drawings;
  for (Cli cli : {Cli::kClaude, Cli::kCodex, Cli::kOpencode}) {
    for (const auto& c : cases) {
      std::vector<Drawing> some = DrawnAt(cli, c, 120);
      // Drawn whole on one row, it is asked (codex draws no tab as blanks, so none is read so).
      ASSERT_FALSE(some.empty());
      if (cli == Cli::kCodex && c.find('\n') == std::string::npos) {
        EXPECT_FALSE(some.front().asked.empty()) << Name(cli) << " [" << c << "]: " << some.front().refusal;
      }
      drawings.insert(drawings.end(), some.begin(), some.end());
    }
  }
  ExpectEachAskedAsBashReadsIt(drawings);
}

// Generated commands, each drawn whole and wrapped at each of its runs of blanks in every CLI's
// box: each drawing is refused or asked with the command among its readings, as bash reads it.
// A third of the drawings at least are asked, and most commands are ones bash parses, so the
// property is not kept by refusing everything or by bash judging nothing.
TEST(BlankRuns, GeneratedCommandsAreAskedAsBashReadsThem) {
  testsupport::alphabets::Drawer d(0x5ee1ab1e);
  std::vector<Drawing> drawings;
  std::vector<std::string> commands;
  for (int n = 0; n < 30; ++n) {
    for (Cli cli : {Cli::kClaude, Cli::kCodex, Cli::kOpencode}) {
      const std::string command = testsupport::alphabets::ShellCommand(d, cli != Cli::kCodex);
      commands.push_back(AsShown(command));
      for (auto& dr : DrawnAt(cli, command, 200, 2)) drawings.push_back(std::move(dr));
    }
  }
  ExpectEachAskedAsBashReadsIt(drawings);
  const auto forms = testsupport::BashForms(commands);
  const auto parsed = std::count_if(forms.begin(), forms.end(), [](const auto& f) { return f.has_value(); });
  const auto asked = std::count_if(drawings.begin(), drawings.end(), [](const Drawing& x) { return !x.asked.empty(); });
  EXPECT_GE(parsed * 3, static_cast<long>(commands.size())) << parsed << " of " << commands.size() << " parsed";
  EXPECT_GE(asked * 3, static_cast<long>(drawings.size())) << asked << " of " << drawings.size() << " asked";
  std::printf("generated: %zu commands, %ld parsed by bash; %zu drawings, %ld asked\n", commands.size(),
              static_cast<long>(parsed), drawings.size(), static_cast<long>(asked));
}

}  // namespace blank_runs
}  // namespace talmo::ptydetect
