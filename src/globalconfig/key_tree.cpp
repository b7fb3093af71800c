/*
 * Builds, searches and combines nested JSON objects addressed by dotted keys. SetPath makes one
 * object level per key part, while FindPath also tries joined parts as single member names. Both
 * compare names exactly, so case-insensitive use needs LowerKeys on the tree and LowerKey on the
 * key beforehand.
 */
#include "globalconfig/key_tree.h"

#include <algorithm>

#include "base/text.h"

namespace talmo::globalconfig {

std::string LowerKey(std::string_view key) { return base::text::ToLower(key); }

// Returns at least one part, even for an empty key, which SetPath relies on when it takes the last
// one. Empty parts are kept: `a..b` gives three.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

size_t KeyDepth(std::string_view dotted_key) {
  return static_cast<size_t>(std::count(dotted_key.begin(), dotted_key.end(), '.')) + 1;
}

void SetPath(json::Value& root, std::string_view dotted_key, json::Value value) {
  if (!root.is_object()) root = json::Value::object();
  std::vector<std::string> parts = SplitKey(dotted_key);
  json::Value* node = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    json::Value& child = (*node)[parts[i]];
    if (!child.is_object()) child = json::Value::object();
    node = &child;
  }
  (*node)[parts.back()] = std::move(value);
}

namespace {

const json::Value* FindFrom(const json::Value& node, const std::vector<std::string>& parts,
                            size_t from) {
  if (!node.is_object()) return nullptr;
  // Try the longest literal member name first so "a.b" stored as one key is found as well.
  for (size_t end = parts.size(); end > from; --end) {
    std::string name = parts[from];
    for (size_t i = from + 1; i < end; ++i) name += "." + parts[i];
    auto it = node.find(name);
    if (it == node.end()) continue;
    if (end == parts.size()) return &*it;
    // For `a.b.c`, a member `a.b` is searched for `c`; if that fails, the loop goes on to the
    // shorter name `a`.
    if (const json::Value* found = FindFrom(*it, parts, end)) return found;
  }
  return nullptr;
}

}  // namespace

// The result points into `root`, so it is good only while the tree is left unchanged.
const json::Value* FindPath(const json::Value& root, std::string_view dotted_key) {
  return FindFrom(root, SplitKey(dotted_key), 0);
}

json::Value LowerKeys(const json::Value& value) {
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[LowerKey(it.key())] = LowerKeys(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(LowerKeys(item));
    return out;
  }
  return value;
}

// Only objects merge. An array or null already in `upper` stays as it is, and so does a member
// that is an object on one side only.
void MergeUnder(json::Value& upper, const json::Value& lower) {
  if (!upper.is_object() || !lower.is_object()) return;
  for (auto it = lower.begin(); it != lower.end(); ++it) {
    auto mine = upper.find(it.key());
    if (mine == upper.end()) {
      upper[it.key()] = it.value();
    } else if (mine->is_object() && it->is_object()) {
      MergeUnder(*mine, *it);
    }
  }
}

}  // namespace talmo::globalconfig
