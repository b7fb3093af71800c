/*
 * Requests wait in a mutex-guarded deque, and keys and drawing concern only its front. A request
 * leaves the deque under the lock, either withdrawn or with an answer that is sent after the lock
 * is released, so two paths can't both answer it. When the front changes, the cursor, the armed
 * choice and the early-key notice are reset and the key guard restarts. Methods ending in "Locked"
 * expect the mutex to be held already; it is not recursive, so they must not call the public ones.
 */
#include "pellix/modes/confirm_dialog.h"

#include <algorithm>

#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace {

core::ConfirmDecision yes(bool tool = false, bool all = false) {
  return core::ConfirmDecision{.allow = true, .reason = "", .remember_tool = tool, .remember_all = all};
}
core::ConfirmDecision no(std::string reason) { return core::ConfirmDecision{.allow = false, .reason = std::move(reason)}; }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "↑" is three bytes but
// counts once.
int codePoints(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Fits a row into `width` - 2 columns. At width 20, a 30-character ASCII row keeps 15 characters
// plus "...", 18 in all; at width 4 only ".." is left. The cut counts bytes, so it must run on
// plain text, before colour sequences are added.
std::string cutRow(const std::string& row, int width) {
  if (codePoints(row) <= width - 2) return row;
  if (width > 5) return row.substr(0, static_cast<size_t>(width - 5)) + "...";
  if (width - 2 <= 0) return "";
  return std::string("...").substr(0, static_cast<size_t>(width - 2));
}

}  // namespace

// The tables are static, so references to them and to their decisions stay valid after the lock is
// released or the front request is gone.
const std::vector<ConfirmDialog::option>& ConfirmDialog::optionsFor(const confirmRequest* head) {
  static const std::vector<option> rememberSet{
      {"yes (run this call)", yes(), false},
      {"yes, always this tool (skip prompts for this tool for the rest of the session)", yes(true, false), true},
      {"yes, always (skip all prompts for the rest of the session)", yes(false, true), true},
      {"no (refuse and let the model try something else)", no("user declined"), false},
  };
  static const std::vector<option> ptySet{
      {"yes (approve this PTY action)", yes(), false},
      {"no (deny this PTY action)", no("user declined"), false},
  };
  static const std::vector<option> trustSet{
      {"yes (trust it and start it)", yes(), false},
      {"no (skip it)", no("user declined"), false},
  };
  // Tested before `remember`, which defaults to true and would otherwise offer the "always"
  // answers for a trust question.
  if (head != nullptr && head->trust) return trustSet;
  return head == nullptr || head->remember ? rememberSet : ptySet;
}

const std::vector<ConfirmDialog::option>& ConfirmDialog::optionsLocked() const {
  return optionsFor(pending_.empty() ? nullptr : pending_.front().get());
}

void ConfirmDialog::headChangedLocked() {
  cursor_ = 0;
  armed_ = -1;
  earlyKey_ = false;
  if (now_) shownAt_ = now_();
}

void ConfirmDialog::Enqueue(std::shared_ptr<confirmRequest> r) {
  if (!r) return;
  std::lock_guard lk(mu_);
  pending_.push_back(std::move(r));
  // Only a request that lands in an empty queue becomes the front; one queued behind others must
  // not move the cursor or restart the guard of the question on screen.
  if (pending_.size() == 1) headChangedLocked();
}

// Matches by pointer identity, not by content. False means the request had already left the queue,
// so an answer may already be in its channel.
bool ConfirmDialog::Cancel(const std::shared_ptr<confirmRequest>& r) {
  if (!r) return false;
  std::lock_guard lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it != r) continue;
    const bool head = it == pending_.begin();
    pending_.erase(it);
    if (head) headChangedLocked();
    return true;
  }
  return false;
}

void ConfirmDialog::CancelAll(const std::string& reason) {
  std::deque<std::shared_ptr<confirmRequest>> taken;
  {
    std::lock_guard lk(mu_);
    // Taking the whole queue in one step lets the denials go out without the lock, and a
    // concurrent key can't answer any of these requests.
    taken.swap(pending_);
    cursor_ = 0;
    armed_ = -1;
  }
  for (auto& r : taken) (void)r->resp->TrySend(no(reason));
}

bool ConfirmDialog::Active() const {
  std::lock_guard lk(mu_);
  return !pending_.empty();
}

