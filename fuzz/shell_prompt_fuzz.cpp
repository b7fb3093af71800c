// The shell's prompt rule on a coding CLI's prompt drawn in a slot after whatever the agent
// printed: after each chunk the prompt waiting below the one decided last is decided. The prompt
// decided while it still waits, and the prompt waiting on the whole screen, is refused, left
// unjudged, or carries exactly the command the prompt was drawn for (support/prompt_property.h,
// which also says how the input picks the scene and how each CLI draws it).
#include "fuzz_support.h"
#include "support/prompt_property.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"

namespace promptprop = talmo::testsupport::promptprop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  auto scene = promptprop::SceneFromInput(talmo::fuzz::Text(data, size));
  if (!scene) return 0;
  const auto& adapter = promptprop::AdapterOf(scene->kind);
  // The slot's screen as the shell reads it, over the terminal the rule draws on.
  auto shown = [](const talmo::vteterm::VirtualTerminal& term) {
    talmo::screens::ptySession slot;
    slot.term = std::shared_ptr<talmo::vteterm::VirtualTerminal>(std::shared_ptr<void>(),
                                                                 const_cast<talmo::vteterm::VirtualTerminal*>(&term));
    return talmo::screens::slotScreen(&slot);
  };
  const promptprop::Outcome o = promptprop::RunShellGuard(adapter, *scene, shown);
  TALMO_FUZZ_CHECK(o.violation.empty(), o.violation, scene->command);
  return 0;
}
