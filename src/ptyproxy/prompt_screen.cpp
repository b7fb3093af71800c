#include "ptyproxy/prompt_screen.h"

#include <algorithm>

#include "base/term_sanitize.h"
#include "base/text.h"
#include "vteterm/terminal.h"

namespace talmo::ptyproxy {

namespace {
constexpr size_t kWindow = 8192;
// Scrolled-off rows are only counted, not kept.
constexpr int kKeptScrollback = 256;

ptydetect::DecidedPrompt::Time sinceEpoch(base::SysTime t) {
  return std::chrono::duration_cast<ptydetect::DecidedPrompt::Time>(t.time_since_epoch());
}

// A command as a reader sees it: control sequences removed, white space runs as one blank.
std::string readable(std::string_view s) {
  const std::string plain = base::term::StripTerminalControls(s, false);
  std::string out;
  bool blank = false;
  for (char c : plain) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string commandOf(const ptydetect::PromptAction& p) {
  auto it = p.Context.find("command");
  return it == p.Context.end() ? std::string() : it->second;
}

}  // namespace

ptydetect::PromptAction JudgeReadings(ptydetect::PromptAction screen, const std::optional<ptydetect::PromptAction>& raw,
                                      std::string_view examined) {
  screen.Context["raw_tail"] = ptydetect::RawTail(examined);
  // A prompt the current releases draw by cursor moves is read from the screen alone (the output
  // holds its cells, not its lines); a prompt not judged stays so.
  if (ptydetect::DrawnByCursorMoves(screen) || !screen.Unread.empty()) return screen;
  auto refuse = [&](std::string why) {
    screen.Context.erase("command");
    screen.YesKeys.clear();
    screen.Refusal = std::move(why);
    return screen;
  };
  if (!screen.Refusal.empty()) {
    // Seen short on the screen, whole in the output (and shown there as text, no control
    // sequence inside it): the output's reading carries it.
    const std::string kept = raw ? commandOf(*raw) : std::string();
    if (raw && raw->Refusal.empty() && raw->Unread.empty() && raw->ActionType == screen.ActionType && !kept.empty() &&
        base::term::StripTerminalControls(kept, false) == kept) {
      screen.Description = raw->Description;
      screen.Context = raw->Context;
      screen.Context["raw_tail"] = ptydetect::RawTail(examined);
      screen.Refusal.clear();
      screen.YesKeys = raw->YesKeys;
    }
    return screen;
  }
  if (!raw) return screen;  // the output holds no line structure: the screen's rows are read
  if (!raw->Refusal.empty()) return refuse(raw->Refusal);
  // The same prompt read alike from both, or the output's lines holding no command of it: the
  // request is the screen's, the command as drawn.
  const std::string seen = readable(commandOf(screen)), kept = readable(commandOf(*raw));
  if (raw->ActionType == screen.ActionType && (seen == kept || kept.empty())) return screen;
  return refuse("the output and the screen read this prompt differently (" +
                (kept.empty() ? std::string("no command") : "command " + base::text::Quote(kept)) + " against " +
                (seen.empty() ? std::string("no command") : "command " + base::text::Quote(seen)) + ")");
}

PromptScreen::PromptScreen(const ptydetect::Adapter& adapter, int cols, int rows)
    : adapter_(adapter), screen_(std::make_unique<vteterm::VirtualTerminal>(cols, rows)) {}

PromptScreen::~PromptScreen() = default;

std::string_view PromptScreen::examined() const {
  return std::string_view(window_).substr(examinedFrom_ - windowStart_);
}

void PromptScreen::Draw(std::string_view bytes) {
  window_.append(bytes);
  if (window_.size() > kWindow) {
    const size_t drop = window_.size() - kWindow;
    const size_t dropEnd = windowStart_ + drop;
    // What the examined text loses: its start, cut mid-line unless a line ended there.
    if (dropEnd > examinedFrom_) cut_ = window_[drop - 1] != '\n';
    window_.erase(0, drop);
    windowStart_ = dropEnd;
  }
  examinedFrom_ = std::max(examinedFrom_, windowStart_);
  screen_->Write(bytes);
  (void)screen_->TakeResponses();
  if (screen_->ScrollbackHeight() > kKeptScrollback) screen_->ClearScrollback();
}

void PromptScreen::Resize(int cols, int rows) {
  if (cols != screen_->Width() || rows != screen_->Height()) screen_->Resize(cols, rows);
}

ptydetect::ScreenText PromptScreen::Shown() const { return ptydetect::TerminalScreen(*screen_); }

std::optional<ptydetect::PromptAction> PromptScreen::Next(base::SysTime now, bool again) {
  const ptydetect::ScreenText shown = Shown();
  const auto t = sinceEpoch(now);
  decided_.Update(adapter_, shown, t);
  auto seen = ptydetect::WaitingPrompt(adapter_, shown, again ? 0 : decided_.RowAfter(shown, t));
  if (!seen) return std::nullopt;
  if (!again && decided_.Covers(*seen, shown, t)) return std::nullopt;
  const std::string_view text = examined();
  const std::vector<size_t> hints = adapter_.HintEnds(text);
  std::optional<ptydetect::PromptAction> raw;
  if (!hints.empty()) raw = adapter_.Read(text, hints.back(), cut_);
  ptydetect::PromptAction prompt = JudgeReadings(std::move(*seen), raw, text);
  // The next prompt's raw reading starts after this one.
  examinedFrom_ = windowStart_ + window_.size();
  cut_ = false;
  decided_.Remember(prompt, t);
  return prompt;
}

bool PromptScreen::Unchanged(const ptydetect::PromptAction& asked) const {
  return ptydetect::PromptRowsUnchanged(Shown(), asked);
}

bool PromptScreen::StillWaits(const ptydetect::PromptAction& asked) const {
  return ptydetect::StillWaits(adapter_, Shown(), asked);
}

bool PromptScreen::Waiting() const { return ptydetect::WaitingPrompt(adapter_, Shown()).has_value(); }

}  // namespace talmo::ptyproxy
