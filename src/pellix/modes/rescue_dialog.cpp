/*
 * Turns a failed turn's error into a short reason line and runs the picker that retries the turn
 * on another model. The error text is matched against phrase classes; the text before its first
 * colon may name the provider that failed. Open filters the model catalogue down to usable rows
 * and stores the prompt, HandleKey edits the filter or moves the cursor, and Enter hands back the
 * chosen model together with that prompt. The dialog's state sits behind one mutex, which each
 * public method takes for itself.
 */
#include "pellix/modes/rescue_dialog.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/model_dialog.h"
#include "pellix/tui/sanitize.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

constexpr size_t kShortErrorBytes = 140;

// A group of phrases that share one cause. The phrases are written in lower case because the error
// text is lowered before the search, and the prefix brings its own ": ".
struct rescueClass {
  std::vector<std::string_view> phrases;
  std::string_view prefix;
};

// Checked in order; the first class with a phrase in the text decides. Network comes first, so
// "gateway timeout" and an unexpected EOF count as network failures.
const std::vector<rescueClass>& rescueClasses() {
  // Built once, on the first call; the views in it point at string literals, so they stay valid
  // for the whole run.
  static const std::vector<rescueClass> classes{
      {{"timeout", "deadline exceeded", "connection refused", "connection reset", "no such host", "tls handshake",
        "eof"},
       "network failure: "},
      {{"http 401", " 401:", "invalid_authentication", "token expired", "api key appears to be invalid"},
       "authentication failed: "},
      {{"http 403", " 403:", "permission denied", "forbidden"}, "permission denied: "},
      {{"http 429", " 429:", "rate limit", "rate_limit", "too many requests", "quota"}, "rate limited: "},
      {{"http 500", "http 502", "http 503", "http 504", " 500:", " 502:", " 503:", " 504:", "upstream connect error",
        "service unavailable", "internal server error", "bad gateway", "gateway timeout"},
       "provider unavailable: "},
  };
  return classes;
}

// Go's %-Ns: padded with blanks to n code points, never cut.
std::string padRunes(std::string_view s, int n) {
  int have = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the other bytes are counted.
  // "kimi" padded to 10 gets six blanks, while the 12 characters of "openai-codex" come back
  // unpadded.
  for (unsigned char c : s) have += (c & 0xC0) != 0x80 ? 1 : 0;
  std::string out(s);
  if (have < n) out.append(static_cast<size_t>(n - have), ' ');
  return out;
}

}  // namespace

// The search is case-sensitive, so callers pass text in the same case as the phrases. An empty
// phrase list gives false.
bool containsAny(std::string_view t, const std::vector<std::string_view>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return t.find(p) != std::string_view::npos; });
}

std::string shortError(std::string_view t) {
  const std::string_view s = text::TrimSpace(t);
  if (s.size() <= kShortErrorBytes) return std::string(s);
  // s[k] is the first byte to be dropped. If it continues a character, k moves back to that
  // character's first byte: with a two-byte character at bytes 139 and 140, the cut keeps 139
  // bytes and no half character.
  size_t k = kShortErrorBytes;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return std::string(s.substr(0, k)) + "...";
}

std::optional<std::string> classifyRescueError(const talmo::base::Error* err) {
  if (err == nullptr) return std::nullopt;
  const std::string msg = err->message();
  // Tested before the classes, so an oversized request gets no reason even if its text also holds
  // one of their phrases.
  if (isPayloadTooLargeError(msg)) return std::nullopt;
  const std::string lower = text::ToLower(msg);
  for (const auto& c : rescueClasses()) {
    // The match runs on the lowered copy, but the line quotes the original: "openai: HTTP 429"
    // becomes "rate limited: openai: HTTP 429".
    if (containsAny(lower, c.phrases)) return std::string(c.prefix) + shortError(msg);
  }
  return std::nullopt;
}

std::string extractFailedProvider(const talmo::base::Error& err) {
  const std::string msg = err.message();
  const size_t colon = msg.find(':');
  // Without a colon, or with nothing before it, there is no name to read.
  if (colon == std::string::npos || colon == 0) return "";
  const std::string head(text::TrimSpace(std::string_view(msg).substr(0, colon)));
  // The whole head must equal a name, so "openai-codex: ..." is not taken for "openai", and "dial
  // tcp: ..." gives "".
  for (std::string_view p : {"anthropic", "openai", "openai-codex", "kimi", "google", "ollama"}) {
    if (head == p) return head;
  }
  return "";
}

void RescueDialog::Open(const std::string& current, const std::vector<std::string>& providers,
                        const std::string& failedProvider, const std::string& failedModel, const std::string& reason,
                        const std::string& prompt) {
  // Only models of the given providers become rows; an empty provider list leaves the picker
  // without rows, which Render reports.
  const std::set<std::string> want(providers.begin(), providers.end());
  std::vector<provider::Model> rows;
  for (auto& m : provider::Active()) {
    if (!want.contains(m.provider)) continue;
    if (m.provider == failedProvider && m.id == failedModel) continue;
    if (m.id == current) continue;
    rows.push_back(std::move(m));
  }
  std::lock_guard lk(mu_);
  active_ = true;
  current_ = current;
  reason_ = reason;
  prompt_ = prompt;
  query_.clear();
  // With both names empty this becomes "/", which Render treats as no name at all.
  failedAt_ = std::string(text::TrimSpace(failedProvider + "/" + failedModel));
  all_ = sortedModels(std::move(rows));
  // With the query just cleared, this fills view_ afresh from all_ and puts the cursor on the
  // first row.
  refilterLocked();
}

