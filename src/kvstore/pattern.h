// Key patterns of the engine's iteration: "*" matches any run of bytes, "?" any one byte, every
// other byte itself. The literal part before the first wildcard bounds the scan of the ordered keys.
#pragma once

#include <string_view>

namespace talmo::kvstore {

bool MatchPattern(std::string_view pattern, std::string_view key);

// The bytes of `pattern` before its first wildcard.
std::string_view PatternPrefix(std::string_view pattern);

}  // namespace talmo::kvstore
