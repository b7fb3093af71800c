// When a text must be written as a quoted YAML scalar: the configuration file's writer and the
// commands' YAML output decide it the same way.
#pragma once

#include <string>

namespace talmo::config {

// True when a plain YAML scalar of `s` would read back as something other than this text (empty,
// null, a bool, a number, a timestamp-like value with ":" or another indicator character).
bool NeedsYAMLQuotes(const std::string& s);

}  // namespace talmo::config
