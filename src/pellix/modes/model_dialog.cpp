/*
 * Keeps a sorted list of models and a filtered copy of it, and turns keys into a choice. `Open`
 * fills the full list, fixes the column widths and filters for the first time; each edit of the
 * query then rebuilds the view through `refilter`, which also places the cursor again. `HandleKey`
 * reports a choice or a close to the caller and clears the active flag in both cases, after which
 * `Render` yields no lines.
 */
#include "pellix/modes/model_dialog.h"

#include <algorithm>
#include <set>

#include "base/term.h"
#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace text = talmo::base::text;

std::vector<provider::Model> sortedModels(std::vector<provider::Model> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const provider::Model& a, const provider::Model& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.id < b.id;
  });
  return rows;
}

std::string normalizeModelQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return out;
}

// The three fields are joined before normalising, which drops the spaces between them, so a query
// may run across fields: provider "acme" with id "gp-4" becomes "acmegp4..." and matches the query
// "acme gp". A query of punctuation alone normalises to empty and passes each row.
bool modelMatches(const provider::Model& row, std::string_view normalizedQuery) {
  if (normalizedQuery.empty()) return true;
  const std::string hay = normalizeModelQuery(row.provider + " " + row.id + " " + row.display_name);
  return hay.find(normalizedQuery) != std::string::npos;
}

// One column is kept for the tail, so "abcdefgh" at width 6 becomes "abcde…". The final padding
// matters for double-width characters: three of them at width 4 leave room for 3 columns, one
// fits, and "X…" takes 3 columns and gets one blank.
std::string padRightCut(std::string_view s, int w) {
  const int have = tui::visibleWidth(s);
  if (have <= w) return tui::padRight(s, w);
  // Cut by code points until the text and the tail fit.
  std::string out;
  int used = 0;
  const int room = w - 1;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = 0;
    const char32_t r = text::DecodeRune(rest, &n);
    // Advances by at least one byte, so the loop ends even if the decoder reports zero bytes
    // consumed.
    n = std::max<size_t>(n, 1);
    const int rw = talmo::base::term::RuneWidth(r);
    if (used + rw > room) break;
    out.append(rest.substr(0, n));
    used += rw;
    rest.remove_prefix(n);
  }
  out += "…";
  return tui::padRight(out, w);
}

void ModelDialog::Open(const std::string& current, const std::vector<std::string>& providers) {
  // A set, because the caller may name a provider twice: `openModelDialog` appends the running
  // provider to a list that can already hold it.
  const std::set<std::string> want(providers.begin(), providers.end());
  std::vector<provider::Model> rows;
  for (auto& m : provider::Active()) {
    if (want.contains(m.provider)) rows.push_back(std::move(m));
  }
  all_ = sortedModels(std::move(rows));
  current_ = current;
  query_.clear();
  provW_ = 6;
  idW_ = 12;
  // Widths come from every row once, so narrowing the list never moves the columns.
  for (const auto& m : all_) {
    provW_ = std::max(provW_, tui::visibleWidth(m.provider));
    idW_ = std::max(idW_, tui::visibleWidth(m.id));
  }
  active_ = true;
  refilter();
}

// Rebuilds the view from the full list, so deleting a character brings rows back. The cursor goes
// to the first row whose id is `current_`, or to the top if the filter removed it; a position
// reached with the arrows is not kept.
void ModelDialog::refilter() {
  const std::string q = normalizeModelQuery(query_);
  view_.clear();
  for (const auto& m : all_) {
    if (modelMatches(m, q)) view_.push_back(m);
  }
  cursor_ = 0;
  for (size_t i = 0; i < view_.size(); ++i) {
    if (view_[i].id == current_) {
      cursor_ = static_cast<int>(i);
      break;
    }
  }
}

modelDialogAction ModelDialog::HandleKey(const tui::Key& k) {
  modelDialogAction act;
  const int n = static_cast<int>(view_.size());
  switch (k.Kind) {
    case tui::KeyRune:
      // Accepting printable ASCII alone keeps the query at one byte per typed character, which the
      // backspace case relies on.
      if (!k.Alt && !k.Ctrl && k.Rune >= 32 && k.Rune <= 126) {
        query_.push_back(static_cast<char>(k.Rune));
        refilter();
      }
      break;
    case tui::KeyBackspace:
      if (!query_.empty()) {
        query_.pop_back();  // the query holds ASCII only
        refilter();
      }
      break;
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      break;
    case tui::KeyDown:
      if (cursor_ < n - 1) ++cursor_;
      break;
    case tui::KeyPageUp:
      if (n > 0) cursor_ = std::max(0, cursor_ - kWindow);
      break;
    case tui::KeyPageDown:
      // Without the check on `n`, an empty view would set the cursor to -1.
      if (n > 0) cursor_ = std::min(n - 1, cursor_ + kWindow);
      break;
    case tui::KeyEnter:
      active_ = false;
      // The range is checked because `setCursor` stores its argument unchecked. Enter on an empty
      // view closes the dialog without a choice.
      if (n > 0 && cursor_ >= 0 && cursor_ < n) {
        act.Select = true;
        act.Provider = view_[static_cast<size_t>(cursor_)].provider;
        act.Model = view_[static_cast<size_t>(cursor_)].id;
      } else {
        act.Close = true;
      }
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

std::vector<std::string> ModelDialog::Render(int width, const tui::Theme& theme) {
  std::vector<std::string> out;
  if (!active_) return out;
  out.push_back(frameHeader("model", width, theme));
  const int n = static_cast<int>(view_.size());
  if (query_.empty()) {
    out.push_back(theme.FG256(theme.Muted, "pick a model (↑/↓, enter, esc to cancel) - type to filter"));
  } else {
    out.push_back(filterCountLine(query_, n, theme));
  }
  if (n == 0) {
    out.push_back(theme.FG256(theme.Muted, all_.empty()
                                               ? "  no credentials found - run /login to add an api key or subscription"
                                               : "  no models match " + text::Quote(query_)));
    out.push_back(frameRule(width, theme));
    return out;
  }
  const auto [start, end] = centeredWindow(cursor_, n, kWindow);
  for (int i = start; i < end; ++i) {
    const auto& m = view_[static_cast<size_t>(i)];
    std::string row = " ";
    row += m.id == current_ ? "● " : "  ";
    row += padRightCut(m.provider, provW_);
    row += "   ";
    row += padRightCut(m.id, idW_);
    row += " ";
    row += m.reasoning ? "✦" : " ";
    row += "  ";
    // A speculative row shows just that tag, even when its source is "live".
    if (m.speculative) {
      row += "[speculative] ";
    } else if (m.source == "live") {
      row += "[live] ";
    }
    row += m.display_name;
    out.push_back(i == cursor_ ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  // `end` is exclusive: with 20 rows, start 3 and end 17, the notes read 3 more above and 3 more
  // below.
  if (start > 0) out.push_back(theme.FG256(theme.Muted, "   ... " + std::to_string(start) + " more above"));
  if (end < n) out.push_back(theme.FG256(theme.Muted, "   ... " + std::to_string(n - end) + " more below"));
  if (n > kWindow) {
    out.push_back(theme.FG256(theme.Muted, "   (" + std::to_string(cursor_ + 1) + "/" + std::to_string(n) + ")"));
  }
  out.push_back(frameRule(width, theme));
  return out;
}

}  // namespace pellix::modes
