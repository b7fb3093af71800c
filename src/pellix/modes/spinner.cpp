/*
 * Derives the current frame and the elapsed seconds from a start time and a clock passed in by the
 * owner. Start and StartFixed stamp that time and settle the message, and Frame, Message and
 * Elapsed read it back. Configure may run at any point between them because it leaves the start
 * time alone. The clock function has to be callable, as Start calls it unchecked.
 */
#include "pellix/modes/spinner.h"

#include <random>

namespace pellix::modes {

namespace {

const std::vector<std::string>& defaultFrames() {
  static const std::vector<std::string> kFrames = {"⠋", "⠙", "⠚", "⠞", "⠖", "⠦", "⠴", "⠲", "⠳", "⠓"};
  return kFrames;
}

constexpr std::string_view kDefaultMessage = "thinking";

}  // namespace

spinner::spinner(const tui::Theme& theme, NowFunc now, PickFunc pick) : now_(std::move(now)), pick_(std::move(pick)) {
  Configure(theme);
}

spinner newSpinner(const tui::Theme& theme, spinner::NowFunc now, spinner::PickFunc pick) {
  return spinner(theme, std::move(now), std::move(pick));
}

void spinner::Configure(const tui::Theme& theme) {
  frames = theme.SpinnerFrames.empty() ? defaultFrames() : theme.SpinnerFrames;
  messages = theme.SpinnerMessages.empty() ? std::vector<std::string>{std::string(kDefaultMessage)} : theme.SpinnerMessages;
  interval = std::chrono::milliseconds(theme.SpinnerIntervalMS > 0 ? theme.SpinnerIntervalMS : 80);
  // A shorter new message list could leave the index past its end: index 4 with 3 messages goes
  // back to 0.
  if (msgIdx_ >= static_cast<int>(messages.size())) msgIdx_ = 0;
}

void spinner::Start() {
  startedAt_ = now_();
  started_ = true;
  if (messages.empty()) messages = {std::string(kDefaultMessage)};
  const int n = static_cast<int>(messages.size());
  if (pick_) {
    // The picked index is not checked here; Message puts one outside the list back to 0.
    msgIdx_ = pick_(n);
  } else {
    static thread_local std::mt19937 rng{std::random_device{}()};
    msgIdx_ = std::uniform_int_distribution<int>(0, n - 1)(rng);
  }
  // Ends an earlier StartFixed, whose text would otherwise hide the picked message.
  fixedMsg_.clear();
}

void spinner::StartFixed(std::string message) {
  startedAt_ = now_();
  started_ = true;
  fixedMsg_ = std::move(message);
}

std::string spinner::Frame() const {
  if (frames.empty()) return "";
  if (!started_) return frames.front();
  // `interval` is a public field and may have been set to zero, which would divide by zero below.
  const auto step = interval.count() > 0 ? interval : std::chrono::milliseconds(80);
  const auto since = now_() - startedAt_;
  // With 10 frames at 80 ms, 1000 ms give step 12 and so frame 2. A clock reading before the start
  // counts as step 0.
  const auto n = since.count() < 0 ? 0 : since / step;
  return frames[static_cast<size_t>(n % static_cast<long long>(frames.size()))];
}

std::string spinner::Message() {
  if (!fixedMsg_.empty()) return fixedMsg_;
  if (messages.empty()) return std::string(kDefaultMessage);
  if (msgIdx_ < 0 || msgIdx_ >= static_cast<int>(messages.size())) msgIdx_ = 0;
  return messages[static_cast<size_t>(msgIdx_)];
}

std::chrono::seconds spinner::Elapsed() const {
  if (!started_) return std::chrono::seconds(0);
  // Halves go away from zero (std::chrono::round would take them to the even second).
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - startedAt_);
  const auto half = std::chrono::milliseconds(500);
  // Adding half a second before truncation does the rounding: 1.4 s gives 1 and 1.5 s gives 2. The
  // negative branch mirrors this, so -1.5 s gives -2.
  if (since.count() < 0) return -std::chrono::duration_cast<std::chrono::seconds>(-since + half);
  return std::chrono::duration_cast<std::chrono::seconds>(since + half);
}

}  // namespace pellix::modes
