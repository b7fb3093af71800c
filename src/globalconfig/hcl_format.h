// The common subset of HCL used by "hcl" and "tfvars" configuration files: attributes
// `name = value` (strings, heredocs, numbers, bools, null, lists, objects `{ k = v }`), blocks
// `name { ... }` and `name "label" ... { ... }` as nested objects (repeated blocks merge), and
// "#", "//" and "/* */" comments. Expressions and functions are not evaluated; string templates
// stay literal text, except that "$${" and "%%{" stand for a literal "${" and "%{" as in HCL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

base::Result<base::json::Value> ParseHcl(std::string_view text);

// Writes an object as HCL that ParseHcl reads back to the same tree: members in the object's
// order, two blanks of indentation a level, strings double-quoted with escapes ("${" and "%{"
// written "$${" and "%%{", so nothing reads them as templates), names that are no plain
// identifier quoted. With `blocks`, objects in the file's body become blocks `name { ... }`;
// without, attributes `name = { ... }`, the only form a "tfvars" file allows. Fails for a
// root that is no object and for a NaN or infinite number.
base::Result<std::string> FormatHcl(const base::json::Value& object, bool blocks);

}  // namespace talmo::globalconfig
