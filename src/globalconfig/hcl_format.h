// The common subset of HCL used by "hcl" and "tfvars" configuration files: attributes
// `name = value` (strings, heredocs, numbers, bools, null, lists, objects `{ k = v }`), blocks
// `name { ... }` and `name "label" ... { ... }` as nested objects (repeated blocks merge), and
// "#", "//" and "/* */" comments. Expressions and functions are not evaluated; string templates
// stay literal text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

base::Result<base::json::Value> ParseHcl(std::string_view text);

}  // namespace talmo::globalconfig
