// The development environment service's answers: environments, sessions, nodes, chat pairings
// and node lists. The first byte picks the record; whatever decodes is written and read again to
// a fixed point.
#include <string>

#include "base/json_mapping.h"
#include "dvesessions/records.h"
#include "fuzz_support.h"
#include "mapped_fixed_point.h"

namespace json = talmo::base::json;
namespace dve = talmo::dvesessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: talmo::fuzz::MappedFixedPoint<dve::Environment>(text); break;
    case 1: talmo::fuzz::MappedFixedPoint<dve::Session>(text); break;
    case 2: talmo::fuzz::MappedFixedPoint<dve::Node>(text); break;
    case 3: talmo::fuzz::MappedFixedPoint<dve::ChatPairing>(text); break;
    default:
      if (auto list = json::Decode<dve::NodeList>(text)) {
        for (const auto& n : list->Data) (void)json::Encode(n);
      }
      break;
  }
  return 0;
}
