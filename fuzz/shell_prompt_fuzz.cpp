// What an agent prints into a shell slot, as the shell looks for the confirmation prompt that
// waits there: the slot's screen judged by the agent's prompt adapter. A prompt found stands where
// it says (its rows hold its text, the cursor on its last row, no prompt below the cursor, none
// starting lower) and is found again on the screen drawn afresh. A probe prompt drawn after the
// output and found there is, once overwritten, neither waiting nor shown. The first byte picks
// the agent.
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

std::unique_ptr<screens::ptySession> Slot(std::string_view output) {
  auto slot = std::make_unique<screens::ptySession>();
  slot->term = std::make_shared<talmo::vteterm::VirtualTerminal>(100, 30);
  slot->term->Write(output);
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static const std::shared_ptr<ptydetect::Adapter> kAdapters[] = {
      ptydetect::AdapterFor("claude"), ptydetect::AdapterFor("codex"), ptydetect::AdapterFor("opencode")};
  const size_t pick = data[0] % 3;
  const ptydetect::Adapter& adapter = *kAdapters[pick];
  const std::string_view output = talmo::fuzz::Text(data + 1, size - 1);

  auto slot = Slot(output);
  const ptydetect::ScreenText shown = screens::slotScreen(slot.get());
  auto found = ptydetect::WaitingPrompt(adapter, shown);
  if (found) {
    talmo::fuzz::CheckPromptWaits(adapter, shown, *found);
    auto again = ptydetect::WaitingPrompt(adapter, screens::slotScreen(Slot(output).get()));
    TALMO_FUZZ_CHECK(again && again->Lines == found->Lines && again->Row == found->Row &&
                         ptydetect::PromptKey(*again) == ptydetect::PromptKey(*found),
                     found->Lines);
    TALMO_FUZZ_CHECK(ptydetect::StillWaits(adapter, shown, *found), found->Lines);
    TALMO_FUZZ_CHECK(ptydetect::PromptShown(adapter, shown, ptydetect::PromptKey(*found)), found->Lines);
  }

  // The probe: only where the output does not hold its text itself. Synchronised output is ended
  // first, so the probe is drawn at once.
  if (output.find(kProbe.substr(0, 5)) != std::string_view::npos) return 0;
  slot->term->Write("\x1b[?2026l");
  slot->term->Write(kProbePrompts[pick]);
  auto probe = ptydetect::WaitingPrompt(adapter, screens::slotScreen(slot.get()));
  if (!probe || probe->Lines.find(kProbe) == std::string::npos) return 0;
  talmo::fuzz::CheckPromptWaits(adapter, screens::slotScreen(slot.get()), *probe);
  slot->term->Write(kOverwrite);
  const ptydetect::ScreenText after = screens::slotScreen(slot.get());
  auto left = ptydetect::WaitingPrompt(adapter, after);
  TALMO_FUZZ_CHECK(!left || left->Lines.find(kProbe) == std::string::npos, left ? left->Lines : "");
  TALMO_FUZZ_CHECK(!ptydetect::StillWaits(adapter, after, *probe), probe->Lines);
  const std::string key = ptydetect::PromptKey(*probe);
  TALMO_FUZZ_CHECK(key.find(kProbe) == std::string::npos || !ptydetect::PromptShown(adapter, after, key), key);
  return 0;
}
