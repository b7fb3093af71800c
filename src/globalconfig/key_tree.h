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
