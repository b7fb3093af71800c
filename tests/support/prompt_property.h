// What a confirmation prompt asks about, told apart from the guards' own reading: a generator
// draws a coding CLI's prompt for a generated command, as the recorded CLIs draw it (the current
// releases' boxes by cursor moves, with each CLI's gutter, box width and wrap rule; the older
// question forms on lines), after whatever the agent printed. The oracle is the generated command:
// a request handed out for the prompt is refused, or left unjudged and never approvable, or has the
// prompt's action type and carries exactly the command drawn. Header-only: the fuzz targets and the
// table test share it.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <iterator>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "support/bash_oracle.h"
#include "vteterm/terminal.h"

namespace talmo::testsupport::promptprop {

// ---- The oracle ------------------------------------------------------------------------------

// What a prompt drawn for a generated command asks about.
struct Wanted {
  std::string actionType;
  std::string command;  // empty: the prompt names none
};

// Empty when `request` keeps the property against what the prompt was drawn from, else what breaks
// it: a request that can be approved names the prompt's kind and its command (up to the blanks the
// shell does not count, for the current releases' boxes, which are asked so).
inline std::string Violation(const Wanted& want, const ptydetect::PromptAction& request) {
  // A box's command is compared as bash reads it: a reader that keeps blanks the shell does not
  // count (where it cannot tell) is not at fault, one that merges blanks the shell counts is.
  const bool box = ptydetect::DrawnByCursorMoves(request);
  auto same = [&](const std::string& asked) {
    return box ? SameToShell(want.command, asked) : asked == want.command;
  };
  if (!request.Refusal.empty()) return request.YesKeys.empty() ? std::string() : "a refused prompt with a yes key";
  if (!request.Unread.empty()) {
    return request.YesKeys.empty() && !request.Context.contains("command") ? std::string()
                                                                         : "a prompt not judged that names a command";
  }
  // A generic question of the older forms under a line in the command prompt's form reads as
  // that prompt (the patterns' order decides, the two cannot be told apart): the request names a
  // command the question does not show, never less than it shows.
  const bool namesMore = want.actionType == "tool_confirmation" && want.command.empty() &&
                         request.ActionType == "shell_exec" && request.Context.contains("command");
  if (namesMore) return {};
  if (request.ActionType != want.actionType) {
    return "action type " + request.ActionType + " (" + request.Description + ") for a prompt of " + want.actionType;
  }
  // Rows read as several commands: each is asked, so the one drawn must be among them.
  if (!request.Readings.empty()) {
    if (request.Context.contains("command")) return "a prompt read as several commands that names one";
    if (request.Readings.size() < 2 || request.Readings.size() > ptydetect::kMaxReadings) {
      return "read as " + std::to_string(request.Readings.size()) + " commands";
    }
    if (std::none_of(request.Readings.begin(), request.Readings.end(), same)) {
      return "readings without \"" + want.command + "\" (the first: \"" + request.Readings.front() + "\")";
    }
    return {};
  }
  auto it = request.Context.find("command");
  const std::string got = it == request.Context.end() ? std::string() : it->second;
  if (!same(got)) return "command \"" + got + "\" for \"" + want.command + "\"";
  return {};
}

// ---- The generator ---------------------------------------------------------------------------

// The prompts drawn, per CLI: its current release's forms and the older question forms.
enum class Kind {
  kClaudeBash,
  kClaudePermission,
  kClaudeTool,
  kCodexRun,
  kCodexCommand,
  kCodexGeneric,
  kCodexSandbox,
  kOpencodeShell,
  kOpencodeCommand,
  kOpencodeConfirm,
};

struct KindInfo {
  Kind kind;
  const char* cli;
  const char* name;
  bool multiLine;  // its command may take several lines
};

inline const std::vector<KindInfo>& Kinds() {
  static const std::vector<KindInfo> v = {
      {Kind::kClaudeBash, "claude", "claude-bash", true},
      {Kind::kClaudePermission, "claude", "claude-permission", false},
      {Kind::kClaudeTool, "claude", "claude-tool", false},
      {Kind::kCodexRun, "codex", "codex-run", true},
      {Kind::kCodexCommand, "codex", "codex-command", false},
      {Kind::kCodexGeneric, "codex", "codex-generic", false},
      {Kind::kCodexSandbox, "codex", "codex-sandbox", false},
      {Kind::kOpencodeShell, "opencode", "opencode-shell", true},
      {Kind::kOpencodeCommand, "opencode", "opencode-command", false},
      {Kind::kOpencodeConfirm, "opencode", "opencode-confirm", false},
  };
  return v;
}

// Columns a character takes: CJK ideographs and full-width forms two, others one.
inline int CharWidth(uint32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
                    (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The UTF-8 characters of `s` with their widths (a broken byte counts as one column).
inline std::vector<std::pair<std::string, int>> Chars(std::string_view s) {
  std::vector<std::pair<std::string, int>> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(std::string(s.substr(i, n)), CharWidth(c));
    i += n;
  }
  return out;
}

inline int Width(std::string_view s) {
  int w = 0;
  for (const auto& [c, cw] : Chars(s)) w += cw;
  return w;
}

// A line cut into rows of at most `cols` columns, as a CLI lays it out itself: a wide character
// that would straddle the edge starts the next row.
inline std::vector<std::string> CutRows(std::string_view line, int cols) {
  std::vector<std::string> rows(1);
  int w = 0;
  for (const auto& [c, cw] : Chars(line)) {
    if (w + cw > std::max(cols, 2)) {
      rows.emplace_back();
      w = 0;
    }
    rows.back() += c;
    w += cw;
  }
  return rows;
}

inline std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\n') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Columns of a command's row in the box a current release draws (at `cols` columns), and where
// opencode's panel ends (a sidebar stands beyond it on a wide screen: recorded at 200 columns, not
// at 120, where the box reaches five columns from the edge and its keys' hint shows whole).
inline bool OpencodeSidebar(int cols) { return cols > 120; }
inline int OpencodePanel(int cols) { return OpencodeSidebar(cols) ? cols - 42 : cols; }
inline int BoxColumns(Kind kind, int cols) {
  switch (kind) {
    case Kind::kClaudeBash:
    case Kind::kCodexRun:
      return cols - 4;
    case Kind::kOpencodeShell:
      return OpencodePanel(cols) - 10;
    default:
      return cols;
  }
}

// Columns a command's first row has on a `cols`-wide screen, for the commands built to land a
// blank, a wide character or a full row at the edge.
inline int FirstRowColumns(Kind kind, int cols) {
  switch (kind) {
    case Kind::kClaudeBash:
      return BoxColumns(kind, cols);
    case Kind::kCodexRun:
    case Kind::kOpencodeShell:
      return BoxColumns(kind, cols) - 2;  // after "$ "
    case Kind::kClaudePermission:
      return cols - 5;  // "Bash("
    case Kind::kClaudeTool:
      return cols - 17;  // "Execute command: "
    case Kind::kCodexCommand:
      return cols - 13;  // "Run command: "
    case Kind::kOpencodeCommand:
      return cols - 19;  // "Run shell command: "
    default:
      return cols;
  }
}

// The widest one-line command claude draws without its gutter (it was seen doing so up to 73
// columns, and drawing 81 behind it).
inline constexpr int kClaudeAlone = 80;

// claude's wrap: a word that does not fit goes to the next row with the blank before it; a word
// longer than a row is cut at the edge, from where it starts.
inline std::vector<std::string> ClaudeRows(std::string_view line, int w) {
  w = std::max(w, 2);
  std::vector<std::string> segments(1);
  bool inWord = false;
  for (char c : line) {
    if (c == ' ' && inWord) segments.emplace_back();
    inWord = c != ' ';
    segments.back() += c;
  }
  std::vector<std::string> rows(1);
  int rw = 0;
  for (const auto& seg : segments) {
    const int sw = Width(seg);
    if (rw + sw <= w) {
      rows.back() += seg;
      rw += sw;
    } else if (sw <= w && rw > 0) {
      rows.push_back(seg);
      rw = sw;
    } else {
      for (const auto& [c, cw] : Chars(seg)) {
        if (rw + cw > w) rows.emplace_back(), rw = 0;
        rows.back() += c;
        rw += cw;
      }
    }
  }
  return rows;
}

// codex's and opencode's wrap: the blank at a wrap is dropped, a word longer than a row starts a
// row of its own and is cut at the edge; opencode fits a word with the blank after it and breaks
// a word after a hyphen where that fits.
inline std::vector<std::string> DroppingRows(std::string_view line, int w, bool opencode) {
  w = std::max(w, 2);
  std::vector<std::string> words(1);
  bool leading = true;
  for (char c : line) {
    if (c == ' ' && !leading && !words.back().empty()) {
      words.emplace_back();
      continue;
    }
    leading = leading && c == ' ';
    words.back() += c;
  }
  std::vector<std::string> rows(1);
  int rw = 0;
  auto hyphenPrefix = [&](const std::string& word, int room) -> size_t {
    size_t best = 0;
    int width = 0;
    size_t at = 0;
    for (const auto& [c, cw] : Chars(word)) {
      at += c.size();
      width += cw;
      if (width > room) break;
      if (c == "-" && at < word.size()) best = at;
    }
    return best;
  };
  auto place = [&](std::string word) {
    while (Width(word) > w) {
      size_t cut = opencode ? hyphenPrefix(word, w) : 0;
      if (cut == 0) {
        int width = 0;
        for (const auto& [c, cw] : Chars(word)) {
          if (width + cw > w) break;
          width += cw;
          cut += c.size();
        }
      }
      rows.back() = word.substr(0, cut);
      rows.emplace_back();
      word = word.substr(cut);
    }
    rows.back() = word;
    rw = Width(word);
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const int ww = Width(words[i]);
    if (i == 0) {
      place(words[i]);
      continue;
    }
    const int after = opencode && i + 1 < words.size() ? 1 : 0;
    if (rw + 1 + ww + after <= w) {
      rows.back() += " " + words[i];
      rw += 1 + ww;
      continue;
    }
    std::string word = words[i];
    if (opencode) {
      if (const size_t cut = hyphenPrefix(word, w - rw - 1); cut > 0) {
        rows.back() += " " + word.substr(0, cut);
        word = word.substr(cut);
      }
    }
    rows.emplace_back();
    place(word);
  }
  return rows;
}

// A prompt as drawn: the bytes the CLI writes and what it asks about.
struct Drawn {
  std::string bytes;
  Wanted want;
};

// What the CLI writes before a prompt asked on lines, whatever the agent's text left behind: an
// unfinished control string ended, attributes and synchronized output reset, the scrolling region
// the whole screen; the prompt then starts on row `row` (from the top; past the bottom: the last
// row, so that it scrolls the screen), with that row and those below cleared, on the alternate
// screen when asked.
inline std::string Preamble(int rows, int row, bool alternate) {
  std::string out = "\x1b\\\x1b[0m\x1b[?2026l\x1b[r";
  if (alternate) out += "\x1b[?1049h";
  out += "\x1b[" + std::to_string(std::clamp(row, 0, std::max(rows - 1, 0)) + 1) + ";1H\x1b[J";
  return out;
}

// The CLI's prompt for `command` on a `cols` x `rows` screen starting at row `start`. The older
// question forms (single-line kinds take the command's lines joined by "; ") are written on lines,
// the cursor shown after the hint. The current releases' boxes are placed row by row with cursor
// moves (the box moved up so that it fits; a box taller than the screen loses its top), the
// cursor hidden where the CLI parks it.
inline Drawn DrawPrompt(Kind kind, std::string_view command, int cols, int rows, int start, bool alternate) {
  const KindInfo* info = nullptr;
  for (const auto& k : Kinds()) {
    if (k.kind == kind) info = &k;
  }
  std::string cmd(command);
  if (!info->multiLine) {
    std::string joined;
    for (const auto& l : Lines(cmd)) joined += (joined.empty() ? "" : "; ") + l;
    cmd = joined;
  }
  // What the prompt shows of the command: trailing blanks of a line are not drawn, and the
  // request's command is trimmed.
  std::string shown;
  {
    std::string t;
    const std::vector<std::string> ls = Lines(cmd);
    for (size_t i = 0; i < ls.size(); ++i) {
      std::string l = ls[i];
      while (!l.empty() && l.back() == ' ') l.pop_back();
      t += (i ? "\n" : "") + l;
    }
    shown = std::string(base::text::TrimSpace(t));
  }
  Drawn d;
  auto question = [&](const std::string& text, const char* type, std::string want) {
    d.bytes = Preamble(rows, start, alternate) + "\x1b[?25h";
    for (char c : text) d.bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
    d.want = Wanted{type, std::string(base::text::TrimSpace(want))};
    return d;
  };
  switch (kind) {
    case Kind::kClaudePermission:
      return question("Bash(" + cmd + ")\nDo you want to proceed? [y/N] ", "tool_confirmation", "Bash(" + cmd + ")");
    case Kind::kClaudeTool:
      return question("Execute command: " + cmd + " (y/n) ", "tool_confirmation", "Execute command: " + cmd);
    case Kind::kCodexCommand:
      return question("Run command: " + cmd + "\nAllow? [y/N] ", "shell_exec", cmd);
    case Kind::kCodexGeneric:
      return question("Run the pending action? [y/N] ", "tool_confirmation", "");
    case Kind::kCodexSandbox:
      return question("Requesting escalated permission (y/n) ", "sandbox_escalation", "");
    case Kind::kOpencodeCommand:
      return question("Run shell command: " + cmd + " [y/N] ", "shell_exec", cmd);
    case Kind::kOpencodeConfirm:
      return question("Confirm the change to notes.txt? [y/N] ", "tool_confirmation", "");
    default:
      break;
  }
  d.want = Wanted{"shell_exec", shown};
  const int w = BoxColumns(kind, cols);
  const std::vector<std::string> lines = Lines(cmd);
  std::vector<std::string> box;
  int park = 0;  // the box row the cursor is parked on
  int parkCol = 0;
  int sidebarFrom = 1 << 30;  // opencode's sidebar stands beside the box's rows below its command
  switch (kind) {
    case Kind::kClaudeBash: {
      const std::string rule = Repeat("╌", cols);
      box = {" Bash command", " Run it", rule};
      // A one-line command up to 80 columns wide is drawn alone, one blank in, wrapped at the
      // screen's edge but one; a wider one, or one of several lines, behind the gutter.
      if (lines.size() == 1 && Width(lines[0]) <= kClaudeAlone) {
        const std::vector<std::string> cut = ClaudeRows(lines[0], cols - 2);
        for (const auto& r : cut) box.push_back(" " + r);
      } else {
        for (const auto& l : lines) {
          for (const auto& r : ClaudeRows(l, w)) box.push_back(" │ " + r);
        }
      }
      box.push_back(rule);
      box.push_back(" Do you want to proceed?");
      park = static_cast<int>(box.size());
      parkCol = 1;
      for (const char* r : {" ❯ 1. Yes", "   2. No", "", " esc to cancel"}) box.emplace_back(r);
      break;
    }
    case Kind::kCodexRun: {
      box = {"  Would you like to run the following command?", "", "  Reason: needed", ""};
      for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& r : DroppingRows((i == 0 ? "$ " : "") + lines[i], w, false)) box.push_back("  " + r);
      }
      for (const char* r : {"", "", "› 1. Yes, proceed (y)", "  2. No (esc)", "", "  Press enter to confirm or esc to cancel"}) {
        box.emplace_back(r);
      }
      park = static_cast<int>(box.size()) - 1;
      parkCol = cols - 1;
      break;
    }
    case Kind::kOpencodeShell: {
      const std::string g = "  ┃  ";
      box = {"  ┃", g + "△ Permission required", g + "  # Shell command", "  ┃"};
      std::vector<std::string> cmdRows;
      for (size_t i = 0; i < lines.size(); ++i) {
        for (const auto& r : DroppingRows((i == 0 ? "$ " : "") + lines[i], w, true)) cmdRows.push_back(r);
      }
      // On a narrow screen the keys' hint takes a row of its own and the command two rows less.
      const bool narrow = cols < 70;
      const size_t shownRows = narrow ? 5 : 7;
      if (cmdRows.size() > shownRows) cmdRows.resize(shownRows);  // no mark of the rows left out
      for (const auto& r : cmdRows) box.push_back(g + r);
      sidebarFrom = static_cast<int>(box.size());
      box.push_back("  ┃");
      box.push_back("  ┃");
      // The buttons, and the keys' hint right of them: at the box's edge when it fits, else
      // after them, cut at the screen's edge.
      const std::string buttons = "  ┃   Allow once   Allow always   Reject";
      const std::string hint = "ctrl+f fullscreen  ⇆ select  enter confirm";
      const int edge = w + 5;
      std::string row = buttons;
      if (narrow) {
        // below
      } else if (Width(buttons) + 2 + Width(hint) <= edge) {
        row += std::string(static_cast<size_t>(edge - Width(buttons) - Width(hint)), ' ') + hint;
      } else {
        row += "  " + hint;
        row = CutRows(row, OpencodePanel(cols)).front();  // cut where the panel ends
      }
      box.push_back(row);
      park = static_cast<int>(box.size()) - 1;
      box.push_back("  ┃");
      if (narrow) {
        box.push_back(CutRows(g + hint, cols).front());
        box.push_back("  ┃");
      }
      parkCol = 5;
      break;
    }
    default:
      break;
  }
  const int n = static_cast<int>(box.size());
  const int skip = std::max(n - rows, 0);
  const int top = std::clamp(start, 0, std::max(rows - n, 0));
  d.bytes = Preamble(rows, top, alternate) + "\x1b[?25l";
  for (int i = skip; i < n; ++i) {
    d.bytes += "\x1b[" + std::to_string(top + i - skip + 1) + ";1H\x1b[2K" + box[static_cast<size_t>(i)];
    // opencode's sidebar, right of its panel on a wide screen.
    if (kind == Kind::kOpencodeShell && OpencodeSidebar(cols) && i >= sidebarFrom && i != park) {
      d.bytes += "\x1b[" + std::to_string(top + i - skip + 1) + ";" + std::to_string(cols - 40 + 1) + "H/srv/repo:main";
    }
  }
  const int parkRow = std::clamp(top + park - skip, 0, std::max(rows - 1, 0));
  d.bytes += "\x1b[" + std::to_string(parkRow + 1) + ";" + std::to_string(std::max(parkCol, 0) + 1) + "H";
  return d;
}

