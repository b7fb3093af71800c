// Lenient member readers for decoding the evidence records: keys match exactly or ignoring ASCII
// case, unknown keys are ignored, a null or missing member leaves the field as it is, and a
// member of the wrong JSON type is an error naming the record and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace talmo::vuz_core::fields {

using base::json::Value;

// Fails unless `v` is an object (or null, which decodes to an empty record as well).
base::Result<void> RequireObject(const Value& v, std::string_view record);

base::Result<void> String(const Value& obj, std::string_view record, std::string_view key, std::string& out);
base::Result<void> Int(const Value& obj, std::string_view record, std::string_view key, int64_t& out);
base::Result<void> Double(const Value& obj, std::string_view record, std::string_view key, double& out);
base::Result<void> Bool(const Value& obj, std::string_view record, std::string_view key, bool& out);
base::Result<void> StringList(const Value& obj, std::string_view record, std::string_view key,
                              std::vector<std::string>& out);

// Decodes a list member with `decode` for each element (null list: empty).
template <typename T, typename Decode>
base::Result<void> List(const Value& obj, std::string_view record, std::string_view key,
                        std::vector<T>& out, Decode decode);

// The raw bytes of top-level member `key` of the JSON object `text` as they stand in the text,
// for members kept as raw JSON. Same key rule as above (an exact match wins over a case-folded
// one; of several, the last). nullopt when absent or when `text` is not an object.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The raw bytes of each element of the JSON array `text`; nullopt when `text` is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);

base::Error TypeError(std::string_view record, std::string_view key, const Value& got, std::string_view want);

template <typename T, typename Decode>
base::Result<void> List(const Value& obj, std::string_view record, std::string_view key,
                        std::vector<T>& out, Decode decode) {
  const Value* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(TypeError(record, key, *v, "list"));
  out.clear();
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto r = decode(e);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return {};
}

}  // namespace talmo::vuz_core::fields
