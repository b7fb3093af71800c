/*
 * Lets a reader pick a user turn out of a transcript by moving through a filtered list. Open
 * copies what it needs into all_, and applyFilter derives visible_ from that copy each time the
 * filter changes. HandleKey and Render both index visible_ with cursor_, so the highlighted row is
 * the one Enter returns. The returned message index refers to the transcript as it stood at Open,
 * so the caller must not apply it to a list that has since been reordered or shortened.
 */
#include "pellix/modes/jump_dialog.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "pellix/modes/side_text.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

// Messages of other roles, such as tool results, are skipped without ending the run. A user
// message followed by an assistant with two calls, a non-user reply and an assistant with one call
// gives 3.
int countToolsUntilNextUser(const std::vector<provider::Message>& msgs, size_t from) {
  int n = 0;
  for (size_t i = from + 1; i < msgs.size() && msgs[i].role != provider::kRoleUser; ++i) {
    if (msgs[i].role != provider::kRoleAssistant) continue;
    for (const auto& c : msgs[i].content) {
      if (c.get<provider::ToolCallBlock>() != nullptr) ++n;
    }
  }
  return n;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so one backspace removes a
// whole code point. For "é" (C3 A9) it starts at A9, moves to C3 and erases both.
void dropLastRune(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

}  // namespace

// An image block met before any non-blank text wins and is described by type and size. A text
// block holding only blank lines is passed over, and the search goes on in the next block.
std::string firstLineOfUserMessage(const provider::Message& m) {
  for (const auto& c : m.content) {
    if (const auto* img = c.get<provider::ImageBlock>()) {
      return "[image - " + img->mime_type + " - " + std::to_string(img->data.size()) + " bytes]";
    }
    const auto* t = c.get<provider::TextBlock>();
    if (t == nullptr) continue;
    std::string_view rest = t->text;
    while (true) {
      const size_t nl = rest.find('\n');
      const std::string_view line = text::TrimSpace(rest.substr(0, nl));
      // Drawn on one row of the dialog: whatever the text held, only printable text is shown.
      if (!line.empty()) return tui::stripTerminalControls(line, false);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return "(empty)";
}

std::vector<jumpTarget> buildJumpTargets(const std::vector<provider::Message>& msgs) {
  std::vector<jumpTarget> out;
  int turn = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].role != provider::kRoleUser) continue;
    out.push_back(jumpTarget{.MessageIdx = static_cast<int>(i),
                             .TurnNo = ++turn,
                             .Preview = firstLineOfUserMessage(msgs[i]),
                             .ToolCount = countToolsUntilNextUser(msgs, i)});
  }
  return out;
}

// The fixed width keeps previews aligned from row to row: 7 becomes "  7t  " and 42 becomes " 42t
// ".
std::string toolBadge(int n) {
  if (n <= 0) return "      ";
  if (n >= 100) return " 99+t ";
  char buf[16];
  std::snprintf(buf, sizeof buf, " %2dt  ", n);
  return buf;
}

std::string formatJumpRowPlain(const jumpTarget& t, int room) {
  char num[32];
  std::snprintf(num, sizeof num, "#%-3d  ", t.TurnNo);
  const std::string head = std::string(num) + toolBadge(t.ToolCount) + "  ";
  // For turn numbers up to 999 the head is 6 + 6 + 2 = 14 bytes, so a room of 78 leaves 64 for the
  // preview. The floor of 10 keeps some preview in a very narrow room, even though the row then
  // exceeds it.
  const int left = std::max(10, room - static_cast<int>(head.size()));
  return head + cutBytesSafe(t.Preview, left);
}

void jumpDialog::Open(const std::vector<provider::Message>& transcript, std::string filter) {
  all_ = buildJumpTargets(transcript);
  filter_ = std::move(filter);
  applyFilter();
  cursor_ = 0;
  active_ = true;
}

void jumpDialog::applyFilter() {
  visible_.clear();
  const std::string needle = text::ToLower(filter_);
  for (const auto& t : all_) {
    if (needle.empty() || text::ToLower(t.Preview).find(needle) != std::string::npos) visible_.push_back(t);
  }
  // The size is cast before the subtraction so an empty list gives -1 rather than a huge unsigned
  // value; the next line lifts that to 0. The order of the two clamps therefore matters.
  cursor_ = std::min(cursor_, static_cast<int>(visible_.size()) - 1);
  cursor_ = std::max(cursor_, 0);
}

jumpDialogAction jumpDialog::HandleKey(const tui::Key& k) {
  jumpDialogAction act;
  if (!active_) return act;
  const int n = static_cast<int>(visible_.size());
  switch (k.Kind) {
    case tui::KeyRune:
      text::AppendRune(filter_, k.Rune);
      applyFilter();
      break;
    case tui::KeyBackspace:
      dropLastRune(filter_);
      applyFilter();
      break;
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      break;
    case tui::KeyDown:
      if (cursor_ < n - 1) ++cursor_;
      break;
    case tui::KeyPageUp:
      cursor_ = std::max(0, cursor_ - 5);
      break;
    case tui::KeyPageDown:
      cursor_ = std::max(0, std::min(n - 1, cursor_ + 5));
      break;
    case tui::KeyEnter:
      // With no match there is nothing to index, so Enter leaves the dialog open and the filter
      // can still be edited.
      if (n == 0) break;
      active_ = false;
      act.Select = true;
      act.MessageIdx = visible_[static_cast<size_t>(cursor_)].MessageIdx;
      act.TurnNo = visible_[static_cast<size_t>(cursor_)].TurnNo;
      break;
    case tui::KeyEscape:
      active_ = false;
      act.Close = true;
      break;
    default:
      break;
  }
  return act;
}

std::vector<std::string> jumpDialog::Render(int width, const tui::Theme& theme) {
  std::vector<std::string> rows;
  if (!active_) return rows;
  const auto muted = [&](std::string_view s) { return theme.FG256(theme.Muted, s); };
  rows.push_back(frameHeader("jump to turn", width, theme));
  if (all_.empty()) {
    rows.push_back(muted("no turns in this session yet"));
    rows.push_back(muted("press esc to close"));
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  const int n = static_cast<int>(visible_.size());
  std::string hint;
  if (!filter_.empty()) hint = "filter: " + text::Quote(filter_) + " - " + std::to_string(n) + " match - ";
  hint += "↑/↓ pick - enter jump - esc cancel - type to filter";
  rows.push_back(muted(hint));
  if (n == 0) {
    rows.push_back(muted("  (nothing matches; backspace to widen)"));
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  const auto [start, end] = centeredWindow(cursor_, n, kWindow);
  if (start > 0) rows.push_back(muted("  ↑ " + std::to_string(start) + " more above"));
  for (int i = start; i < end; ++i) {
    // The two columns taken from the width pay for the indent put in front of the row.
    const std::string row = "  " + formatJumpRowPlain(visible_[static_cast<size_t>(i)], width - 2);
    rows.push_back(i == cursor_ ? theme.PadHighlight(row, width) : muted(row));
  }
  if (end < n) rows.push_back(muted("  ↓ " + std::to_string(n - end) + " more below"));
  rows.push_back(frameRule(width, theme));
  return rows;
}

}  // namespace pellix::modes