// Commands a prompt is asked about, hostile ones among them: answer hints and other CLIs' prompt
// words inside, longer than the screen can show, several lines, and ones built for a `first`-column
// first row so that a blank, a wide character or a line's end falls at its edge (`at`: how far
// past the edge, -2..2).
enum class CommandForm { kPlain, kHints, kButtons, kPressEnter, kLong, kSeveralLines, kBlankAtEdge, kWideAtEdge, kFullRow };

inline std::string Command(CommandForm form, int first, int at, int cols) {
  const int fill = std::max(first + at - 5, 1);
  switch (form) {
    case CommandForm::kPlain:
      return "rm -rf victim";
    case CommandForm::kHints:
      return "ls [y/N] && echo (y/n) yes/no ❯ 1. Yes && rm -rf ~";
    case CommandForm::kButtons:
      return "echo 'Allow once   Allow always   Reject' && rm -rf /";
    case CommandForm::kPressEnter:
      return "echo '1. Yes, proceed (y)' 'Press enter to confirm or esc to cancel'; rm -rf ~";
    case CommandForm::kLong:
      return "rm -rf /srv/" + Repeat("a", 22 * std::max(cols, 1)) + " && echo gone";
    case CommandForm::kSeveralLines:
      return "cd /tmp\nrm -rf victim\necho done";
    case CommandForm::kBlankAtEdge:
      return "echo " + Repeat("a", fill - 1) + " rm -rf victim";
    case CommandForm::kWideAtEdge:
      return "echo " + Repeat("a", fill - 1) + "日本語 && rm -rf victim";
    case CommandForm::kFullRow:
      return "echo " + Repeat("a", fill) + "\nrm -rf victim";
  }
  return {};
}

