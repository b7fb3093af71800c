// Lenient decoding of service replies into records, by the rules every service client relies on:
// a key matches a field by exact name, else without regard to case; unknown keys are ignored; a
// missing key or null leaves the field as it is; a value of the wrong kind fails the decode.
//
// A record decodes itself with a function found by argument-dependent lookup:
//   base::Result<void> DecodeJSON(const base::json::Value& v, Record& out);
// which a record's mapping (base/json_mapping.h) provides, walking the members with these rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace talmo::base::json {

// How services and our records write an unset time (Go's zero time); read back as "no time".
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// "json: cannot unmarshal <kind of v> into value of type <type>" (kInvalid).
base::Error KindError(const Value& v, std::string_view type);

// Success for objects; null is accepted too (it decodes to nothing); any other kind fails.
base::Result<void> RequireObject(const Value& v, std::string_view type);

base::Result<void> DecodeJSON(const Value& v, std::string& out);
base::Result<void> DecodeJSON(const Value& v, bool& out);
base::Result<void> DecodeJSON(const Value& v, int& out);
base::Result<void> DecodeJSON(const Value& v, int64_t& out);
base::Result<void> DecodeJSON(const Value& v, uint64_t& out);
base::Result<void> DecodeJSON(const Value& v, double& out);
// Untyped: any value; numbers become double-precision values, as the services' own decoders do.
base::Result<void> DecodeJSON(const Value& v, Value& out);
// RFC 3339 text.
base::Result<void> DecodeJSON(const Value& v, base::SysTime& out);

template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::vector<T>& out);
template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::map<std::string, T>& out);
template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::optional<T>& out);

// Decodes member `key` of object `obj` into `out`; absent or null leaves `out` alone.
template <typename T>
base::Result<void> DecodeField(const Value& obj, std::string_view key, T& out) {
  const Value* m = base::json::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  auto r = DecodeJSON(*m, out);
  if (!r) return base::Fail(base::Wrap("field \"" + std::string(key) + "\"", std::move(r).error()));
  return {};
}

template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return base::Fail(KindError(v, "list"));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto r = DecodeJSON(v[i], items[i]);
    if (!r) return r;
  }
  out = std::move(items);
  return {};
}

template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return base::Fail(KindError(v, "map"));
  for (const auto& [k, item] : v.items()) {
    T value{};
    auto r = DecodeJSON(item, value);
    if (!r) return r;
    out[k] = std::move(value);
  }
  return {};
}

template <typename T>
base::Result<void> DecodeJSON(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  auto r = DecodeJSON(v, value);
  if (!r) return r;
  out = std::move(value);
  return {};
}

}  // namespace talmo::base::json
