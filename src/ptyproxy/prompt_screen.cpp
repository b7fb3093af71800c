#include "ptyproxy/prompt_screen.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/term_sanitize.h"
#include "ptydetect/answer.h"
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

// How many bytes two texts share from their start.
size_t sharedStart(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// A CLI's adapter that remembers its last readings and the last texts it searched for answer hints
// (it is the PromptScreen's own, used from one task). The screen is looked at after every write,
// and a small write changes the rows looked at only from where it wrote: a hint ending within the
// start a text shares with one searched before is that text's hint too, so only what follows is
// searched. Every answer is the adapter's own.
class RememberedHints final : public ptydetect::Adapter {
 public:
  explicit RememberedHints(const ptydetect::Adapter& adapter) : adapter_(adapter) {}

  std::optional<ptydetect::PromptAction> Match(std::string_view text) const override { return adapter_.Match(text); }
  // A reading depends on its text, hint and cut alone: a prompt whose rows stand unchanged while
  // output goes on elsewhere is read once.
  std::optional<ptydetect::PromptAction> Read(std::string_view text, size_t hintEnd, bool cut) const override {
    for (const auto& r : read_) {
      if (r.hintEnd == hintEnd && r.cut == cut && r.text == text) return r.prompt;
    }
    Reading& slot = read_[nextRead_++ % read_.size()];
    slot.text.assign(text);
    slot.hintEnd = hintEnd;
    slot.cut = cut;
    slot.prompt = adapter_.Read(text, hintEnd, cut);
    return slot.prompt;
  }
  const std::string& Name() const override { return adapter_.Name(); }

  std::vector<size_t> HintEnds(std::string_view text, size_t from) const override {
    // The searched text sharing the longest start, among those searched from no later than `from`.
    Searched* best = nullptr;
    size_t shared = 0;
    for (auto& s : searched_) {
      if (s.from > from) continue;
      const size_t n = sharedStart(s.text, text);
      if (n > shared) best = &s, shared = n;
    }
    std::vector<size_t> out;
    if (best != nullptr && shared > from) {
      for (size_t end : best->ends) {
        if (end > from && end <= shared) out.push_back(end);
      }
      for (size_t end : adapter_.HintEnds(text, shared)) out.push_back(end);
    } else {
      out = adapter_.HintEnds(text, from);
    }
    Searched& slot = best != nullptr ? *best : searched_[next_++ % searched_.size()];
    slot.text.assign(text);
    slot.from = from;
    slot.ends = out;
    return out;
  }

 private:
  struct Searched {
    std::string text;
    size_t from = std::string_view::npos;  // never searched
    std::vector<size_t> ends;
  };
  struct Reading {
    std::string text;
    size_t hintEnd = std::string_view::npos;
    bool cut = false;
    std::optional<ptydetect::PromptAction> prompt;
  };
  const ptydetect::Adapter& adapter_;
  mutable std::array<Reading, 4> read_;
  mutable size_t nextRead_ = 0;
  // One for each text a check searches: the rows an answer hint may wait on, the lines read, the
  // rows below a placed prompt, the output examined.
  mutable std::array<Searched, 6> searched_;
  mutable size_t next_ = 0;
};

}  // namespace

ptydetect::PromptAction JudgeReadings(ptydetect::PromptAction screen, const std::optional<ptydetect::PromptAction>& raw,
                                      std::string_view examined) {
  screen.Context["raw_tail"] = ptydetect::RawTail(examined);
  // A prompt the current releases draw by cursor moves is read from the screen alone (the output
  // holds its cells, not its lines); a prompt not judged stays so.
  if (ptydetect::DrawnByCursorMoves(screen) || !screen.Unread.empty()) return screen;
  auto refuse = [&](std::string why) {
    screen.Context.erase("command");
    screen.Readings.clear();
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
    : adapter_(std::make_unique<RememberedHints>(adapter)), screen_(std::make_unique<vteterm::VirtualTerminal>(cols, rows)) {}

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
  decided_.Update(*adapter_, shown, t);
  passedOver_ = false;
  auto seen = ptydetect::WaitingPrompt(*adapter_, shown, again ? 0 : decided_.RowAfter(shown, t));
  if (!seen) return std::nullopt;
  if (!again && decided_.Covers(*seen, shown, t)) {
    // Looked at again after a while: a repeat of the prompt answered, or a form whose command is
    // not drawn yet (decided once it is, or left to the user if it never is).
    passedOver_ = decided_.Left() || seen->Unread == ptydetect::kCommandNotDrawn;
    return std::nullopt;
  }
  const std::string_view text = examined();
  const std::vector<size_t> hints = adapter_->HintEnds(text);
  std::optional<ptydetect::PromptAction> raw;
  if (!hints.empty()) raw = adapter_->Read(text, hints.back(), cut_);
  ptydetect::PromptAction prompt = JudgeReadings(std::move(*seen), raw, text);
  // The request's tail is the output's last 400 bytes, whatever part of it this prompt was read from.
  prompt.Context["raw_tail"] = ptydetect::RawTail(window_);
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
  return ptydetect::StillWaits(*adapter_, Shown(), asked);
}

bool PromptScreen::Waiting() const { return ptydetect::WaitingPrompt(*adapter_, Shown()).has_value(); }

void PromptScreen::Typed() { decided_.Typed(Shown()); }

std::optional<ptydetect::PromptAction> PromptScreen::FoundAgain(const ptydetect::PromptAction& decided,
                                                                base::SysTime now) {
  auto again = ptydetect::FoundAgain(*adapter_, Shown(), decided);
  if (again) decided_.Remember(*again, sinceEpoch(now));
  return again;
}

std::optional<ptydetect::PromptAction> PromptScreen::Look() const { return ptydetect::WaitingPrompt(*adapter_, Shown()); }

bool PromptScreen::Taken(base::SysTime now) const {
  // Judged on a copy: when the prompt left is noted by the next look for a prompt (Next), from
  // which the 2-second repeat rule counts.
  ptydetect::DecidedPrompt decided = decided_;
  return ptydetect::AnswerTaken(decided, *adapter_, Shown(), sinceEpoch(now));
}

}  // namespace talmo::ptyproxy
