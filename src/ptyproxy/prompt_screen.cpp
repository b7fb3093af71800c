#include "ptyproxy/prompt_screen.h"

#include <algorithm>
#include <chrono>

#include "vteterm/terminal.h"

namespace talmo::ptyproxy {

namespace {
constexpr auto kRepeat = std::chrono::seconds(2);
constexpr size_t kWindow = 8192;
constexpr size_t kRawTail = 400;
// Answer hints matched in one write; the earlier ones of a write holding more are passed over
// (more hints followed them), so a flood of hints costs no more than this many matches.
constexpr size_t kHintsPerWrite = 16;
// Scrolled-off rows are only counted, not kept.
constexpr int kKeptScrollback = 256;
}  // namespace

PromptScreen::PromptScreen(const ptydetect::Adapter& adapter, int cols, int rows)
    : adapter_(adapter), screen_(std::make_unique<vteterm::VirtualTerminal>(cols, rows)) {}

PromptScreen::~PromptScreen() = default;

std::string_view PromptScreen::examined() const {
  return std::string_view(window_).substr(examinedFrom_ - windowStart_);
}

void PromptScreen::passOver() {
  examinedFrom_ = std::max(examinedFrom_, foundEnd_);
  found_.reset();
}

void PromptScreen::Draw(std::string_view bytes) {
  const size_t at = windowStart_ + window_.size();
  window_.append(bytes);
  if (window_.size() > kWindow) {
    const size_t drop = window_.size() - kWindow;
    window_.erase(0, drop);
    windowStart_ += drop;
  }
  examinedFrom_ = std::max(examinedFrom_, windowStart_);
  if (foundEnd_ < examinedFrom_) found_.reset();

  std::vector<size_t> hints = ptydetect::AnswerHintEnds(window_, std::max(at, windowStart_) - windowStart_);
  if (hints.size() > kHintsPerWrite) {
    examinedFrom_ = std::max(examinedFrom_, windowStart_ + hints[hints.size() - kHintsPerWrite - 1]);
    hints.erase(hints.begin(), hints.end() - kHintsPerWrite);
    found_.reset();
  }
  auto write = [&](size_t from, size_t to) {
    if (to <= from) return;
    // The window may have dropped the start of a long write; what is drawn is the write itself.
    screen_->Write(bytes.substr(from - at, to - from));
    (void)screen_->TakeResponses();
    if (screen_->ScrollbackHeight() > kKeptScrollback) {
      scrolled_ += screen_->ScrollbackHeight();
      screen_->ClearScrollback();
    }
  };
  size_t drawn = at;
  for (size_t h : hints) {
    const size_t end = windowStart_ + h;
    write(drawn, end);
    drawn = end;
    const ptydetect::ScreenText shown = Shown();
    // The prompt found before this hint, whose output went on, is passed over.
    if (found_ && !ptydetect::StillWaits(adapter_, shown, *found_)) passOver();
    if (end <= examinedFrom_) continue;
    const std::string_view text = examined().substr(0, end - examinedFrom_);
    auto m = adapter_.Match(text);
    if (!m || examinedFrom_ + m->End != end) continue;
    ptydetect::PlaceAtCursor(*m, text.substr(m->Start, m->End - m->Start), shown);
    found_ = std::move(m);
    foundEnd_ = end;
  }
  write(drawn, at + bytes.size());
}

void PromptScreen::Resize(int cols, int rows) {
  if (cols != screen_->Width() || rows != screen_->Height()) screen_->Resize(cols, rows);
}

ptydetect::ScreenText PromptScreen::Shown() const {
  const vteterm::VirtualTerminal* t = screen_.get();
  auto [x, y] = t->CursorXY();
  return ptydetect::ScreenText(t->Height(), [t](int row) { return t->RowText(row); }, y, x,
                               scrolled_ + t->ScrollbackHeight());
}

std::optional<ptydetect::PromptAction> PromptScreen::Next(base::SysTime now, bool again) {
  if (!found_) return std::nullopt;
  const ptydetect::ScreenText shown = Shown();
  if (!ptydetect::StillWaits(adapter_, shown, *found_)) {
    passOver();
    return std::nullopt;
  }
  decided_.StillShown(shown);
  std::string key = ptydetect::PromptKey(*found_);
  if (!again && (decided_.Covers(*found_) || (lastAt_ && key == lastKey_ && now - *lastAt_ <= kRepeat))) {
    passOver();
    return std::nullopt;
  }
  ptydetect::PromptAction prompt = std::move(*found_);
  // The examined text as it stands when the prompt is handled.
  const std::string_view text = examined();
  prompt.Context["raw_tail"] = std::string(text.size() > kRawTail ? text.substr(text.size() - kRawTail) : text);
  passOver();
  decided_.Remember(prompt);
  lastKey_ = std::move(key);
  lastAt_ = now;
  return prompt;
}

bool PromptScreen::Unchanged(const ptydetect::PromptAction& asked) const {
  return ptydetect::PromptRowsUnchanged(Shown(), asked);
}

bool PromptScreen::StillWaits(const ptydetect::PromptAction& asked) const {
  return ptydetect::StillWaits(adapter_, Shown(), asked);
}

bool PromptScreen::Waiting() const { return found_ && StillWaits(*found_); }

}  // namespace talmo::ptyproxy
