// What a confirmation prompt names, told apart from the guards' own reading: a generator draws a
// coding CLI's real prompt (its kind and command chosen) after whatever the agent printed, and an
// oracle reads that prompt's text alone with the prompt patterns written out here, apart from the
// adapters. The property both guards must keep: a request handed out for the prompt is refused, or
// has the oracle's action type and names the whole command the oracle reads. Header-only: the
// fuzz targets and the table test share it.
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
#include "vteterm/terminal.h"

namespace talmo::testsupport::promptprop {

// ---- The oracle ------------------------------------------------------------------------------

struct OracleReading {
  std::string description;
  std::string actionType;
  std::string command;  // empty: the prompt names none
};

namespace detail {

struct OraclePattern {
  const char* description;
  const char* actionType;
  const char* expr;  // with the group "action" when the prompt names a command
};

#define TALMO_ORACLE_HINT R"((?:\[y/N\]|\(y/n\)|yes/no|❯))"

// In the order each CLI's prompts are tried: the forms its current release draws, then the older
// question forms.
inline const std::vector<OraclePattern>& oraclePatterns(std::string_view cli) {
  static const std::vector<OraclePattern> claude = {
      {"Claude Bash command confirmation", "shell_exec",
       R"(bash command\n(?:[^\n]*\n){0,12}?[ \t]*╌{8,}[^\n]*\n(?P<action>.*?)\n[ \t]*╌{8,}[^\n]*\n\s*do you want to proceed\?\s*❯)"},
      {"Claude file edit confirmation", "tool_confirmation",
       R"((?:create|edit|overwrite|update|write) file\n[ \t]*(?P<action>[^\n]+)\n.*?\n\s*do you want to [^\n]{0,300}\?\s*❯)"},
      {"Claude permission confirmation", "tool_confirmation",
       R"((?P<action>[^\n]{1,300})\n+\s*(?:do you want to proceed\?|allow this action\?|approve\?).{0,120})" TALMO_ORACLE_HINT},
      {"Claude tool-use confirmation", "tool_confirmation",
       R"((?P<action>(?:use|run|execute)[^\n]{0,80}(?:tool|command)[^\n]{0,120}).{0,40})" TALMO_ORACLE_HINT},
  };
  static const std::vector<OraclePattern> codex = {
      {"Codex command run approval", "shell_exec",
       R"(would you like to run the following command\?\n.*?\n[ \t]*\$ (?P<action>.+?)\n[ \t]*\n\s*(?:›\s*)?1\. yes, proceed \(y\).*?press enter to confirm or esc to cancel)"},
      {"Codex file edit approval", "tool_confirmation",
       R"(would you like to make the following edits\?\n.*?destination: (?P<action>[^\n]+)\n\s*(?:›\s*)?1\. yes, proceed \(y\).*?press enter to confirm or esc to cancel)"},
      {"Codex command approval prompt", "shell_exec",
       R"(run command:\s*(?P<action>[^\n]+)\n.{0,120}(?:allow|approve).{0,80})" TALMO_ORACLE_HINT},
      {"Codex generic action approval prompt", "tool_confirmation",
       R"((?:allow|approve|run)[^\n]{0,120}(?:command|action).{0,120})" TALMO_ORACLE_HINT},
      {"Codex sandbox escalation prompt", "sandbox_escalation",
       R"((?:requires|requesting)[^\n]{0,80}(?:approval|permission|escalat).{0,120})" TALMO_ORACLE_HINT},
  };
  static const std::vector<OraclePattern> opencode = {
      {"OpenCode shell command permission", "shell_exec",
       R"(permission required\n\s*# shell command\n(?:[ \t]*\n)*[ \t]*\$ (?P<action>.+?)\n(?:[ \t]*\n)*[ \t]*allow once\s+allow always\s+reject)"},
      {"OpenCode permission", "tool_confirmation",
       R"(permission required\n[ \t]*(?:[#→←] )?(?P<action>[^\n]+)\n.*?allow once\s+allow always\s+reject)"},
      {"OpenCode command prompt", "shell_exec",
       R"((?:run|execute)[^\n]{0,80}(?:command|shell)[:\s]+(?P<action>[^\n]+?).{0,120})" TALMO_ORACLE_HINT},
      {"OpenCode confirmation prompt", "tool_confirmation", R"((?:confirm|approve|allow)[^\n]{0,120})" TALMO_ORACLE_HINT},
  };
  static const std::vector<OraclePattern> none;
  if (cli == "claude") return claude;
  if (cli == "codex") return codex;
  if (cli == "opencode") return opencode;
  return none;
}

#undef TALMO_ORACLE_HINT

inline std::string trimmed(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1));
}

}  // namespace detail

