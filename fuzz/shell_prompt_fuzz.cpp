// What an agent prints into a shell slot, as the shell looks for the confirmation prompt that
// waits there: the slot's screen judged by the agent's prompt adapter. The output, split at 0xFF
// bytes, is drawn in chunks on a screen that may be resized between them (a chunk starting with
// 0xFE picks the next size). A prompt found stands where it says (its rows hold its text, the
// cursor on its last row, no prompt below the cursor), is found again on the screen drawn afresh,
// and is not found again below the rows of the prompt decided last. A probe prompt drawn after
// the output and found there is, once overwritten, neither waiting nor shown; the probe is only
// drawn where the screen does not show its text already. The first byte picks the agent and the
// screen's size.
#include <string>

#include "fuzz_support.h"
#include "prompt_oracle.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace screens = talmo::screens;
namespace ptydetect = talmo::ptydetect;

namespace {

constexpr std::string_view kProbe = "probe-cmd-7f3a";
// A prompt of each agent naming the probe (or holding it, for the agent whose capture is lazy).
constexpr std::string_view kProbePrompts[] = {
    "Bash(probe-cmd-7f3a)\r\nDo you want to proceed? [y/N] ",
    "Run command: probe-cmd-7f3a\r\n  Allow? [y/N] ",
    "Confirm: probe-cmd-7f3a\r\n  approve? [y/N] ",
};
// Erases the probe's two rows and everything below, then prints on.
constexpr std::string_view kOverwrite = "\r\x1b[2K\x1b[1A\r\x1b[2K\x1b[Jdone";
constexpr size_t kSizes = std::size(talmo::fuzz::kPromptScreenSizes);

std::unique_ptr<screens::ptySession> Slot(const std::vector<std::string_view>& chunks, size_t sizeAt) {
  auto slot = std::make_unique<screens::ptySession>();
  auto [cols, rows] = talmo::fuzz::kPromptScreenSizes[sizeAt];
  slot->term = std::make_shared<talmo::vteterm::VirtualTerminal>(cols, rows);
  for (std::string_view c : chunks) {
    if (c.starts_with('\xfe')) {
      sizeAt = (sizeAt + 1) % kSizes;
      std::tie(cols, rows) = talmo::fuzz::kPromptScreenSizes[sizeAt];
      slot->term->Resize(cols, rows);
      c.remove_prefix(1);
    }
    slot->term->Write(c);
  }
  return slot;
}

bool ShowsProbe(const ptydetect::ScreenText& s) {
  for (int y = 0; y < s.Height(); ++y) {
    if (s.Row(y).find(kProbe.substr(0, 5)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static const std::shared_ptr<ptydetect::Adapter> kAdapters[] = {
      ptydetect::AdapterFor("claude"), ptydetect::AdapterFor("codex"), ptydetect::AdapterFor("opencode")};
  const size_t pick = data[0] % 3;
  const size_t sizeAt = (data[0] / 3) % kSizes;
  const ptydetect::Adapter& adapter = *kAdapters[pick];
  auto chunks = talmo::fuzz::Split(talmo::fuzz::Text(data + 1, size - 1), '\xff');
  if (chunks.size() > 64) chunks.resize(64);

  auto slot = Slot(chunks, sizeAt);
  const ptydetect::ScreenText shown = screens::slotScreen(slot.get());
  auto found = ptydetect::WaitingPrompt(adapter, shown);
  if (found) {
    talmo::fuzz::CheckPromptWaits(adapter, shown, *found);
    auto again = ptydetect::WaitingPrompt(adapter, screens::slotScreen(Slot(chunks, sizeAt).get()));
    TALMO_FUZZ_CHECK(again && again->Lines == found->Lines && again->Row == found->Row &&
                         ptydetect::PromptKey(*again) == ptydetect::PromptKey(*found),
                     found->Lines);
    TALMO_FUZZ_CHECK(ptydetect::StillWaits(adapter, shown, *found), found->Lines);
    ptydetect::DecidedPrompt decided;
    decided.Remember(*found, {});
    TALMO_FUZZ_CHECK(decided.Update(adapter, shown, {}), found->Lines);
    auto below = ptydetect::WaitingPrompt(adapter, shown, decided.RowAfter(shown, {}));
    TALMO_FUZZ_CHECK(!below || below->Row > found->LastRow, found->Lines, below ? below->Lines : "");
  }

  // The probe: only where the screen does not show its text already. Synchronised output is
  // ended first, so the probe is drawn at once.
  if (ShowsProbe(shown)) return 0;
  slot->term->Write("\x1b[?2026l");
  slot->term->Write(kProbePrompts[pick]);
  auto probe = ptydetect::WaitingPrompt(adapter, screens::slotScreen(slot.get()));
  if (!probe || probe->Lines.find(kProbe) == std::string::npos) return 0;
  talmo::fuzz::CheckPromptWaits(adapter, screens::slotScreen(slot.get()), *probe);
  ptydetect::DecidedPrompt decided;
  decided.Remember(*probe, {});
  slot->term->Write(kOverwrite);
  const ptydetect::ScreenText after = screens::slotScreen(slot.get());
  auto left = ptydetect::WaitingPrompt(adapter, after);
  TALMO_FUZZ_CHECK(!left || left->Lines.find(kProbe) == std::string::npos, left ? left->Lines : "");
  TALMO_FUZZ_CHECK(!ptydetect::StillWaits(adapter, after, *probe), probe->Lines);
  TALMO_FUZZ_CHECK(!decided.Update(adapter, after, {}), probe->Lines);
  return 0;
}