void RescueDialog::Close() {
  std::lock_guard lk(mu_);
  active_ = false;
}

bool RescueDialog::Active() const {
  std::lock_guard lk(mu_);
  // Render and HandleKey read active_ directly instead of calling this: they already hold mu_, and
  // a std::mutex must not be locked twice by one thread.
  return active_;
}

std::vector<provider::Model> RescueDialog::view() const {
  std::lock_guard lk(mu_);
  return view_;
}

int RescueDialog::cursor() const {
  std::lock_guard lk(mu_);
  return cursor_;
}

std::string RescueDialog::failedAt() const {
  std::lock_guard lk(mu_);
  return failedAt_;
}

// The caller holds mu_. view_ is rebuilt from all_ each time, so deleting a query character brings
// rows back; the cursor returns to 0 because its old index may lie past the shorter list.
void RescueDialog::refilterLocked() {
  const std::string q = normalizeModelQuery(query_);
  view_.clear();
  for (const auto& m : all_) {
    if (modelMatches(m, q)) view_.push_back(m);
  }
  cursor_ = 0;
}

rescueDialogAction RescueDialog::HandleKey(const tui::Key& k) {
  std::lock_guard lk(mu_);
  rescueDialogAction act;
  const int n = static_cast<int>(view_.size());
  switch (k.Kind) {
    case tui::KeyRune:
      // Printable ASCII only, which keeps the query at one byte per character; the pop_back under
      // Backspace relies on that.
      if (!k.Alt && !k.Ctrl && k.Rune >= 32 && k.Rune <= 126) {
        query_.push_back(static_cast<char>(k.Rune));
        refilterLocked();
      }
      break;
    case tui::KeyBackspace:
      if (!query_.empty()) {
        query_.pop_back();
        refilterLocked();
      }
      break;
    case tui::KeyUp:
      if (cursor_ > 0) --cursor_;
      break;
    case tui::KeyDown:
      if (cursor_ < n - 1) ++cursor_;
      break;
    case tui::KeyEnter:
      active_ = false;
      // With no matching row, Enter still closes the picker, but Select stays false, the same
      // result as Escape.
      if (cursor_ >= 0 && cursor_ < n) {
        act.Select = true;
        act.Provider = view_[static_cast<size_t>(cursor_)].provider;
        act.Model = view_[static_cast<size_t>(cursor_)].id;
        act.Prompt = prompt_;
      }
      break;
    case tui::KeyEscape:
      active_ = false;
      break;
    default:
      break;
  }
  return act;
}

std::vector<std::string> RescueDialog::Render(int width, const tui::Theme& theme) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (!active_) return out;
  const bool unnamed = failedAt_.empty() || failedAt_ == "/";
  out.push_back(frameHeader(unnamed ? "rescue turn" : "rescue turn — " + failedAt_ + " failed", width, theme));
  if (!reason_.empty()) {
    // The reason quotes the provider's error text.
    std::string reason = tui::stripTerminalControls(reason_, false);
    // Each element of the result is one screen row, so a line break inside the reason would upset
    // the layout.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    out.push_back("  " + theme.FG256(theme.Warning, reason));
  }
  const int n = static_cast<int>(view_.size());
  if (query_.empty()) {
    out.push_back(
        theme.FG256(theme.Muted, "retry this turn with another model (↑/↓, enter, esc to cancel) - type to filter"));
  } else {
    out.push_back(filterCountLine(query_, n, theme));
  }
  if (n == 0) {
    // Tells an empty catalogue from a filter that matches nothing, since only the first calls for
    // another login.
    out.push_back(theme.FG256(theme.Muted, all_.empty()
                                               ? "  no other models available — log in to another provider with /login"
                                               : "  no models match " + text::Quote(query_)));
    out.push_back(frameRule(width, theme));
    return out;
  }
  // Rows start up to, but not including, end are drawn. With 30 matches and a window of 5 to 17,
  // the notes below read 5 more above and 13 more below.
  const auto [start, end] = centeredWindow(cursor_, n, kWindow);
  for (int i = start; i < end; ++i) {
    const auto& m = view_[static_cast<size_t>(i)];
    std::string row = "   " + padRunes(m.provider, 10) + " " + padRunes(m.id, 28) + " ";
    row += m.reasoning ? "✦" : " ";
    row += "  ";
    if (m.speculative) {
      row += "[speculative] ";
    } else if (m.source == "live") {
      row += "[live] ";
    }
    row += m.display_name;
    out.push_back(i == cursor_ ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  if (start > 0) out.push_back(theme.FG256(theme.Muted, "   ... " + std::to_string(start) + " more above"));
  if (end < n) out.push_back(theme.FG256(theme.Muted, "   ... " + std::to_string(n - end) + " more below"));
  out.push_back(frameRule(width, theme));
  return out;
}

}  // namespace pellix::modes
