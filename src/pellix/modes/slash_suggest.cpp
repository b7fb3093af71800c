/*
 * Keeps the tables of built-in commands and key bindings and turns them into the suggestion rows
 * and the help block. A partly typed input goes through allCatalog, which merges built-ins and
 * extension commands, then matches, which filters them by prefix, and then Render. The cursor is
 * an index into that filtered list, header rows included. The movement methods work on the list
 * stored by the last Render or Refresh, so one of these has to run for the present input before a
 * key moves the cursor. Selection filters the input afresh.
 */
#include "pellix/modes/slash_suggest.h"

#include <algorithm>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace {

constexpr int kMinNameColumn = 10;
constexpr int kMinKeyColumn = 14;
constexpr int kMinHelpWidth = 20;
constexpr std::string_view kRule = "─";

// Pads by visible columns and not by bytes, so a key such as "alt+← / alt+→" still lines up. Text
// wider than `cols` is returned whole.
std::string padTo(std::string_view s, int cols) {
  std::string out(s);
  const int w = tui::visibleWidth(s);
  if (w < cols) out.append(static_cast<size_t>(cols - w), ' ');
  return out;
}

// Appends one multi-byte glyph per column; zero or a negative count gives an empty string.
std::string rule(int cols) {
  std::string out;
  for (int i = 0; i < cols; ++i) out += kRule;
  return out;
}

