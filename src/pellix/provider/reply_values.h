// Reading values out of a back end's reply events: members taken by exact name, and a value of
// another kind counts as absent (zero, empty), since a stream event must never stop the stream.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pellix::provider::reply {

namespace json = talmo::base::json;

inline const json::Value* Get(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Integers as they are (clamped to int64), floats truncated; anything else, or out of range, 0.
inline int64_t Int(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    return std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

inline std::string Str(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace pellix::provider::reply
