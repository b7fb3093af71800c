/*
 * Turns keys into row edits and settingsAction results, and draws the rows as text lines. Open
 * installs a set of rows, HandleKey moves through them, and Render draws whichever of the three
 * views is current: top list, open group or option picker. A non-empty parentItems_ means a group
 * is open, and selecting_ means the option picker has the keys. On/off and choice rows are changed
 * here before the action is returned, so the next Render shows the new value without waiting for
 * the caller.
 */
#include "pellix/modes/settings_dialog.h"

#include "base/term.h"

namespace pellix::modes {

namespace {

bool isSpace(const tui::Key& k) { return k.Kind == tui::KeyRune && k.Rune == U' '; }


// Needs at least one option, since index 0 is the fallback for a choice out of range. Render calls
// it only after ruling out an empty option list.
const settingsOption& shownOption(const settingsItem& it) {
  const int n = static_cast<int>(it.options.size());
  return it.options[static_cast<size_t>(it.choice >= 0 && it.choice < n ? it.choice : 0)];
}

}  // namespace

// Resets the navigation state as well as the rows, so a dialog left inside a group or picker
// starts again at the top list.
bool settingsDialog::Open(std::vector<settingsItem> rows) {
  if (rows.empty()) return false;
  title_ = "settings";
  items_ = std::move(rows);
  cursor_ = 0;
  selecting_ = false;
  optionCursor_ = 0;
  parentItems_.clear();
  parentCursor_ = 0;
  active_ = true;
  return true;
}

// items_ stays as it was; the next successful Open replaces it.
void settingsDialog::Close() {
  active_ = false;
  selecting_ = false;
  parentItems_.clear();
  parentCursor_ = 0;
}

settingsAction settingsDialog::HandleKey(const tui::Key& k) {
  // The picker takes the key first, so Escape there leaves only the picker and not the group or
  // the dialog.
  if (selecting_) return handleOptionKey(k);
  if (isSpace(k) || k.Kind == tui::KeyEnter) return toggleCurrent();
  const int n = static_cast<int>(items_.size());
  switch (k.Kind) {
    case tui::KeyBackspace:
      if (cursor_ >= 0 && cursor_ < n && items_[static_cast<size_t>(cursor_)].key.starts_with(kQuickModelPrefix)) {
        // The action carries the key with an empty StringValue and Value false. The row itself is
        // not edited here.
        return settingsAction{.Toggle = true, .Key = items_[static_cast<size_t>(cursor_)].key};
      }
      return {};
    case tui::KeyEscape:
      // Escape steps back one level: from a group it restores the parent list with the cursor on
      // the group row, and only from the top list does it close the dialog.
      if (!parentItems_.empty()) {
        // The group row keeps what was changed inside it, so entering it again shows the changes.
        if (parentCursor_ >= 0 && parentCursor_ < static_cast<int>(parentItems_.size())) {
          parentItems_[static_cast<size_t>(parentCursor_)].children = items_;
        }
        items_ = std::move(parentItems_);
        // A moved-from vector has no guaranteed content, and emptiness is what marks the top list,
        // so it is cleared explicitly.
        parentItems_.clear();
        cursor_ = parentCursor_;
        parentCursor_ = 0;
        title_ = "settings";
        return {};
      }
      Close();
      return settingsAction{.Close = true};
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      return {};
    case tui::KeyDown:
      if (cursor_ < n - 1) ++cursor_;
      return {};
    default:
      return {};
  }
}

// The order of the tests decides the row's kind: a disabled row does nothing whatever its kind,
// and a picker row returns its slot even if it has children or options.
settingsAction settingsDialog::toggleCurrent() {
  if (items_.empty()) {
    Close();
    return settingsAction{.Close = true};
  }
  if (cursor_ < 0 || cursor_ >= static_cast<int>(items_.size())) return {};
  settingsItem& it = items_[static_cast<size_t>(cursor_)];
  if (it.disabled) return {};
  if (it.picker) return settingsAction{.ModelShortcutSlot = quickModelKeySlot(it.key)};
  if (!it.children.empty()) {
    // Copied before items_ is moved away, because the row belongs to items_. The group row keeps
    // its old children until Escape writes the edited ones back.
    std::vector<settingsItem> children = it.children;
    title_ = "settings: " + it.label;
    parentItems_ = std::move(items_);
    parentCursor_ = cursor_;
    items_ = std::move(children);
    cursor_ = 0;
    optionCursor_ = 0;
    return {};
  }
  if (it.options.empty()) {
    it.value = !it.value;
    return settingsAction{.Toggle = true, .Key = it.key, .Value = it.value};
  }
  const int n = static_cast<int>(it.options.size());
  // The picker starts on the current choice, or on the first option if the stored index is out of
  // range.
  optionCursor_ = it.choice >= 0 && it.choice < n ? it.choice : 0;
  selecting_ = true;
  return {};
}

settingsAction settingsDialog::handleOptionKey(const tui::Key& k) {
  if (isSpace(k) || k.Kind == tui::KeyEnter) return selectCurrentOption();
  const bool onRow = cursor_ >= 0 && cursor_ < static_cast<int>(items_.size());
  switch (k.Kind) {
    case tui::KeyEscape:
      selecting_ = false;
      return {};
    case tui::KeyUp:
      if (optionCursor_ > 0) --optionCursor_;
      return {};
    case tui::KeyDown:
      if (onRow && optionCursor_ < static_cast<int>(items_[static_cast<size_t>(cursor_)].options.size()) - 1) {
        ++optionCursor_;
      }
      return {};
    default:
      return {};
  }
}

settingsAction settingsDialog::selectCurrentOption() {
  if (items_.empty()) {
    Close();
    return settingsAction{.Close = true};
  }
  // The caller can alter the rows through items() while the picker is open, so both cursor and
  // option index are checked again before use.
  if (cursor_ < 0 || cursor_ >= static_cast<int>(items_.size())) {
    selecting_ = false;
    return {};
  }
  settingsItem& it = items_[static_cast<size_t>(cursor_)];
  selecting_ = false;
  if (it.options.empty()) return {};
  if (optionCursor_ < 0 || optionCursor_ >= static_cast<int>(it.options.size())) optionCursor_ = 0;
  it.choice = optionCursor_;
  // Returned even when the chosen option was already the current one.
  return settingsAction{.Toggle = true, .Key = it.key, .StringValue = it.options[static_cast<size_t>(it.choice)].value};
}

std::vector<std::string> settingsDialog::Render(int width, const tui::Theme& theme) {
  if (!active_) return {};
  if (selecting_) {
    if (cursor_ >= 0 && cursor_ < static_cast<int>(items_.size())) return renderOptions(width, theme);
    // Without a valid row there is nothing to pick from, so drawing falls back to the list.
    selecting_ = false;
  }
  std::vector<std::string> out;
  out.push_back(frameHeader(title_, width, theme));
  out.push_back(theme.FG256(theme.Muted, parentItems_.empty() ? "change with enter/space, esc to close:"
                                                              : "change with enter/space, esc to go back:"));
  for (size_t i = 0; i < items_.size(); ++i) {
    const settingsItem& it = items_[i];
    std::string line = "  ";
    if (it.picker || !it.children.empty()) {
      line += "[→] " + it.label;
    } else if (it.options.empty()) {
      line += std::string(it.value ? "[✓]" : "[ ]") + " " + it.label;
    } else {
      line += "[→] " + it.label + ": " + shownOption(it).label;
    }
    if (it.disabled) {
      if (!it.hint.empty()) line += "  (" + it.hint + ")";
      // A disabled row is never highlighted, even with the cursor on it.
      out.push_back(theme.FG256(theme.Muted, line));
    } else {
      if (!it.hint.empty()) line += "  " + theme.FG256(theme.Muted, "(" + it.hint + ")");
      out.push_back(static_cast<int>(i) == cursor_ ? theme.PadHighlight(line, width) : line);
    }
    if (!it.desc.empty()) {
      for (const auto& d : wrapSettingDescription(it.desc, width, 6)) out.push_back(theme.FG256(theme.Muted, d));
    }
  }
  out.push_back(frameRule(width, theme));
  return out;
}

// Indexes items_ unchecked; Render has already verified cursor_.
std::vector<std::string> settingsDialog::renderOptions(int width, const tui::Theme& theme) {
  const settingsItem& it = items_[static_cast<size_t>(cursor_)];
  std::vector<std::string> out;
  out.push_back(frameHeader("settings: " + it.label, width, theme));
  if (!it.desc.empty()) out.push_back(theme.FG256(theme.Muted, it.desc));
  out.push_back(theme.FG256(theme.Muted, "select with enter/space, esc to go back:"));
  for (size_t i = 0; i < it.options.size(); ++i) {
    const settingsOption& o = it.options[i];
    // The check mark shows the stored choice, while the highlight follows optionCursor_; they part
    // as soon as the user moves.
    const std::string line = std::string("  ") + (static_cast<int>(i) == it.choice ? "✓ " : "  ") + o.label;
    out.push_back(static_cast<int>(i) == optionCursor_ ? theme.PadHighlight(line, width) : line);
    if (!o.desc.empty()) {
      for (const auto& d : wrapSettingDescription(o.desc, width, 6)) out.push_back(theme.FG256(theme.Muted, d));
    }
  }
  out.push_back(frameRule(width, theme));
  return out;
}

// Greedy filling: runs of blanks collapse to one space, and text with no words gives no lines.
std::vector<std::string> wrapSettingDescription(std::string_view text, int width, int indent) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return {};
  // The limit covers the words without the indent. Width 30 and indent 6 give 24; width 20 gives
  // 20 rather than 14, so a padded line can then reach 26 columns.
  const int limit = std::max(20, width - indent);
  const std::string pad(static_cast<size_t>(std::max(0, indent)), ' ');
  std::vector<std::string> out;
  std::string line(words[0]);
  int lineWidth = talmo::base::term::StringWidth(line);
  for (size_t w = 1; w < words.size(); ++w) {
    const int ww = talmo::base::term::StringWidth(words[w]);
    // The 1 is the joining space: with a limit of 20, words of 10 and 9 columns share a line,
    // while 10 and 10 do not.
    if (lineWidth + 1 + ww > limit) {
      out.push_back(pad + line);
      line = std::string(words[w]);
      lineWidth = ww;
    } else {
      line += ' ';
      line += words[w];
      lineWidth += 1 + ww;
    }
  }
  out.push_back(pad + line);
  return out;
}

// "quick_model_3" gives 3, "quick_model_" and "quick_model_x" give 0. The result is not limited to
// 1..9: "quick_model_12" gives 12.
int quickModelKeySlot(std::string_view key) {
  if (key.starts_with(kQuickModelPrefix)) key.remove_prefix(kQuickModelPrefix.size());
  if (key.empty()) return 0;
  int n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    if (n > 1000) return 0;  // far beyond any slot; keeps the number from overflowing
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace pellix::modes
