/*
 * Holds the text of two dialogs and turns it into framed rows. The extension panel is plain state:
 * Open fills it, Update replaces parts of it while it is open, Close empties it, and Render styles
 * its lines one by one. The release notes are kept as raw text and laid out again on every Render,
 * because the row count depends on the width; the scroll position is therefore moved by HandleKey
 * but limited at the end by Render.
 */
#include "pellix/modes/ext_panel_dialog.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/modes/side_text.h"
#include "pellix/modes/text.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

namespace {

constexpr std::string_view kCheck = "✓";
constexpr std::string_view kReset = "\x1b[0m";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. The styled check mark contains the check mark
  // itself, so resuming at pos would replace it again without end. For the same reason from must
  // not be empty.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

bool selectedLine(std::string_view plain) {
  while (!plain.empty() && plain.front() == ' ') plain.remove_prefix(1);
  // The third marker is a zero-width space, which lets a line count as selected without showing a
  // sign for it.
  return plain.starts_with("▸ ") || plain.starts_with("● ") || plain.starts_with("\u200b");
}

}  // namespace

void extPanelDialog::Open(std::string e, std::string i, std::string t, std::vector<std::string> l, std::string f) {
  ext = std::move(e);
  id = std::move(i);
  title = std::move(t);
  lines = std::move(l);
  footer = std::move(f);
  active = true;
}

void extPanelDialog::Update(const std::string& t, const std::vector<std::string>& l, const std::string& f) {
  // An update that arrives after Close is dropped, so it cannot refill the cleared fields.
  if (!active) return;
  if (!t.empty()) title = t;
  lines = l;
  footer = f;
}

void extPanelDialog::Close() {
  active = false;
  ext.clear();
  id.clear();
  title.clear();
  lines.clear();
  footer.clear();
}

std::string styleExtPanelLine(const std::string& line, int width, const tui::Theme& theme) {
  const std::string plain = stripANSIBytes(line);
  // A selected line is rebuilt from its plain text: a colour or reset of the extension's own
  // inside it would break the selection background partway along the row.
  if (selectedLine(plain)) {
    std::string padded = tui::padRight(plain, width);
    // Each check mark in the tool colour on the selection background, then the selection again.
    padded = replaceAll(padded, kCheck, theme.SelectionStyleFG(theme.Tool) + std::string(kCheck) + theme.SelectionStyle());
    return theme.SelectionStyle() + padded + std::string(kReset);
  }
  // A difference means the line brought its own escape codes. It keeps them, and the added reset
  // stops a colour left open from running into the next row.
  if (plain != line) return line + std::string(kReset);
  return replaceAll(theme.FG256(theme.Muted, plain), kCheck, theme.FG256(theme.Tool, kCheck) + std::string(kReset));
}

std::vector<std::string> extPanelDialog::Render(int width, const tui::Theme& theme) {
  if (!active) return {};
  std::vector<std::string> rows{frameHeaderColor(title.empty() ? ext : title, width, theme.Accent, theme)};
  for (const auto& l : lines) rows.push_back(styleExtPanelLine(l, width, theme));
  if (!talmo::base::text::TrimSpace(footer).empty()) {
    rows.emplace_back();
    rows.push_back(theme.FG256(theme.Muted, footer));
  }
  rows.push_back(frameRuleColor(width, theme.Accent, theme));
  return rows;
}

std::string panelKeyName(const tui::Key& k) {
  switch (k.Kind) {
    case tui::KeyRune:
      return "rune";
    case tui::KeyEnter:
      return "enter";
    case tui::KeyBackspace:
      return "backspace";
    case tui::KeyTab:
      return "tab";
    case tui::KeyUp:
      return "up";
    case tui::KeyDown:
      return "down";
    case tui::KeyLeft:
      return "left";
    case tui::KeyRight:
      return "right";
    case tui::KeyHome:
      return "home";
    case tui::KeyEnd:
      return "end";
    case tui::KeyPageUp:
      return "pageup";
    case tui::KeyPageDown:
      return "pagedown";
    case tui::KeyDelete:
      return "delete";
    default:
      return "unknown";
  }
}

void changelogDialog::Open(std::string version, std::string url, std::string body) {
  version_ = std::move(version);
  url_ = std::move(url);
  body_ = std::string(talmo::base::text::TrimSpace(body));
  scroll_ = 0;
  active_ = true;
}

// Down and page down have no upper limit here; the next Render pulls scroll_ back. A page step of
// 8 against 18 visible rows keeps 10 rows in view.
bool changelogDialog::HandleKey(const tui::Key& k) {
  if (!active_) return false;
  switch (k.Kind) {
    case tui::KeyUp:
      scroll_ = std::max(0, scroll_ - 1);
      return false;
    case tui::KeyDown:
      ++scroll_;
      return false;
    case tui::KeyPageUp:
      scroll_ = std::max(0, scroll_ - 8);
      return false;
    case tui::KeyPageDown:
      scroll_ += 8;
      return false;
    default:
      active_ = false;
      return true;
  }
}

std::vector<std::string> changelogDialog::Render(int width, const tui::Theme& theme) {
  if (!active_) return {};
  std::vector<std::string> rows{
      frameHeaderColor("pellix " + version_ + " — release notes (any key to dismiss)", width, theme.Accent, theme)};
  if (!url_.empty()) {
    rows.push_back("  " + theme.FG256(theme.Muted, url_));
    rows.emplace_back();
  }
  std::vector<std::string> body;
  size_t start = 0;
  // The length is given because the marker starts with a NUL byte, at which a plain literal would
  // end.
  const std::string_view heading("\0H:", 3);
  while (true) {
    const size_t nl = body_.find('\n', start);
    std::string line = body_.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // The notes come from the release host: nothing in them may drive the terminal.
    if (std::string_view(line).starts_with(heading)) {
      // Controls are stripped before the bold codes are added, or the codes would be stripped too.
      // The closing code ends the bold but not the colour.
      body.push_back(theme.FG256(theme.Accent, "\x1b[1m" + tui::stripTerminalControls(line.substr(3), false) + "\x1b[22m"));
    } else {
      const std::string md = tui::RenderMarkdown(tui::stripTerminalControls(line, false), width - 4, theme);
      size_t p = 0;
      while (true) {
        const size_t e = md.find('\n', p);
        std::string piece = md.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!piece.empty() && piece.front() == '\x1c') piece.erase(0, 1);
        body.push_back(std::move(piece));
        if (e == std::string::npos) break;
        p = e + 1;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const int total = static_cast<int>(body.size());
  // The loop above pushes at least one row, so total - 1 is never negative. Writing the limit back
  // discards any overshoot: with 30 rows, a scroll_ of 40 becomes 29 and the next key up moves at
  // once.
  scroll_ = std::max(0, std::min(scroll_, total - 1));
  const int end = std::min(total, scroll_ + kBodyRows);
  for (int i = scroll_; i < end; ++i) rows.push_back("    " + body[static_cast<size_t>(i)]);
  // With 30 rows and scroll_ at 5, end is 23 and the line announces 7 more.
  if (end < total) {
    rows.push_back("  " + theme.FG256(theme.Muted, "↓ " + std::to_string(total - end) + " more lines (down/pgdn)"));
  }
  rows.push_back(frameRuleColor(width, theme.Accent, theme));
  return rows;
}

}  // namespace pellix::modes