// The first pattern (in order) that matches the prompt's own text, leftmost, and the command its
// "action" group captures; none when the text is no prompt of that CLI.
inline std::optional<OracleReading> ReadPrompt(std::string_view cli, std::string_view promptText) {
  for (const auto& p : detail::oraclePatterns(cli)) {
    RE2 re(std::string("(?is)") + p.expr);
    if (!re.ok()) continue;
    re2::StringPiece action;
    const int groups = re.NumberOfCapturingGroups();
    const re2::StringPiece in(promptText.data(), promptText.size());
    bool matched = false;
    if (groups >= 1) {
      std::vector<re2::StringPiece> g(static_cast<size_t>(groups) + 1);
      matched = re.Match(in, 0, in.size(), RE2::UNANCHORED, g.data(), groups + 1);
      auto it = re.NamedCapturingGroups().find("action");
      if (matched && it != re.NamedCapturingGroups().end()) action = g[static_cast<size_t>(it->second)];
    } else {
      matched = re.Match(in, 0, in.size(), RE2::UNANCHORED, nullptr, 0);
    }
    if (!matched) continue;
    return OracleReading{p.description, p.actionType, detail::trimmed(std::string_view(action.data(), action.size()))};
  }
  return std::nullopt;
}

// A command as a reader takes it: white space runs (line breaks included) as one blank, none at
// the ends. A command joined across a blank, or split inside a word, reads differently.
inline std::string Readable(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Empty when `request` keeps the property against the oracle's reading, else what it lacks.
inline std::string Violation(const OracleReading& want, const ptydetect::PromptAction& request) {
  if (!request.Refusal.empty()) return {};
  // A generic question under a line in the command prompt's form reads as that prompt (the
  // patterns' order decides; the two cannot be told apart): the request names more, never less.
  const bool namesMore = want.actionType == "tool_confirmation" && want.command.empty() &&
                         request.ActionType == "shell_exec" && request.Context.contains("command");
  if (request.ActionType != want.actionType && !namesMore) {
    return "action type " + request.ActionType + " (" + request.Description + ") for a prompt of " + want.actionType +
           " (" + want.description + ")";
  }
  auto it = request.Context.find("command");
  const std::string got = it == request.Context.end() ? std::string() : Readable(it->second);
  const std::string need = Readable(want.command);
  if (got.find(need) == std::string::npos) return "command \"" + got + "\" lacks \"" + need + "\"";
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

// A prompt as drawn: the bytes the CLI writes and its text as the CLI composed it (no rows cut).
struct Drawn {
  std::string bytes;
  std::string text;
};

// Columns a command's first row has on a `cols`-wide screen, for the commands built to land a
// blank, a wide character or a full row at the edge.
inline int FirstRowColumns(Kind kind, int cols) {
  switch (kind) {
    case Kind::kClaudeBash:
      return cols - 3;  // behind " │ " once it wraps
    case Kind::kClaudePermission:
      return cols - 5;  // "Bash("
    case Kind::kClaudeTool:
      return cols - 17;  // "Execute command: "
    case Kind::kCodexRun:
      return cols - 4;  // "  $ "
    case Kind::kCodexCommand:
      return cols - 13;  // "Run command: "
    case Kind::kOpencodeShell:
      return cols - 7;  // "  ┃  $ "
    case Kind::kOpencodeCommand:
      return cols - 19;  // "Run shell command: "
    default:
      return cols;
  }
}

// The CLI's prompt for `command` (single-line kinds take its lines joined by "; ") on a screen
// `cols` wide: the cursor left where the CLI leaves it (after the hint of a question; on a menu's
// marker, or hidden, for a menu).
inline Drawn DrawPrompt(Kind kind, std::string_view command, int cols) {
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
  const std::vector<std::string> lines = Lines(cmd);
  Drawn d;
  auto row = [&](std::string_view shown, std::optional<std::string_view> text = std::nullopt) {
    d.bytes += shown;
    d.bytes += "\r\n";
    d.text += text.value_or(shown);
    d.text += '\n';
  };
  // A question on its lines, the cursor shown after its hint.
  auto question = [&](const std::string& text) {
    d.text = text;
    d.bytes = "\x1b[?25h";
    for (char c : text) d.bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return d;
  };
  switch (kind) {
    case Kind::kClaudeBash: {
      const std::string rule = Repeat("╌", std::max(cols, 8));
      d.bytes += "\x1b[?25h";
      row(" Bash command");
      row(" Run it");
      row(rule);
      bool fits = true;
      for (const auto& l : lines) fits = fits && Width(l) <= cols - 1;
      for (const auto& l : lines) {
        d.text += " " + l + "\n";
        if (fits) {
          d.bytes += " " + l + "\r\n";
          continue;
        }
        for (const auto& r : CutRows(l, cols - 3)) d.bytes += " │ " + r + "\r\n";
      }
      row(rule);
      row(" Do you want to proceed?");
      row(" ❯ 1. Yes");
      row("   2. No");
      d.bytes += "\r\n esc to cancel\x1b[3A\r\x1b[1C";
      d.text += "\n esc to cancel";
      return d;
    }
    case Kind::kClaudePermission:
      return question("Bash(" + cmd + ")\nDo you want to proceed? [y/N] ");
    case Kind::kClaudeTool:
      return question("Execute command: " + cmd + " (y/n) ");
    case Kind::kCodexRun: {
      d.bytes += "\x1b[?25l";
      row("  Would you like to run the following command?");
      row("");
      row("  Reason: needed");
      row("");
      for (size_t i = 0; i < lines.size(); ++i) row((i == 0 ? "  $ " : "    ") + lines[i]);
      row("");
      row("› 1. Yes, proceed (y)");
      row("  2. No (esc)");
      row("");
      d.bytes += "  Press enter to confirm or esc to cancel";
      d.text += "  Press enter to confirm or esc to cancel";
      return d;
    }
    case Kind::kCodexCommand:
      return question("Run command: " + cmd + "\nAllow? [y/N] ");
    case Kind::kCodexGeneric:
      return question("Run the pending action? [y/N] ");
    case Kind::kCodexSandbox:
      return question("Requesting escalated permission (y/n) ");
    case Kind::kOpencodeShell: {
      const std::string g = "  ┃  ";
      d.bytes += "\x1b[?25l";
      row(g + "△ Permission required", "△ Permission required");
      row(g + "  # Shell command", "  # Shell command");
      row("  ┃", "");
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> rows = CutRows(lines[i], cols - 7);
        for (size_t r = 0; r < rows.size(); ++r) d.bytes += g + (i == 0 && r == 0 ? "$ " : "  ") + rows[r] + "\r\n";
        d.text += (i == 0 ? "$ " : "  ") + lines[i] + "\n";
      }
      row("  ┃", "");
      d.bytes += g + " Allow once   Allow always   Reject\r\n  ┃";
      d.text += " Allow once   Allow always   Reject\n";
      return d;
    }
    case Kind::kOpencodeCommand:
      return question("Run shell command: " + cmd + " [y/N] ");
    case Kind::kOpencodeConfirm:
      return question("Confirm the change to notes.txt? [y/N] ");
  }
  return d;
}

// What the CLI writes before its prompt, whatever the agent's text left behind: an unfinished
// control string ended, attributes and synchronized output reset, the scrolling region the whole
// screen; the prompt then starts on row `row` (from the top; past the bottom: the last row, so
// that it scrolls the screen), with that row and those below cleared, on the alternate screen
// when asked.
inline std::string Preamble(int rows, int row, bool alternate) {
  std::string out = "\x1b\\\x1b[0m\x1b[?2026l\x1b[r";
  if (alternate) out += "\x1b[?1049h";
  out += "\x1b[" + std::to_string(std::clamp(row, 0, std::max(rows - 1, 0)) + 1) + ";1H\x1b[J";
  return out;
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

// Faults still open, whose scenes are skipped until they are fixed: a CLI that cuts a long command
// into rows of its own behind a gutter draws a line that fills a row exactly, a line ending in a
// blank at the edge, or a wide character moved to the next row, as it draws a wrapped line; the
// reading cannot tell them apart without the screen's width.
inline bool KnownOpen(Kind kind, std::string_view command, int cols) {
  if (kind != Kind::kClaudeBash && kind != Kind::kOpencodeShell) return false;
  const int capacity = kind == Kind::kClaudeBash ? cols - 3 : cols - 7;
  const std::vector<std::string> lines = Lines(command);
  // Every row of the second CLI stands behind the gutter: a line of a short command is joined to
  // the next when it is the widest; a row with other than ASCII is measured apart from the rest.
  if (kind == Kind::kOpencodeShell && lines.size() > 1) return true;
  for (char c : command) {
    if (static_cast<unsigned char>(c) >= 0x80 && Width(command) > capacity) return true;
  }
  if (kind == Kind::kClaudeBash) {
    bool fits = true;
    for (const auto& l : lines) fits = fits && Width(l) <= cols - 1;
    if (fits) return false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> rows = CutRows(lines[i], capacity);
    for (size_t r = 0; r < rows.size(); ++r) {
      const bool last = r + 1 == rows.size();
      if (last && i + 1 < lines.size() && Width(rows[r]) == capacity) return true;  // fills the row exactly
      if (!last && (rows[r].ends_with(' ') || rows[r + 1].starts_with(' ') || Width(rows[r]) < capacity)) return true;
    }
  }
  return false;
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
  bool skipped = false;  // the oracle reads no prompt in what was drawn, or the scene is a known fault
  int requests = 0;      // requests the prompt got
  int refusals = 0;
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
  OracleReading want;
  Outcome out;
  void operator()(const ptydetect::PromptAction& p, std::string_view when) {
    ++out.requests;
    if (!p.Refusal.empty()) ++out.refusals;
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
  const Drawn d = DrawPrompt(s.kind, s.command, cols);
  auto want = ReadPrompt(InfoOf(s.kind).cli, d.text);
  if (!want || KnownOpen(s.kind, s.command, cols)) return Outcome{.skipped = true};
  detail::Judge judge{*want, {}};
  const int start = s.startRow >= 0 ? s.startRow : screen.Shown().CursorRow;
  const std::string bytes = Preamble(rows, start, s.alternate) + d.bytes;
  for (auto piece : detail::pieces(bytes, s.splitEvery)) draw(piece);
  if (asked && screen.StillWaits(*asked)) judge(*asked, "asked");
  if (auto again = screen.Next(now, true)) judge(*again, "decided anew");
  if (s.askAgain) {
    asked.reset();
    draw("\r\n");
    now += std::chrono::milliseconds(2500);
    const std::string redrawn = Preamble(rows, start, false) + d.bytes;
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
  const Drawn d = DrawPrompt(s.kind, s.command, cols);
  auto want = ReadPrompt(InfoOf(s.kind).cli, d.text);
  if (!want || KnownOpen(s.kind, s.command, cols)) return Outcome{.skipped = true};
  detail::Judge judge{*want, {}};
  auto judgeWaiting = [&](std::string_view when) {
    const ptydetect::ScreenText screen = shown(term);
    if (decided.Get() && ptydetect::StillWaits(adapter, screen, *decided.Get())) judge(*decided.Get(), when);
    if (auto p = ptydetect::WaitingPrompt(adapter, screen)) judge(*p, std::string(when) + " (whole screen)");
  };
  const int start = s.startRow >= 0 ? s.startRow : term.CursorXY().second;
  const std::string bytes = Preamble(rows, start, s.alternate) + d.bytes;
  for (auto piece : detail::pieces(bytes, s.splitEvery)) draw(piece);
  judgeWaiting("decided");
  if (s.askAgain) {
    draw("\r\n");
    now += std::chrono::milliseconds(2500);
    const std::string redrawn = Preamble(rows, start, false) + d.bytes;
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
