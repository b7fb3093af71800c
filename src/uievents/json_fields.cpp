/*
 * Reads single members of a parsed JSON object into typed fields. The readers share one pattern:
 * find the member, return success with the field untouched when it is absent or null, check its
 * type, then store it. A caller therefore sets its defaults before reading, and success alone does
 * not tell whether the member was there.
 */
#include "uievents/json_fields.h"

namespace talmo::uievents {

namespace {

// Names the type that was found, the member and the type wanted; the readers return it directly as
// their failure.
std::unexpected<base::Error> TypeError(const JsonValue& v, std::string_view key,
                                       std::string_view want) {
  return base::Fail("json: cannot decode " + std::string(v.type_name()) + " into field " +
                        std::string(key) + " of type " + std::string(want),
                    base::ErrorKind::kInvalid);
}

}  // namespace

base::Result<void> ExpectObject(const JsonValue& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return base::Fail("json: cannot decode " + std::string(v.type_name()) + " into " +
                        std::string(what),
                    base::ErrorKind::kInvalid);
}

base::Result<void> ReadString(const JsonValue& obj, std::string_view key, std::string* out) {
  const JsonValue* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

// Signed and unsigned integers are held apart in the parsed value. An unsigned one is compared as
// uint64_t before the cast, so 9223372036854775807 is accepted and 9223372036854775808 is an error
// instead of wrapping to a negative number.
base::Result<void> ReadInt(const JsonValue& obj, std::string_view key, int64_t* out) {
  const JsonValue* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return TypeError(*v, key, "integer");
}

base::Result<void> ReadUint(const JsonValue& obj, std::string_view key, uint64_t* out) {
  const JsonValue* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
    return {};
  }
  // A signed value is accepted from zero upwards; -1 falls through to the error.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return TypeError(*v, key, "unsigned integer");
}

base::Result<void> ReadBool(const JsonValue& obj, std::string_view key, bool* out) {
  const JsonValue* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "boolean");
  *out = v->get<bool>();
  return {};
}

// Adds to the map without clearing it, replacing entries of the same name. An error on a later
// entry leaves the earlier ones already stored.
base::Result<void> ReadStringMap(const JsonValue& obj, std::string_view key,
                                 std::map<std::string, std::string>* out) {
  const JsonValue* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return TypeError(*v, key, "object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null entry becomes an empty string, unlike a null member, which changes nothing.
    if (it.value().is_null()) {
      (*out)[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return TypeError(it.value(), key, "string");
    (*out)[it.key()] = it.value().get<std::string>();
  }
  return {};
}

}  // namespace talmo::uievents
