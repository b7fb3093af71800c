// The development environment service's answers: environments, sessions, nodes, chat pairings
// and node lists. The first byte picks the record; whatever decodes is written and read again to
// a fixed point.
#include <string>

#include "base/json_mapping.h"
#include "dvesessions/records.h"
#include "fuzz_support.h"

namespace json = talmo::base::json;
namespace dve = talmo::dvesessions;

namespace {

template <class T>
void FixedPoint(std::string_view text) {
  auto first = json::Decode<T>(text);
  if (!first) return;
  auto once = json::Encode(*first);
  if (!once) return;  // a value JSON has no form for
  auto second = json::Decode<T>(*once);
  TALMO_FUZZ_CHECK(second.has_value(), *once, second ? "" : second.error().Text());
  auto twice = json::Encode(*second);
  TALMO_FUZZ_CHECK(twice.has_value() && *twice == *once, *once, twice ? *twice : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: FixedPoint<dve::Environment>(text); break;
    case 1: FixedPoint<dve::Session>(text); break;
    case 2: FixedPoint<dve::Node>(text); break;
    case 3: FixedPoint<dve::ChatPairing>(text); break;
    default:
      if (auto list = json::Decode<dve::NodeList>(text)) {
        for (const auto& n : list->Data) (void)json::Encode(n);
      }
      break;
  }
  return 0;
}