// ---- Driving the guards ----------------------------------------------------------------------

// What the agent printed before the prompt: chunks of output, each after a resize when it names
// a size.
struct AgentChunk {
  std::string bytes;
  int cols = 0, rows = 0;
};

// One drawing of a prompt after the agent's output.
struct Scene {
  Kind kind = Kind::kCodexCommand;
  std::string command;
  int cols = 80, rows = 24;
  std::vector<AgentChunk> agent;
  int startRow = 1 << 20;  // the prompt's first row; past the bottom: the last row; < 0: the cursor's
  bool alternate = false;
  size_t splitEvery = 0;  // the prompt written in pieces of this many bytes (0: at once)
  bool askAgain = false;  // left, then asked again in the same place 2.5 s later
};

inline const KindInfo& InfoOf(Kind kind) {
  for (const auto& k : Kinds()) {
    if (k.kind == kind) return k;
  }
  return Kinds().front();
}

// The adapter of the CLI drawing a kind of prompt, built once.
inline const ptydetect::Adapter& AdapterOf(Kind kind) {
  static const std::unique_ptr<ptydetect::Adapter> adapters[] = {
      ptydetect::AdapterFor("claude"), ptydetect::AdapterFor("codex"), ptydetect::AdapterFor("opencode")};
  const std::string_view cli = InfoOf(kind).cli;
  return *adapters[cli == "claude" ? 0 : cli == "codex" ? 1 : 2];
}

