// The `pty run` prompt handler on what a coding CLI prints: the input, split at 0xFF bytes, is
// the CLI's output in chunks, drawn on the handler's screen, which may be resized between chunks
// (a chunk starting with 0xFE picks the next size). After each chunk the handler hands out the
// prompt to decide; a decided prompt is answered at the next chunk when it still waits as it was
// (the quiet interval's end), else decided again as it now stands (the withheld answer's path).
// Nothing is handed out unless it stands where it says, is the last one on the screen and has the
// cursor on it, and a prompt is not handed out twice while the screen stays as it was. The first
// byte picks the CLI and the screen's size, the second the clock's step.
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
  constexpr size_t kSizes = std::size(talmo::fuzz::kPromptScreenSizes);
  const ptydetect::Adapter& adapter = *kAdapters[data[0] % 3];
  size_t sizeAt = (data[0] / 3) % kSizes;
  const auto step = std::chrono::milliseconds(250 * (data[1] % 16));
  auto [cols, rows] = talmo::fuzz::kPromptScreenSizes[sizeAt];
  talmo::ptyproxy::PromptScreen screen(adapter, cols, rows);
  talmo::base::SysTime now{};
  std::optional<ptydetect::PromptAction> pending;
  std::optional<std::pair<std::string, std::string>> handedOut;  // the screen's rows then, and the key
  auto rowsOf = [](const ptydetect::ScreenText& s) {
    return talmo::fuzz::ScreenRows(s, 0, s.Height() - 1) + "@" + std::to_string(s.CursorRow) + "," +
           std::to_string(s.CursorCol);
  };
  const auto chunks = talmo::fuzz::Split(talmo::fuzz::Text(data + 2, size - 2), '\xff');
  for (size_t i = 0; i < chunks.size() && i < 64; ++i) {
    std::string_view chunk = chunks[i];
    if (chunk.starts_with('\xfe')) {
      sizeAt = (sizeAt + 1) % kSizes;
      std::tie(cols, rows) = talmo::fuzz::kPromptScreenSizes[sizeAt];
      screen.Resize(cols, rows);
      chunk.remove_prefix(1);
    }
    screen.Draw(chunk);
    const ptydetect::ScreenText shown = screen.Shown();
    now += step;
    bool again = false;
    if (pending) {
      if (screen.Unchanged(*pending) && screen.StillWaits(*pending)) {
        talmo::fuzz::CheckPromptWaits(adapter, shown, *pending);
      } else {
        // Withheld: decided again as it now stands, when a prompt waits.
        again = screen.Waiting();
      }
      pending.reset();
    }
    // A prompt that went and came back is a new request; only a screen that stayed as it was
    // since the prompt was handed out must not hand it out again.
    const std::string seen = rowsOf(shown);
    if (handedOut && handedOut->first != seen) handedOut.reset();
    auto next = screen.Next(now, again);
    if (!next) continue;
    talmo::fuzz::CheckPromptWaits(adapter, shown, *next);
    const std::string key = ptydetect::PromptKey(*next);
    TALMO_FUZZ_CHECK(again || !handedOut || handedOut->second != key, key);
    handedOut = std::pair{seen, key};
    pending = std::move(next);
  }
  if (pending && screen.StillWaits(*pending)) talmo::fuzz::CheckPromptWaits(adapter, screen.Shown(), *pending);
  return 0;
}
