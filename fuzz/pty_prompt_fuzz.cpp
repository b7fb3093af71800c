// The `pty run` prompt handler on what a coding CLI prints: the input, split at 0xFF bytes, is
// the CLI's output in chunks, drawn on the handler's screen. After each chunk the handler hands
// out the prompt to decide; a decided prompt is answered at the next chunk when it still waits as
// it was (the quiet interval's end). Nothing is answered unless the prompt stands where it says,
// is the last one on the screen and has the cursor on it, and a prompt is not handed out twice
// while the screen stays as it was. The first byte picks the CLI, the second the clock's step.
#include <chrono>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "prompt_oracle.h"
#include "ptyproxy/prompt_screen.h"

namespace ptydetect = talmo::ptydetect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 32768) return 0;
  static const std::unique_ptr<ptydetect::Adapter> kAdapters[] = {
      ptydetect::AdapterFor("claude"), ptydetect::AdapterFor("codex"), ptydetect::AdapterFor("opencode")};
  const ptydetect::Adapter& adapter = *kAdapters[data[0] % 3];
  const auto step = std::chrono::milliseconds(250 * (data[1] % 16));
  talmo::ptyproxy::PromptScreen screen(adapter, 80, 24);
  talmo::base::SysTime now{};
  std::optional<ptydetect::PromptAction> pending;
  std::optional<std::pair<ptydetect::ScreenText, std::string>> handedOut;
  const auto chunks = talmo::fuzz::Split(talmo::fuzz::Text(data + 2, size - 2), '\xff');
  for (size_t i = 0; i < chunks.size() && i < 64; ++i) {
    screen.Draw(chunks[i]);
    const ptydetect::ScreenText shown = screen.Shown();
    if (pending) {
      if (screen.Unchanged(*pending) && screen.StillWaits(*pending)) talmo::fuzz::CheckPromptWaits(adapter, shown, *pending);
      pending.reset();
    }
    // A prompt that went and came back is a new request; only a screen that stayed as it was
    // since the prompt was handed out must not hand it out again.
    if (handedOut && (handedOut->first.Rows != shown.Rows || handedOut->first.CursorRow != shown.CursorRow)) {
      handedOut.reset();
    }
    now += step;
    auto next = screen.Next(now, false);
    if (!next) continue;
    talmo::fuzz::CheckPromptWaits(adapter, shown, *next);
    const std::string key = ptydetect::PromptKey(*next);
    TALMO_FUZZ_CHECK(!handedOut || handedOut->second != key, key);
    handedOut = std::pair{shown, key};
    pending = std::move(next);
  }
  if (pending && screen.StillWaits(*pending)) talmo::fuzz::CheckPromptWaits(adapter, screen.Shown(), *pending);
  return 0;
}
