// Typed reads of a stored record's members from parsed JSON, shared by the stores' decoders:
// a member name matches exactly first, else ignoring ASCII case; null or absence leaves the field
// as it was; a value of the wrong type is an error naming the member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::uievents {

using JsonValue = base::json::Value;

// The value must be an object (or null, which decodes to nothing).
base::Result<void> ExpectObject(const JsonValue& v, std::string_view what);

base::Result<void> ReadString(const JsonValue& obj, std::string_view key, std::string* out);
base::Result<void> ReadInt(const JsonValue& obj, std::string_view key, int64_t* out);
base::Result<void> ReadUint(const JsonValue& obj, std::string_view key, uint64_t* out);
base::Result<void> ReadBool(const JsonValue& obj, std::string_view key, bool* out);
base::Result<void> ReadStringMap(const JsonValue& obj, std::string_view key,
                                 std::map<std::string, std::string>* out);

}  // namespace talmo::uievents
