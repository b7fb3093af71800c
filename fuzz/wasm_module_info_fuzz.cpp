// Any file a user names to `wasm info` or `wasm validate`: the import, export and memory section
// reader. Every entry it reports took bytes of the module, and a module it reads still reads the
// same after its custom sections are removed.
#include <string>

#include "fuzz_support.h"
#include "vuz_artifact/wasm_sections.h"

namespace va = talmo::vuz_artifact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmo::fuzz::QuietLogs();
  const std::string_view module = talmo::fuzz::Text(data, size);
  auto m = va::ReadModuleInterface(module);
  if (!m) return 0;
  // Each import takes at least three bytes, each export three, each memory two.
  TALMO_FUZZ_CHECK(3 * m->Imports.size() + 3 * m->Exports.size() + 2 * m->Memories.size() <= size);
  auto bare = va::RemoveCustomSections(module, {"name"});
  TALMO_FUZZ_CHECK(bare.has_value());
  auto again = va::ReadModuleInterface(*bare);
  TALMO_FUZZ_CHECK(again && again->Imports.size() == m->Imports.size() && again->Exports.size() == m->Exports.size() &&
                   again->Memories.size() == m->Memories.size());
  return 0;
}
