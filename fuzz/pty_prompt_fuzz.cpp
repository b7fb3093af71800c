// The `pty run` prompt handler on a coding CLI's prompt drawn after whatever the agent printed:
// the agent's output and the prompt are drawn on the handler's screen (and kept in its output
// window) chunk by chunk, a prompt asked after each. The request the handler would answer, and
// the prompt decided anew as it stands, is refused, left unjudged, or carries exactly the command
// the prompt was drawn for (support/prompt_property.h, which also says how the input picks the
// scene and how each CLI draws it).
#include "fuzz_support.h"
#include "support/prompt_property.h"

namespace promptprop = talmo::testsupport::promptprop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  auto scene = promptprop::SceneFromInput(talmo::fuzz::Text(data, size));
  if (!scene) return 0;
  const auto& adapter = promptprop::AdapterOf(scene->kind);
  const promptprop::Outcome o = promptprop::RunPtyGuard(adapter, *scene);
  TALMO_FUZZ_CHECK(o.violation.empty(), o.violation, scene->command);
  return 0;
}