// A header row with no command row after it is dropped.
std::vector<slashCommand> pruneOrphanHeaders(const std::vector<slashCommand>& in) {
  std::vector<slashCommand> out;
  for (size_t i = 0; i < in.size(); ++i) {
    // The search runs to the end of the list and not just to the next row, so of two headers in a
    // row both stay as long as a command follows somewhere.
    if (in[i].Header &&
        std::none_of(in.begin() + static_cast<long>(i) + 1, in.end(), [](const slashCommand& c) { return !c.Header; })) {
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its order is the order in the menu and in the help block.
const std::vector<slashCommand>& builtinSlashCommands() {
  static const std::vector<slashCommand> table{
      {"/help", "show key bindings and commands"},
      {"/login", "log in via api key or subscription"},
      {"/logout", "clear a provider's credentials"},
      {"/model", "pick a model (or /model <id>)"},
      {"/sessions", "resume a previous session for this directory"},
      {"/session", "export the current session to a .pellixsession file, or import one"},
      {"/jump", "scroll the chat to a previous turn (or /jump <text>)"},
      {"/compact", "summarize and replace the transcript to free up context"},
      {"/study", "read every file in the cwd (or a passed file/dir) so the agent has full context"},
      {"/btw", "side-chat that doesn't add to the main thread (saves tokens)"},
      {"/jail", "confine tools to the current directory"},
      {"/unjail", "allow tools to touch paths outside this directory"},
      {"/skills", "list discovered skills (SKILL.md files)"},
      {"/swarm", "supervise background agents that share this working directory"},
      {"/reload-ext", "hot-reload all extensions (re-read manifests and respawn)"},
      {"/telegram", "connect, disconnect, or show status of the telegram bridge"},
      {"/settings", "open settings"},
      {"/clear", "clear the chat transcript"},
      {"/exit", "exit pellix"},
  };
  return table;
}

const std::vector<keyBinding>& keyBindings() {
  static const std::vector<keyBinding> table{
      {"enter", "submit the current input"},
      {"shift+enter / alt+enter", "insert a newline"},
      {"tab", "complete the highlighted slash command"},
      {"esc", "cancel the current turn (while busy) - clear the input (while idle)"},
      {"ctrl+w", "delete previous word"},
      {"alt+backspace", "delete previous word (same as ctrl+w)"},
      {"ctrl+u / ctrl+k", "delete to start / end of line"},
      {"ctrl+a / ctrl+e", "jump to start / end of line"},
      {"alt+← / alt+→", "jump one word back / forward"},
      {"ctrl+l", "redraw the screen"},
      {"ctrl+o", "expand / collapse long tool results"},
      {"pgup / pgdn", "scroll the chat one page up / down"},
      {"up / down", "move in input, browse prompt history at top edge, scroll chat when empty"},
  };
  return table;
}

void slashSuggester::SetExtra(std::vector<slashCommand> extra) {
  // The sort is stable, so extension commands that share a name keep the order they were given in.
  std::stable_sort(extra.begin(), extra.end(),
                   [](const slashCommand& a, const slashCommand& b) { return a.Name < b.Name; });
  extra_ = std::move(extra);
}

std::vector<slashCommand> slashSuggester::allCatalog() const {
  std::vector<slashCommand> out;
  for (const auto& c : builtinSlashCommands()) {
    // Only the one of /jail and /unjail that changes the present state is offered.
    if (jailed_ && c.Name == "/jail") continue;
    if (!jailed_ && c.Name == "/unjail") continue;
    out.push_back(c);
  }
  // Marks where the built-ins end. Extension commands are compared with these rows only, and one
  // that has the name of a listed built-in is left out.
  const size_t kept = out.size();
  std::vector<slashCommand> ext;
  for (const auto& e : extra_) {
    const bool shadowed = std::any_of(out.begin(), out.begin() + static_cast<long>(kept),
                                      [&](const slashCommand& b) { return b.Name == e.Name; });
    if (!shadowed) ext.push_back(e);
  }
  // The header is added only with at least one command to follow it.
  if (!ext.empty()) {
    out.push_back(slashCommand{"extensions", "", true});
    out.insert(out.end(), ext.begin(), ext.end());
  }
  return out;
}

// Trailing blanks are ignored but a blank inside ends the suggestions: "/mod " still finds
// "/model", while "/model x" finds nothing. A lone "/" matches the whole catalog. An empty result
// is also what makes Active false.
std::vector<slashCommand> slashSuggester::matches(std::string_view input) const {
  while (!input.empty() && input.back() == ' ') input.remove_suffix(1);
  if (input.empty() || input[0] != '/' || input.find(' ') != std::string_view::npos) return {};
  std::vector<slashCommand> list;
  for (const auto& c : allCatalog()) {
    // Headers pass without a prefix test; the ones left with no command after them are pruned at
    // the end.
    if (c.Header || std::string_view(c.Name).starts_with(input)) list.push_back(c);
  }
  return pruneOrphanHeaders(list);
}

// Brings the cursor into the list and then down off a header to the next command. In a list from
// matches a header has a command somewhere below it, so the search finds one.
void slashSuggester::clampCursor(const std::vector<slashCommand>& list) {
  if (list.empty()) {
    cursor_ = 0;
    return;
  }
  const int n = static_cast<int>(list.size());
  cursor_ = std::clamp(cursor_, 0, n - 1);
  if (!list[static_cast<size_t>(cursor_)].Header) return;
  for (int i = cursor_ + 1; i < n; ++i) {
    if (!list[static_cast<size_t>(i)].Header) {
      cursor_ = i;
      return;
    }
  }
}

std::vector<std::string> slashSuggester::Render(std::string_view input, int width, const tui::Theme& theme) {
  auto list = matches(input);
  if (list.empty()) return {};
  // Stored so that the next key press moves within the rows just drawn. An input with no matches
  // returns earlier and leaves the stored list as it was.
  lastMatches_ = list;
  clampCursor(list);
  int nameCol = kMinNameColumn;
  for (const auto& c : list) {
    if (!c.Header) nameCol = std::max(nameCol, static_cast<int>(c.Name.size()));
  }
  std::vector<std::string> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    const slashCommand& c = list[i];
    if (c.Header) {
      std::string head = "── " + c.Name + " ";
      const int w = tui::visibleWidth(head);
      // The rule fills the rest of the line: "── extensions " takes 14 columns, so at width 40
      // another 26 follow. A name that leaves no room gives way to a plain rule.
      head = w >= width ? rule(width) : head + rule(width - w);
      // A header takes three screen rows but one list entry, so the cursor is compared with the
      // list index and not with the row number.
      rows.emplace_back();
      rows.push_back(theme.FG256(theme.Muted, head));
      rows.emplace_back();
      continue;
    }
    std::string row = "  " + c.Name;
    // nameCol is at least as long as each command name in the list, so this unsigned subtraction
    // can't wrap. "/help" in a column of 10 gets 5 blanks.
    row.append(static_cast<size_t>(nameCol) - c.Name.size(), ' ');
    row += "  " + c.Desc;
    rows.push_back(static_cast<int>(i) == cursor_ ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  rows.emplace_back();
  rows.push_back(theme.FG256(theme.Muted, "  ↑/↓ navigate - tab complete - enter run"));
  rows.emplace_back();
  return rows;
}

// Filters the input again instead of using the stored list, so the answer fits the text as it is
// now; the cursor may be moved by the clamp. Empty means there is nothing to choose.
std::string slashSuggester::Selection(std::string_view input) {
  const auto list = matches(input);
  if (list.empty()) return "";
  clampCursor(list);
  const slashCommand& c = list[static_cast<size_t>(cursor_)];
  return c.Header ? "" : c.Name;
}

void slashSuggester::Refresh(std::string_view input) {
  lastMatches_ = matches(input);
  clampCursor(lastMatches_);
}

// Moves by `step` and on past headers in the same direction. Running off an end lands on the first
// or last command, so the cursor stops there and doesn't wrap around. `step` must not be 0, or a
// header under the cursor would keep the loop running for ever.
void slashSuggester::skipHeader(int step) {
  const auto& l = lastMatches_;
  if (l.empty()) return;
  const int n = static_cast<int>(l.size());
  int c = cursor_ + step;
  while (c >= 0 && c < n && l[static_cast<size_t>(c)].Header) c += step;
  if (c < 0) {
    c = 0;
    for (int i = 0; i < n; ++i) {
      if (!l[static_cast<size_t>(i)].Header) {
        c = i;
        break;
      }
    }
  } else if (c >= n) {
    c = n - 1;
    for (int i = n - 1; i >= 0; --i) {
      if (!l[static_cast<size_t>(i)].Header) {
        c = i;
        break;
      }
    }
  }
  cursor_ = c;
}

// Moves 8 rows and stops at the top, so from row 5 it goes to row 0. If that is a header, the
// cursor goes on to the next command below.
void slashSuggester::PageUp() {
  if (lastMatches_.empty()) return;
  cursor_ = std::max(0, cursor_ - kPage);
  if (lastMatches_[static_cast<size_t>(cursor_)].Header) skipHeader(1);
}

void slashSuggester::PageDown() {
  if (lastMatches_.empty()) return;
  cursor_ = std::min(static_cast<int>(lastMatches_.size()) - 1, cursor_ + kPage);
  // A header reached by paging down sends the cursor back up to the command above it.
  if (lastMatches_[static_cast<size_t>(cursor_)].Header) skipHeader(-1);
}

std::vector<std::string> renderHelpBlock(int width, const tui::Theme& theme) {
  // One column width serves both tables so that their descriptions line up. The widest entry,
  // "shift+enter / alt+enter", makes it 23 columns.
  int keyCol = kMinKeyColumn;
  for (const auto& c : builtinSlashCommands()) keyCol = std::max(keyCol, tui::visibleWidth(c.Name));
  for (const auto& k : keyBindings()) keyCol = std::max(keyCol, tui::visibleWidth(k.Key));
  // The floor applies to the header and the closing rule; the rows themselves are not cut to the
  // width.
  const int w = std::max(width, kMinHelpWidth);
  const auto row = [&](std::string_view name, std::string_view desc) {
    return "  " + theme.FG256(theme.Accent, padTo(name, keyCol)) + "  " + theme.FG256(theme.Muted, desc);
  };
  std::vector<std::string> rows{frameHeader("pellix help", w, theme), "", "\x1b[1mslash commands:\x1b[22m"};
  for (const auto& c : builtinSlashCommands()) rows.push_back(row(c.Name, c.Desc));
  rows.emplace_back();
  rows.push_back("\x1b[1mkeys:\x1b[22m");
  for (const auto& k : keyBindings()) rows.push_back(row(k.Key, k.Desc));
  rows.emplace_back();
  rows.push_back(frameRule(w, theme));
  rows.emplace_back();
  return rows;
}

}  // namespace pellix::modes
