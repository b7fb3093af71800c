// Supervisor policy files given with --policy. Loading must not crash whatever the file holds,
// and whatever decodes must write a form that reads back to the same policy.
#include "fuzz_support.h"
#include "supervisor/policy/policy.h"

namespace policy = talmo::supervisor::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  if (auto loaded = policy::LoadPolicy(input)) {
    // A valid graph answers its lookups from its own phases.
    TALMO_FUZZ_CHECK(loaded->EntryPhase() != nullptr);
    for (const policy::Phase& p : loaded->Phases) TALMO_FUZZ_CHECK(loaded->PhaseByName(p.Name) != nullptr, p.Name);
  }
  auto first = policy::DecodePolicy(input);
  if (!first) return 0;
  const std::string once = policy::EncodePolicy(*first);
  auto back = policy::DecodePolicy(once);
  TALMO_FUZZ_CHECK(back.has_value(), once, back ? "" : back.error().Text());
  TALMO_FUZZ_CHECK(*back == *first, once, policy::EncodePolicy(*back));
  return 0;
}
