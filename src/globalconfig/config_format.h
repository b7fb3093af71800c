// Reading a configuration file's text in the format its extension names into one nested object
// tree (member names as written; the store lower-cases them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

// The formats a configuration file may have, in the order the home directory is searched.
const std::vector<std::string>& SupportedExtensions();  // json toml yaml yml properties props prop hcl tfvars dotenv env ini

// True when `ext` (without the dot, any case) is one of SupportedExtensions().
bool IsSupportedExtension(std::string_view ext);

// Parses `text` as the format `ext` names. The result is always an object. Errors: kUnsupported
// for an unknown extension, kInvalid for a parse error.
base::Result<base::json::Value> ParseConfig(std::string_view ext, std::string_view text);

}  // namespace talmo::globalconfig
