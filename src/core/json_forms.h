// JSON forms the service records share beyond those of base/json_mapping.h.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace talmo::core {

// A byte string as standard Base64 text with padding (how the services send byte fields).
struct Base64BytesForm {
  using type = std::string;
  static void Write(base::json::Writer& w, const std::string& bytes) {
    w.String(base::encoding::Base64Encode(bytes));
  }
  static base::Result<void> Read(const base::json::Value& v, std::string& out) {
    if (!v.is_string()) return base::Fail(base::json::KindError(v, "[]uint8"));
    auto bytes = base::encoding::Base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return base::Fail(std::move(bytes).error());
    out = std::move(*bytes);
    return {};
  }
};
inline constexpr Base64BytesForm base64_bytes{};

}  // namespace talmo::core
