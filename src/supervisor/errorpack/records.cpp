// The pack's JSON form and its generic reading.
#include "base/json_mapping.h"
#include "supervisor/errorpack/pack.h"

namespace talmo::supervisor::errorpack {

namespace json = base::json;

base::Result<std::string> EncodePack(const ErrorProofPack& pack) {
  auto text = json::Encode(pack);
  if (!text) return base::Fail(base::Wrap("marshal error pack", std::move(text).error()));
  return text;
}

// Reads back the same encoding that is signed, so a key left out there, such as an empty agent, is
// missing here too.
base::Result<std::map<std::string, json::Value>> packContext(const ErrorProofPack& pack) {
  auto text = EncodePack(pack);
  // EncodePack has already wrapped this error, so it passes on unchanged.
  if (!text) return base::Fail(std::move(text).error());
  auto v = json::Parse(*text);
  if (!v) return base::Fail(std::move(v).error());
  std::map<std::string, json::Value> out;
  // Checked before items() so that only an object's keys become map entries.
  if (!v->is_object()) return base::Fail(base::Error("json: cannot unmarshal into map", base::ErrorKind::kInvalid));
  for (auto& [k, val] : v->items()) out.emplace(k, val);
  return out;
}

}  // namespace talmo::supervisor::errorpack
