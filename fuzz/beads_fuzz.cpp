// The work-graph tool's JSON answers: whatever reads as items writes back, item by item, to JSON
// that decodes to the same item, and the list of them reads back as the same list.
#include "base/json.h"
#include "base/json_mapping.h"
#include "beads/bead.h"
#include "fuzz_support.h"

namespace beads = talmo::beads;
namespace json = talmo::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = beads::parseBeads(talmo::fuzz::Text(data, size));
  if (!list) return 0;
  json::Writer all;
  all.BeginArray();
  for (const auto& b : *list) {
    json::Writer w;
    json::to_json(w, b);
    auto v = json::Parse(w.str());
    TALMO_FUZZ_CHECK(v.has_value(), w.str());
    auto back = beads::DecodeBead(*v);
    TALMO_FUZZ_CHECK(back.has_value() && *back == b, w.str());
    json::to_json(all, b);
  }
  all.EndArray();
  auto again = beads::parseBeads(all.str());
  TALMO_FUZZ_CHECK(again.has_value() && *again == *list, all.str());
  return 0;
}