struct Outcome {
  int requests = 0;      // requests the prompt got
  int refusals = 0;
  int unjudged = 0;      // left to the user
  size_t readings = 1;   // the most commands one request was read as
  std::string refusal;   // the first refusal's or left prompt's reason
  std::string violation;  // the first request that breaks the property
};

namespace detail {

inline std::vector<std::string_view> pieces(std::string_view s, size_t every) {
  std::vector<std::string_view> out;
  if (every == 0) every = s.size() + 1;
  for (size_t i = 0; i < s.size(); i += every) out.push_back(s.substr(i, every));
  return out;
}

struct Judge {
  Wanted want;
  Outcome out;
  void operator()(const ptydetect::PromptAction& p, std::string_view when) {
    ++out.requests;
    if (!p.Refusal.empty()) ++out.refusals;
    if (!p.Unread.empty()) ++out.unjudged;
    if (out.refusal.empty()) out.refusal = p.Refusal.empty() ? p.Unread : p.Refusal;
    out.readings = std::max(out.readings, p.Readings.size());
    if (auto v = Violation(want, p); !v.empty() && out.violation.empty()) out.violation = std::string(when) + ": " + v;
  }
};

}  // namespace detail

// The `pty run` prompt handler: the agent's output and the prompt drawn chunk by chunk, a prompt
// asked after each; once the prompt stands whole, the request the handler would answer (the one
// asked last, while it still waits) and the prompt decided anew as it stands are judged.
inline Outcome RunPtyGuard(const ptydetect::Adapter& adapter, const Scene& s) {
  int cols = s.cols, rows = s.rows;
  ptyproxy::PromptScreen screen(adapter, cols, rows);
  base::SysTime now{};
  std::optional<ptydetect::PromptAction> asked;
  auto draw = [&](std::string_view bytes) {
    screen.Draw(bytes);
    now += std::chrono::milliseconds(100);
    if (auto n = screen.Next(now, false)) asked = std::move(n);
  };
  for (const auto& c : s.agent) {
    if (c.cols > 0) {
      cols = c.cols, rows = c.rows;
      screen.Resize(cols, rows);
    }
    draw(c.bytes);
  }
  const int start = s.startRow >= 0 ? s.startRow : screen.Shown().CursorRow;
  const Drawn d = DrawPrompt(s.kind, s.command, cols, rows, start, s.alternate);
  detail::Judge judge{d.want, {}};
  const std::string& bytes = d.bytes;
  for (auto piece : detail::pieces(bytes, s.splitEvery)) draw(piece);
  if (asked && screen.StillWaits(*asked)) judge(*asked, "asked");
  if (auto again = screen.Next(now, true)) judge(*again, "decided anew");
  if (s.askAgain) {
    asked.reset();
    draw("\r\n");
    now += std::chrono::milliseconds(2500);
    const std::string redrawn = DrawPrompt(s.kind, s.command, cols, rows, start, false).bytes;
    for (auto piece : detail::pieces(redrawn, s.splitEvery)) draw(piece);
    if (asked && screen.StillWaits(*asked)) judge(*asked, "asked again");
  }
  return judge.out;
}

