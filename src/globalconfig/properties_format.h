// Java-style properties files ("properties", "props", "prop"): `key=value`, `key: value` or
// `key value` lines, "#" and "!" comments, backslash continuations and escapes. Dotted keys
// become nested objects; every value is a string.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

base::Result<base::json::Value> ParseProperties(std::string_view text);

}  // namespace talmo::globalconfig
