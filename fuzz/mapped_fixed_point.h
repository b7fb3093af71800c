// FixedPoint for a record described by a member mapping: decoded leniently, written compact.
#pragma once

#include <string_view>

#include "base/json_mapping.h"
#include "fuzz_support.h"

namespace talmo::fuzz {

template <class T>
void MappedFixedPoint(std::string_view text) {
  FixedPoint(
      text, [](std::string_view t) { return base::json::Decode<T>(t); },
      [](const T& v) { return base::json::Encode(v); });
}

}  // namespace talmo::fuzz
