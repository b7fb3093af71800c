// JSON form of raw bytes held in a std::string: standard Base64 with padding, as file contents are
// carried inside the artifact's database.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace talmo::vuz_artifact {

struct Base64BytesForm {
  using type = std::string;
  static void Write(base::json::Writer& w, const std::string& bytes) { w.String(base::encoding::Base64Encode(bytes)); }
  static base::Result<void> Read(const base::json::Value& v, std::string& out) {
    if (!v.is_string()) return base::Fail(base::json::KindError(v, "[]uint8"));
    auto decoded = base::encoding::Base64Decode(v.get_ref<const std::string&>());
    if (!decoded) return base::Fail(std::move(decoded).error());
    out = std::move(*decoded);
    return {};
  }
};

inline constexpr Base64BytesForm base64_bytes{};

}  // namespace talmo::vuz_artifact