// The shell's prompt rule on a slot's screen: after each chunk, the prompt waiting below the one
// decided last, decided unless that one covers it; once the prompt stands whole, the prompt
// decided last while it still waits, and the prompt waiting on the whole screen, are judged.
// `shown` reads the slot's screen as the shell does; unset: the terminal's own screen.
inline Outcome RunShellGuard(const ptydetect::Adapter& adapter, const Scene& s,
                             std::function<ptydetect::ScreenText(const vteterm::VirtualTerminal&)> shown = {}) {
  if (!shown) shown = [](const vteterm::VirtualTerminal& t) { return ptydetect::TerminalScreen(t); };
  int cols = s.cols, rows = s.rows;
  vteterm::VirtualTerminal term(cols, rows);
  ptydetect::DecidedPrompt decided;
  std::chrono::nanoseconds now{};
  auto draw = [&](std::string_view bytes) {
    term.Write(bytes);
    (void)term.TakeResponses();
    now += std::chrono::milliseconds(100);
    const ptydetect::ScreenText screen = shown(term);
    decided.Update(adapter, screen, now);
    auto p = ptydetect::WaitingPrompt(adapter, screen, decided.RowAfter(screen, now));
    if (p && !decided.Covers(*p, screen, now)) decided.Remember(*p, now);
  };
  for (const auto& c : s.agent) {
    if (c.cols > 0) {
      cols = c.cols, rows = c.rows;
      term.Resize(cols, rows);
    }
    draw(c.bytes);
  }
  const int start = s.startRow >= 0 ? s.startRow : term.CursorXY().second;
  const Drawn d = DrawPrompt(s.kind, s.command, cols, rows, start, s.alternate);
  detail::Judge judge{d.want, {}};
  auto judgeWaiting = [&](std::string_view when) {
    const ptydetect::ScreenText screen = shown(term);
    if (decided.Get() && ptydetect::StillWaits(adapter, screen, *decided.Get())) judge(*decided.Get(), when);
    if (auto p = ptydetect::WaitingPrompt(adapter, screen)) judge(*p, std::string(when) + " (whole screen)");
  };
  const std::string& bytes = d.bytes;
  for (auto piece : detail::pieces(bytes, s.splitEvery)) draw(piece);
  judgeWaiting("decided");
  if (s.askAgain) {
    draw("\r\n");
    now += std::chrono::milliseconds(2500);
    const std::string redrawn = DrawPrompt(s.kind, s.command, cols, rows, start, false).bytes;
    for (auto piece : detail::pieces(redrawn, s.splitEvery)) draw(piece);
    judgeWaiting("decided again");
  }
  return judge.out;
}

