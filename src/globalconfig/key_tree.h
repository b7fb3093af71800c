// Dotted-key access to the nested object trees every configuration layer is held in. Keys are
// case-insensitive: trees are stored with lower-cased member names and lookups lower-case the key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talmo::globalconfig {

namespace json = base::json;

// ASCII lower case.
std::string LowerKey(std::string_view key);

// Splits "a.b.c" into {"a","b","c"}.
std::vector<std::string> SplitKey(std::string_view key);

// The deepest a configuration file may nest its keys (dotted parts, sections, block labels).
// The tree walks recurse, so a file nesting deeper would exhaust the stack.
inline constexpr size_t kMaxKeyDepth = 200;
// The number of levels `dotted_key` nests to ("a.b.c": 3).
size_t KeyDepth(std::string_view dotted_key);

// Stores `value` at the dotted path inside `root` (an object), creating intermediate objects and
// replacing anything in the way that is not an object.
void SetPath(json::Value& root, std::string_view dotted_key, json::Value value);

// Finds the dotted path in `root`. Members whose names themselves contain dots ("a.b" as one
// key) are found too; the longest literal member name wins. nullptr when absent.
const json::Value* FindPath(const json::Value& root, std::string_view dotted_key);

// A copy of `value` with every object member name lower-cased (at every depth).
json::Value LowerKeys(const json::Value& value);

// Deep-merges `lower` beneath `upper`: members of `upper` win; objects present in both merge.
void MergeUnder(json::Value& upper, const json::Value& lower);

}  // namespace talmo::globalconfig
