/*
 * Sends each prompt to the reader of its CLI by adapter name, and holds the steps those readers
 * share for settling what a prompt asks. A reader re-places the prompt with PlaceFrom, turns
 * wrapped rows into candidate texts with RowReadings and stores them with SetPath, or ends early
 * through Refuse or LeaveUnread. These all write to the one PromptAction, where the first Refusal
 * or Unread set stands and later calls keep it.
 */
#include "ptydetect/forms.h"

#include <algorithm>

#include "base/text.h"

namespace talmo::ptydetect::forms {

Seen Judge(std::string_view cli, PromptAction& p, const ScreenText& s) {
  if (cli == "claude") return Claude(p, s);
  if (cli == "codex") return Codex(p, s);
  if (cli == "opencode") return Opencode(p, s);
  // A CLI without a reader here keeps its prompt just as it was read.
  return Seen::kWaits;
}

std::optional<PromptAction> UnreadForm(std::string_view cli, const ScreenText& s) {
  if (cli == "claude") return ClaudeUnreadForm(s);
  if (cli == "codex") return CodexUnreadForm(s);
  if (cli == "opencode") return OpencodeUnreadForm(s);
  return std::nullopt;
}

void ReadCommand(std::string_view cli, PromptAction& p, const ScreenText& s) {
  if (cli == "claude") return ClaudeCommand(p, s);
  if (cli == "codex") return CodexCommand(p, s);
  if (cli == "opencode") return OpencodeCommand(p, s);
}

bool FormAtBottom(std::string_view cli, const ScreenText& s) { return cli == "claude" && ClaudeFormAtBottom(s); }

int LastTextRow(const ScreenText& s) {
  for (int y = s.LastRow(); y >= 0; --y) {
    if (!base::text::TrimSpace(s.Row(y)).empty()) return y;
  }
  return -1;
}

std::string Lower(std::string_view row) { return base::text::ToLower(base::text::TrimSpace(row)); }

bool WholeRule(std::string_view row, std::string_view glyph) {
  // Sizes are in bytes: a three-byte glyph such as "─" needs at least 24 bytes and a multiple of
  // three, so trailing blanks or a label make the row fail.
  if (glyph.empty() || row.size() < 8 * glyph.size() || row.size() % glyph.size() != 0) return false;
  for (size_t i = 0; i < row.size(); i += glyph.size()) {
    if (row.substr(i, glyph.size()) != glyph) return false;
  }
  return true;
}

void Refuse(PromptAction& p, std::string why) {
  p.Context.erase("command");
  p.Readings.clear();
  p.YesKeys.clear();
  // At most one of the two reasons is set, since DecidePrompt looks at Unread first and would then
  // type no answer. NoKeys is kept because a refusal types it.
  if (p.Refusal.empty() && p.Unread.empty()) p.Refusal = std::move(why);
}

void LeaveUnread(PromptAction& p, std::string why) {
  p.Context.erase("command");
  p.Readings.clear();
  p.YesKeys.clear();
  // A prompt already refused stays refused: its no is typed, not left waiting.
  if (p.Refusal.empty() && p.Unread.empty()) p.Unread = std::move(why);
}

void PlaceFrom(PromptAction& p, const ScreenText& s, int row) {
  if (row == p.Row || row < 0 || row > p.LastRow) return;
  const size_t nl = p.Lines.rfind('\n');
  // The last row as it was placed: up to where the prompt ended on it.
  const std::string lastLine = p.Row == p.LastRow || nl == std::string::npos ? p.Lines : p.Lines.substr(nl + 1);
  std::string lines;
  // A row that wraps into the last one is joined to it without a newline, so text that runs on
  // stays on one line.
  if (row < p.LastRow) lines = s.Rows(row, p.LastRow - 1) + (s.Wraps(p.LastRow - 1) ? "" : "\n");
  p.Lines = lines + lastLine;
  p.Row = row;
}

std::vector<std::string> RowReadings(const std::vector<std::string>& pieces,
                                      const std::vector<std::vector<std::string_view>>& joins, size_t limit) {
  std::vector<std::string> out;
  if (pieces.empty()) return out;
  out.push_back(pieces.front());
  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto& between = joins.at(i - 1);
    // Checked before growing, and before duplicates are dropped: with a limit of 8, three two-way
    // joins pass (8 texts) and a fourth (16) returns none.
    if (out.size() * between.size() > limit) return {};
    std::vector<std::string> next;
    for (const auto& r : out) {
      for (auto j : between) next.push_back(r + std::string(j) + pieces[i]);
    }
    out = std::move(next);
  }
  // Different joins can give the same text: "a", "" and "b" with nothing or a blank at each join
  // give "a b" twice. Sorting puts equal texts side by side for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void SetPath(PromptAction& p, std::vector<std::string> readings) {
  // A prompt refused or left to the user (its rows, read before its form) names no file.
  if (!p.Refusal.empty() || !p.Unread.empty()) return;
  std::erase_if(readings, [](const std::string& r) { return base::text::TrimSpace(r).empty(); });
  if (readings.empty()) return Refuse(p, "the prompt shows no file");
  p.Readings.clear();
  if (readings.size() == 1) {
    p.Context["command"] = std::move(readings.front());
  } else {
    // With several readings no single path may stand in the context; PromptRequests fills
    // "command" from each in turn.
    p.Context.erase("command");
    p.Readings = std::move(readings);
  }
}

PromptAction UnreadAt(std::string_view cli, std::string description, std::string actionType, const ScreenText& s,
                      int row, int last, std::string why) {
  PromptAction a;
  a.Description = std::move(description);
  a.ActionType = std::move(actionType);
  a.Kind = PromptKind::kUnknown;
  a.Row = row;
  a.LastRow = last;
  a.Lines = s.Rows(row, last);
  a.Scrolled = s.Scrolled;
  // YesKeys stays empty, so this prompt carries no keys that would approve it.
  a.Menu = true;
  a.NoKeys = "\x1b";
  a.Context["tool"] = std::string(cli);
  a.Context["raw_tail"] = RawTail(a.Lines);
  a.Unread = std::move(why);
  return a;
}

}  // namespace talmo::ptydetect::forms