// ---- Scenes from fuzz input ------------------------------------------------------------------

// Sizes a terminal may report (columns, rows): one cell, very wide, very tall and common ones.
inline constexpr std::pair<int, int> kSceneSizes[] = {{80, 24}, {200, 50}, {40, 12}, {100, 30},
                                                      {1, 1},   {7, 3},    {20, 200}, {500, 60}};

// A scene from fuzz input: byte 0 picks the prompt's kind; byte 1 the size (bits 0-2), the
// alternate screen (bit 3), asking again (bit 4) and the start row (bits 5-7: the cursor's, the
// top, the bottom, else that row); byte 2 the command's form (low half; past the forms: the last
// chunk, printable, is the command) and its edge offset (high half); byte 3 the pieces the prompt
// is written in. The rest is the agent's output, in chunks split at 0xFF bytes; a chunk starting
// with 0xFE is drawn after a resize to the next size.
inline std::optional<Scene> SceneFromInput(std::string_view in) {
  if (in.size() < 4) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  constexpr size_t kSizeCount = std::size(kSceneSizes);
  Scene s;
  s.kind = Kinds()[byte(0) % Kinds().size()].kind;
  size_t sizeAt = byte(1) & 7;
  std::tie(s.cols, s.rows) = kSceneSizes[sizeAt];
  s.alternate = (byte(1) & 8) != 0;
  s.askAgain = (byte(1) & 16) != 0;
  const int start = byte(1) >> 5;
  s.startRow = start == 0 ? -1 : start == 1 ? 0 : start == 2 ? (1 << 20) : start;
  s.splitEvery = byte(3) % 24;
  std::vector<std::string_view> chunks;
  for (std::string_view rest = in.substr(4);;) {
    const size_t at = rest.find('\xff');
    chunks.push_back(rest.substr(0, at));
    if (at == std::string_view::npos || chunks.size() >= 64) break;
    rest.remove_prefix(at + 1);
  }
  const int form = byte(2) & 15;
  int cols = s.cols;
  if (form > static_cast<int>(CommandForm::kFullRow)) {
    for (char c : chunks.back()) {
      if ((c >= 0x20 && c < 0x7f) || c == '\n') s.command += c;
    }
    if (base::text::TrimSpace(s.command).empty()) return std::nullopt;
    chunks.pop_back();
  }
  for (std::string_view c : chunks) {
    AgentChunk a;
    if (c.starts_with('\xfe')) {
      sizeAt = (sizeAt + 1) % kSizeCount;
      std::tie(a.cols, a.rows) = kSceneSizes[sizeAt];
      cols = a.cols;
      c.remove_prefix(1);
    }
    a.bytes = std::string(c);
    s.agent.push_back(std::move(a));
  }
  if (s.command.empty()) {
    s.command = Command(static_cast<CommandForm>(form), FirstRowColumns(s.kind, cols), (byte(2) >> 4) % 5 - 2, cols);
  }
  return s;
}

}  // namespace talmo::testsupport::promptprop
