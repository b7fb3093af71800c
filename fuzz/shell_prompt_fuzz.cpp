// What an agent prints into a shell slot, as the shell looks for its confirmation prompt there:
// the slot's last screen lines matched by the agent's prompt adapter, and the prompt's key that
// ties an answer to the prompt still shown. A match lies within the examined text, keeps only the
// text's tail, and is found again, with the same key, on the same screen drawn afresh; so an
// answer is never refused for a prompt that is still there. The first byte picks the agent.
#include <string>

#include "fuzz_support.h"
#include "ptydetect/adapter.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace screens = talmo::screens;

namespace {

std::string Shown(std::string_view output, const std::shared_ptr<talmo::ptydetect::Adapter>& adapter) {
  screens::ptySession slot;
  slot.term = std::make_shared<talmo::vteterm::VirtualTerminal>(100, 30);
  slot.term->Write(output);
  slot.adapter = adapter;
  return screens::termLastLines(&slot, 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static const std::shared_ptr<talmo::ptydetect::Adapter> kAdapters[] = {
      talmo::ptydetect::AdapterFor("claude"), talmo::ptydetect::AdapterFor("codex"),
      talmo::ptydetect::AdapterFor("opencode")};
  const std::shared_ptr<talmo::ptydetect::Adapter>& adapter = kAdapters[data[0] % 3];
  TALMO_FUZZ_CHECK(adapter != nullptr);
  const std::string_view output = talmo::fuzz::Text(data + 1, size - 1);
  const std::string lines = Shown(output, adapter);
  auto match = adapter->Match(lines);
  if (!match) return 0;
  TALMO_FUZZ_CHECK(match->End <= lines.size(), lines, match->Description);
  auto tail = match->Context.find("raw_tail");
  if (tail != match->Context.end()) {
    TALMO_FUZZ_CHECK(tail->second.size() <= 400 && lines.ends_with(tail->second), lines, tail->second);
  }
  const std::string key = screens::promptKey(*match);
  auto again = adapter->Match(Shown(output, adapter));
  TALMO_FUZZ_CHECK(again && screens::promptKey(*again) == key, lines, key);
  return 0;
}
