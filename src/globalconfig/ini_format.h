// INI configuration files: `[section]` headers whose (dotted) names become the leading key parts,
// `key = value` or `key: value` lines, ";" and "#" comments. Keys before any section sit at the
// top level; every value is a string.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

base::Result<base::json::Value> ParseIni(std::string_view text);

}  // namespace talmo::globalconfig
