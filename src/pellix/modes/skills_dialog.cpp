/*
 * Shows the loaded skills as a list and, on Enter, the text of one of them. Open takes the list
 * and resets all positions; after that HandleKey changes the cursor, the open skill and the scroll
 * position, and Render draws from them. Whether `viewing_` is set decides both what a key means
 * and which view is drawn. Drawing the body also corrects the scroll position, so key handling and
 * rendering have to be changed together.
 */
#include "pellix/modes/skills_dialog.h"

#include <algorithm>
#include <cstdio>

#include "pellix/modes/side_text.h"
#include "pellix/tui/markdown.h"

namespace pellix::modes {

std::string formatSkillRow(const skillInfo& s, int width) {
  std::string name = truncateLineSafe(s.Name, 20);
  // "%-20s" pads to 20 characters, counted in code points like the cut above.
  int points = 0;
  for (unsigned char c : name) points += (c & 0xC0) != 0x80 ? 1 : 0;
  if (points < 20) name.append(static_cast<size_t>(20 - points), ' ');
  name += "  ";
  const std::string source = "  " + truncateLineSafe(s.Source, 16);
  // Measured in bytes, like the cut below. At width 78 an ASCII name column of 22 and the source
  // "user" (6 with its blanks) leave 50. The minimum of 10 keeps some description in a narrow
  // dialog, where the row may then exceed the width.
  const int room = std::max(10, width - static_cast<int>(name.size()) - static_cast<int>(source.size()));
  return name + cutBytesSafe(s.Description, room) + source;
}

void skillsDialog::Open(std::vector<std::shared_ptr<const skillInfo>> skills) {
  active_ = true;
  skills_ = std::move(skills);
  cursor_ = 0;
  viewing_.reset();
  scroll_ = 0;
}

// True only when Escape closes the list. Escape in an open skill merely goes back to the list and
// returns false.
bool skillsDialog::HandleKey(const tui::Key& k) {
  if (!active_) return false;
  if (viewing_) {
    switch (k.Kind) {
      case tui::KeyEnter:
      case tui::KeyEscape:
        viewing_.reset();
        scroll_ = 0;
        break;
      case tui::KeyUp:
        scroll_ = std::max(0, scroll_ - 1);
        break;
      case tui::KeyDown:
        // No upper limit here, because the number of rows depends on the width; renderBody pulls
        // the value back at the next draw.
        ++scroll_;
        break;
      case tui::KeyPageUp:
        scroll_ = std::max(0, scroll_ - 8);
        break;
      case tui::KeyPageDown:
        scroll_ += 8;
        break;
      default:
        break;
    }
    return false;
  }
  const int n = static_cast<int>(skills_.size());
  switch (k.Kind) {
    case tui::KeyEnter:
      // The cursor stays at 0 for an empty list, so this check is what prevents indexing into
      // nothing.
      if (n > 0) {
        viewing_ = skills_[static_cast<size_t>(cursor_)];
        scroll_ = 0;
      }
      return false;
    case tui::KeyEscape:
      active_ = false;
      return true;
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      return false;
    case tui::KeyDown:
      if (cursor_ < n - 1) ++cursor_;
      return false;
    default:
      return false;
  }
}

std::vector<std::string> skillsDialog::Render(int width, const tui::Theme& theme) {
  if (!active_) return {};
  if (viewing_) return renderBody(width, theme);
  const auto muted = [&](std::string_view s) { return theme.FG256(theme.Muted, s); };
  std::vector<std::string> rows{frameHeader("skills (enter to view, esc to close)", width, theme)};
  const int n = static_cast<int>(skills_.size());
  if (n == 0) {
    rows.push_back("  " + muted("no user skills loaded"));
    rows.push_back("  " + muted("add SKILL.md under $PELLIX_HOME/skills, .pellix/skills, .claude/skills, or .agents/skills"));
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  // The window is half-open: with 30 skills, a start of 5 and an end of 15, the markers read 5
  // above and 15 below.
  const auto [start, end] = centeredWindow(cursor_, n, kWindow);
  if (start > 0) rows.push_back("  " + muted("↑ " + std::to_string(start) + " more above"));
  for (int i = start; i < end; ++i) {
    const std::string row = formatSkillRow(*skills_[static_cast<size_t>(i)], width - 2);
    rows.push_back(i == cursor_ ? theme.PadHighlight("  " + row, width) : "  " + muted(row));
  }
  if (end < n) rows.push_back("  " + muted("↓ " + std::to_string(n - end) + " more below"));
  rows.push_back(frameRule(width, theme));
  return rows;
}

std::vector<std::string> skillsDialog::renderBody(int width, const tui::Theme& theme) {
  const skillInfo& s = *viewing_;
  const auto muted = [&](std::string_view t) { return theme.FG256(theme.Muted, t); };
  std::vector<std::string> rows{frameHeader("skill: " + s.Name + "  (esc / enter to go back)", width, theme)};
  rows.push_back("  " + muted(s.Description));
  rows.push_back("  " + muted("source: " + s.Source + "  (" + s.Path + ")"));
  rows.emplace_back();
  std::vector<std::string> body;
  const std::string md = tui::RenderMarkdown(s.Body, width - 4, theme);
  size_t start = 0;
  while (true) {
    const size_t nl = md.find('\n', start);
    std::string line = md.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A leading \x1c byte in a rendered line is removed so it doesn't reach the terminal.
    if (!line.empty() && line.front() == '\x1c') line.erase(0, 1);
    body.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const int total = static_cast<int>(body.size());
  // Stored back so that the next Up moves from what is shown: with 30 lines, 40 becomes 29. The
  // split always yields at least one line, so the limit is never negative.
  scroll_ = std::max(0, std::min(scroll_, total - 1));
  const int end = std::min(total, scroll_ + kBodyRows);
  for (int i = scroll_; i < end; ++i) rows.push_back("    " + body[static_cast<size_t>(i)]);
  if (end < total) rows.push_back("  " + muted("↓ " + std::to_string(total - end) + " more lines (down/pgdn)"));
  rows.push_back(frameRule(width, theme));
  return rows;
}

}  // namespace pellix::modes