void ConfirmDialog::answerLocked(std::unique_lock<std::mutex>& lk, const core::ConfirmDecision& d) {
  std::shared_ptr<confirmRequest> r = pending_.front();
  pending_.pop_front();
  // Restarts the guard for the next request, so a repeated key press can't answer it too.
  headChangedLocked();
  lk.unlock();
  (void)r->resp->TrySend(d);
}

bool ConfirmDialog::choose(std::unique_lock<std::mutex>& lk, int index) {
  const auto& opts = optionsLocked();
  // With nothing armed, "2" arms index 1 and a second "2" answers. Pressing "3" in between arms
  // index 2 instead, and "1" answers at once.
  if (opts[static_cast<size_t>(index)].always && armed_ != index) {
    // An answer that stops all further questions is asked for twice.
    armed_ = index;
    cursor_ = index;
    return false;
  }
  answerLocked(lk, opts[static_cast<size_t>(index)].decision);
  return true;
}

bool ConfirmDialog::HandleKey(const tui::Key& k) {
  std::unique_lock lk(mu_);
  if (pending_.empty()) return false;
  // The guard holds back every key, escape and ctrl+c included; a key exactly 300 ms after the
  // request came to the front is accepted.
  if (now_ && shownAt_ && now_() - *shownAt_ < kConfirmKeyGuard) {
    earlyKey_ = true;
    return false;
  }
  earlyKey_ = false;
  const auto& opts = optionsLocked();
  const int n = static_cast<int>(opts.size());
  const int wasArmed = armed_;
  // Disarms by default; only a valid digit or enter restores the armed choice below, so moving the
  // cursor or pressing another key means starting the double pick again.
  armed_ = -1;
  switch (k.Kind) {
    case tui::KeyRune:
      if (k.Rune >= U'1' && k.Rune <= U'9' && static_cast<int>(k.Rune - U'0') <= n) {
        armed_ = wasArmed;
        return choose(lk, static_cast<int>(k.Rune - U'1'));
      }
      return false;
    case tui::KeyEnter:
      armed_ = wasArmed;
      return choose(lk, cursor_);
    case tui::KeyEscape:
    case tui::KeyCtrlC:
      answerLocked(lk, no("user cancelled"));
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

std::vector<std::string> ConfirmDialog::Render(int width, const tui::Theme& theme) {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return {};
  const confirmRequest& r = *pending_.front();
  const auto& opts = optionsLocked();
  std::string title = r.trust ? "trust project extension" : "confirm tool call";
  if (pending_.size() > 1) title += "  (" + std::to_string(pending_.size() - 1) + " more queued)";
  std::vector<std::string> rows{frameHeader(title, width, theme)};
  // The call is shown whole and as it will run: control characters in visible form, the row
  // wrapped rather than cut, so nothing in it can hide from the user who approves it.
  std::string head = "  " + theme.FG256(theme.Tool, tui::showTerminalControls(r.toolName));
  if (!r.preview.empty()) head += "  " + theme.FG256(theme.Muted, tui::showTerminalControls(r.preview));
  // Wrapping at `width` - 2 leaves room for the two blanks put before continuation rows; the floor
  // of 8 keeps the wrap width positive on very narrow screens.
  const std::vector<std::string> pieces = tui::WrapANSILine(head, std::max(8, width - 2));
  for (size_t i = 0; i < pieces.size(); ++i) rows.push_back(i == 0 ? pieces[i] : "  " + pieces[i]);
  rows.emplace_back();
  rows.push_back(theme.FG256(theme.Muted, "choose (↑/↓ or 1-" + std::to_string(opts.size()) +
                                              ", enter to pick, esc to refuse):"));
  for (size_t i = 0; i < opts.size(); ++i) {
    const std::string row = cutRow("  " + std::to_string(i + 1) + ". " + opts[i].label, width);
    rows.push_back(static_cast<int>(i) == cursor_ ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  if (armed_ >= 0) {
    rows.push_back(theme.FG256(theme.Warning, cutRow("  press " + std::to_string(armed_ + 1) +
                                                         " or enter again to confirm", width)));
  }
  // Stays on screen until a key gets past the guard or the front request changes.
  if (earlyKey_) {
    rows.push_back(theme.FG256(theme.Warning, cutRow("  key too early, not taken: answer again", width)));
  }
  rows.push_back(frameRule(width, theme));
  return rows;
}

}  // namespace pellix::modes
