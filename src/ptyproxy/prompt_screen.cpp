#include "ptyproxy/prompt_screen.h"

#include <chrono>

#include "vteterm/terminal.h"

namespace talmo::ptyproxy {

namespace {
constexpr auto kRepeat = std::chrono::seconds(2);
}  // namespace

PromptScreen::PromptScreen(const ptydetect::Adapter& adapter, int cols, int rows)
    : adapter_(adapter), screen_(std::make_unique<vteterm::VirtualTerminal>(cols, rows)) {}

PromptScreen::~PromptScreen() = default;

void PromptScreen::Draw(std::string_view bytes) {
  screen_->Write(bytes);
  (void)screen_->TakeResponses();
}

void PromptScreen::Resize(int cols, int rows) {
  if (cols != screen_->Width() || rows != screen_->Height()) screen_->Resize(cols, rows);
}

ptydetect::ScreenText PromptScreen::Shown() const { return {screen_->Screen(), screen_->CursorXY().second}; }

std::optional<ptydetect::PromptAction> PromptScreen::Next(base::SysTime now, bool again) {
  const ptydetect::ScreenText shown = Shown();
  if (handledKey_ && !ptydetect::PromptShown(adapter_, shown, *handledKey_)) handledKey_.reset();
  auto prompt = ptydetect::WaitingPrompt(adapter_, shown);
  if (!prompt) return std::nullopt;
  std::string key = ptydetect::PromptKey(*prompt);
  if (!again && (key == handledKey_ || (lastAt_ && key == lastKey_ && now - *lastAt_ <= kRepeat))) {
    return std::nullopt;
  }
  handledKey_ = key;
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

bool PromptScreen::Waiting() const { return ptydetect::WaitingPrompt(adapter_, Shown()).has_value(); }

}  // namespace talmo::ptyproxy
