// JSON form of raw bytes held in a std::string: standard Base64 text with padding (Go's []byte).
// Use it as a member's form: io.member("data", rec.data, json::base64_bytes, json::omit_empty).
#pragma once

#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace talmo::base::json {

struct Base64BytesForm {
  using type = std::string;
  static void Write(Writer& w, const std::string& bytes) { w.String(encoding::Base64Encode(bytes)); }
  static Result<void> Read(const Value& v, std::string& out) {
    if (!v.is_string()) return Fail(KindError(v, "[]uint8"));
    auto bytes = encoding::Base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return Fail(std::move(bytes).error());
    out = std::move(*bytes);
    return {};
  }
};
inline constexpr Base64BytesForm base64_bytes{};

}  // namespace talmo::base::json
